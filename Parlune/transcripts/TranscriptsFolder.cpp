/*
 * Resolves the transcripts folder and creates it, turning exceptions into a message.
 */
#include "Parlune/transcripts/TranscriptsFolder.h"

#include "core/AtomicFile.h"
#include "core/Paths.h"

namespace parlune::transcripts {

TranscriptsFolder transcriptsFolder(const std::optional<std::filesystem::path>& overrideFolder)
{
    TranscriptsFolder folder;
    try {
        // Assigned before creation, so a failed creation keeps the name; if documents() throws,
        // the location stays empty.
        folder.location = overrideFolder ? *overrideFolder : paths::documents() / paths::appFolderName / "Transcripts";
        createPrivateDirectories(folder.location);
    } catch (const std::exception& error) {
        folder.error = std::string("Transcripts cannot be saved: ") + error.what();
    }
    return folder;
}

} // namespace parlune::transcripts
