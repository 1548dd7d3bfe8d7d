#pragma once

// What the windows ask of the desktop for saved transcripts and their folder: show a file in the file
// manager, open a folder, put text on the clipboard; and one reveal request at a time.

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

class QString;

namespace parlune::captions {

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
