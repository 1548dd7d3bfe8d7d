#pragma once

// One transcript file as the history lists it, the listing of the transcripts folder (newest first),
// and the few operations on a listed file. Nothing is cached: every call reads the folder again. None
// of these operations reports a failure: an unreadable folder lists as empty, an unreadable file has
// no text, a failed deletion leaves the file to be listed again.

#include "Parlune/captions/MeetingTranscriptExport.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QString;

namespace parlune {
class AppSettings;
}

namespace parlune::captions {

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

// The folder transcripts are saved to and listed from: the override when one is set, else the
// preference store's transcripts folder.
std::filesystem::path transcriptsFolder(const AppSettings& settings,
                                        const std::optional<std::filesystem::path>& overrideFolder);

// Desktop operations of the history window.
namespace desktop {
// Shows the file selected in the desktop's file manager (falling back to opening its folder). True
// when something took the request; false when no file manager answered, for the window to say so.
QCoro::Task<bool> showInFileManager(const std::filesystem::path& file);
// Opens a folder in the file manager; true when something took it, as above.
QCoro::Task<bool> openFolder(const std::filesystem::path& folder);
// Replaces the clipboard's contents with plain text.
void copyToClipboard(const QString& text);

// One request to the file manager at a time, given an answer within a bound: a window's reveal goes
// through it, so that a file manager that never answers delays nothing and a second press while one
// is pending starts nothing. Main thread only.
class RevealRequests {
public:
    static constexpr std::chrono::milliseconds answerLimit{2000};

    explicit RevealRequests(std::chrono::milliseconds limit = answerLimit);
    ~RevealRequests();
    RevealRequests(const RevealRequests&) = delete;
    RevealRequests& operator=(const RevealRequests&) = delete;

    // Starts `call` unless a request is pending (then false). `unanswered` runs once, on the main
    // thread, when the call says nothing took it or has not answered within the bound; the call
    // then goes on unheard. Nothing runs after this object is gone or `forget` was called.
    bool start(const std::function<QCoro::Task<bool>()>& call, std::function<void()> unanswered);
    bool isPending() const;
    // The pending request's answer is no longer wanted (the window moved on).
    void forget();

private:
    struct State;
    static QCoro::Task<> awaitAnswer(std::function<QCoro::Task<bool>()> call, std::weak_ptr<State> state,
                                     std::uint64_t generation);
    std::chrono::milliseconds m_limit;
    std::shared_ptr<State> m_state;
};
} // namespace desktop

} // namespace parlune::captions
