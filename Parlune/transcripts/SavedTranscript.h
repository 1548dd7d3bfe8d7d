#pragma once

// One transcript file as the history lists it, the listing of the transcripts folder (newest first),
// and the few operations on a listed file. Nothing is cached: every call reads the folder again. None
// of these operations reports a failure: an unreadable folder lists as empty, an unreadable file has
// no text, a failed deletion leaves the file to be listed again. Showing a file or the folder on the
// desktop is in Parlune/captions/DesktopActions.h.

#include "Parlune/transcripts/TranscriptDocument.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace parlune::transcripts {

struct SavedTranscript {
    std::filesystem::path url; // also the identity
    std::string filename;
    TimePoint date;            // from the file name, else the modification time, else the start of year 1
    std::int64_t fileSize = 0; // 0 when it cannot be read

    explicit SavedTranscript(std::filesystem::path url, std::string_view timeZone = {});
    // Dated through `dates`, which a listing shares between its entries.
    SavedTranscript(std::filesystem::path url, const TranscriptFileNameDates& dates);

    const std::filesystem::path& id() const { return url; }

    // The regular files named "*.md" directly inside `folder` (not hidden, not links, not folders),
    // newest first; entries of equal date keep the folder's order. Temporary files that a killed
    // write left beside a transcript (".<name>.md.tmp-XXXXXX", regular, a minute old) are removed.
    static std::vector<SavedTranscript> list(const std::filesystem::path& folder, std::string_view timeZone = {});

    // The whole file as UTF-8 text, or nothing; nothing too for a file above maxTranscriptFileBytes.
    std::optional<std::string> readText() const;
    // Whether the listed size is above the bound of what is read (such files are still listed).
    bool isTooLargeToRead() const;
    // Removes this one file for good (never a folder); a failure is dropped.
    void remove() const;
};

// The date of entries whose date cannot be read, so they sort last.
TimePoint distantPast();

} // namespace parlune::transcripts
