#include "Parlune/captions/SavedTranscript.h"

#include "Parlune/captions/TranscriptFileReading.h"

#include "Parlune/settings/AppSettings.h"
#include "core/AtomicFile.h"
#include "core/ChildEnvironment.h"
#include "core/Text.h"

#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QProcess>
#include <QTimer>
#include <QUrl>

#include <qcoro/qcorodbuspendingcall.h>
#include <qcoro/qcoroprocess.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace parlune::captions {

namespace fs = std::filesystem;

TimePoint distantPast()
{
    // 0001-01-01T00:00:00Z, the proleptic Gregorian start of year 1.
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(-62135596800LL)));
}

SavedTranscript::SavedTranscript(fs::path fileURL, std::string_view timeZone)
    : SavedTranscript(std::move(fileURL), TranscriptFileNameDates(timeZone))
{
}

SavedTranscript::SavedTranscript(fs::path fileURL, const TranscriptFileNameDates& dates)
    : url(std::move(fileURL)), filename(url.filename().string()), date(distantPast())
{
    const auto named = dates(filename);
    // One status query gives both the modification time and the size; a link is not followed.
    struct stat st {};
    const bool known = ::lstat(url.c_str(), &st) == 0;
    if (named)
        date = *named;
    else if (known)
        date = TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                         std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (known)
        fileSize = static_cast<std::int64_t>(st.st_size);
}

namespace {

// The temporary file writeFileAtomically makes beside a transcript: ".<name>.md.tmp-" and six letters
// or digits of mkstemp's.
bool isLeftoverTemporary(std::string_view name)
{
    constexpr std::string_view marker = ".md.tmp-";
    constexpr std::size_t suffix = 6;
    if (name.size() < 1 + marker.size() + suffix + 1 || name.front() != '.')
        return false;
    const std::string_view tail = name.substr(name.size() - suffix);
    const bool alphanumeric = std::all_of(tail.begin(), tail.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
    return alphanumeric && name.substr(name.size() - suffix - marker.size(), marker.size()) == marker;
}

// A write that was killed leaves its temporary file behind; one a minute old is no write under way.
constexpr std::chrono::seconds leftoverAge{60};

void removeIfLeftover(int dirFd, const char* name)
{
    struct stat st {};
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return;
    const auto modified =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (std::chrono::system_clock::now() - modified >= leftoverAge)
        ::unlinkat(dirFd, name, 0); // a failure leaves it for the next listing
}

} // namespace

std::vector<SavedTranscript> SavedTranscript::list(const fs::path& folder, std::string_view timeZone)
{
    std::vector<SavedTranscript> entries;
    const TranscriptFileNameDates dates(timeZone);
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return entries;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(dirFd), ::closedir);
    if (!dir) {
        ::close(dirFd);
        return entries;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (isLeftoverTemporary(name)) {
            removeIfLeftover(dirFd, entry->d_name);
            continue;
        }
        if (name.empty() || name.front() == '.' || name.size() <= 3 || name.substr(name.size() - 3) != ".md")
            continue;
        // Only regular files: a link could lead anywhere, and a folder named "*.md" is not a transcript.
        struct stat st {};
        if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        entries.emplace_back(folder / std::string(name), dates);
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const SavedTranscript& a, const SavedTranscript& b) { return a.date > b.date; });
    return entries;
}

bool SavedTranscript::isTooLargeToRead() const
{
    return fileSize > maxTranscriptFileBytes;
}

std::optional<std::string> SavedTranscript::readText() const
{
    try {
        std::string text = readTranscriptFile(url);
        if (!text::isValidUtf8(text))
            return std::nullopt;
        return text;
    } catch (const FileError&) {
        return std::nullopt;
    } catch (const TranscriptFileError&) {
        return std::nullopt;
    }
}

void SavedTranscript::remove() const
{
    // unlink(2) removes one name and refuses folders.
    ::unlink(url.c_str());
}

fs::path transcriptsFolder(const AppSettings& settings, const std::optional<fs::path>& overrideFolder)
{
    if (overrideFolder)
        return *overrideFolder;
    return settings.transcriptsDirectory();
}

namespace desktop {

// The paths are taken by reference (a by-value argument would be a temporary inside the caller's
// co_await, which GCC 12 destroys twice) and copied before the first suspension.
QCoro::Task<bool> showInFileManager(const fs::path& shown)
{
    const fs::path file = shown;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(QString::fromStdString(file.string())).toString()} << QString();
    const QDBusPendingCall pending =
        QDBusConnection::sessionBus().asyncCall(call, static_cast<int>(RevealRequests::answerLimit.count()));
    const QDBusMessage reply = co_await pending;
    if (reply.type() == QDBusMessage::ReplyMessage)
        co_return true;
    const fs::path folder = file.parent_path();
    const bool opened = co_await openFolder(folder);
    co_return opened;
}

QCoro::Task<bool> openFolder(const fs::path& folder)
{
    const QString path = QString::fromStdString(folder.string());
    // xdg-open reports whether a handler took the folder: 0 when one did, an error status when none
    // was found. Without it, Qt's own launcher is the last resort (it reports only its start).
    auto process = std::make_unique<QProcess>();
    process->setProgram(QStringLiteral("xdg-open"));
    process->setArguments({path});
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    // The file manager it starts inherits this: the desktop's variables only, no credential.
    QStringList environment;
    for (const std::string& variable : child_environment::current(child_environment::Needs::desktop))
        environment << QString::fromStdString(variable);
    process->setEnvironment(environment);
    auto awaited = qCoro(*process);
    const bool started = co_await awaited.start(QIODevice::ReadOnly);
    if (!started)
        co_return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
    const bool finished = co_await awaited.waitForFinished(std::chrono::seconds(10));
    if (!finished) {
        // Some handlers keep xdg-open waiting while their window is open: the folder is shown.
        QProcess* running = process.release();
        QObject::connect(running, &QProcess::finished, running, &QObject::deleteLater);
        co_return true;
    }
    co_return process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0;
}

struct RevealRequests::State {
    std::uint64_t generation = 0;
    bool pending = false;
    std::function<void()> unanswered;

    // Ends the pending request of `requested` once, with its unanswered handler when it had no answer.
    void end(std::uint64_t requested, bool answered)
    {
        if (generation != requested || !pending)
            return;
        pending = false;
        std::function<void()> handler = std::move(unanswered);
        unanswered = nullptr;
        if (!answered && handler)
            handler();
    }
};

RevealRequests::RevealRequests(std::chrono::milliseconds limit) : m_limit(limit), m_state(std::make_shared<State>()) {}

RevealRequests::~RevealRequests() = default;

bool RevealRequests::start(const std::function<QCoro::Task<bool>()>& call, std::function<void()> unanswered)
{
    if (!call || m_state->pending)
        return false;
    const std::uint64_t generation = ++m_state->generation;
    m_state->pending = true;
    m_state->unanswered = std::move(unanswered);
    std::weak_ptr<State> weak = m_state;
    QTimer::singleShot(m_limit, [weak, generation] {
        if (auto state = weak.lock())
            state->end(generation, false);
    });
    awaitAnswer(call, weak, generation);
    return true;
}

bool RevealRequests::isPending() const
{
    return m_state->pending;
}

void RevealRequests::forget()
{
    ++m_state->generation;
    m_state->pending = false;
    m_state->unanswered = nullptr;
}

QCoro::Task<> RevealRequests::awaitAnswer(std::function<QCoro::Task<bool>()> call, std::weak_ptr<State> state,
                                          std::uint64_t generation)
{
    bool answered = false;
    try {
        answered = co_await call();
    } catch (const std::exception&) {
        answered = false; // reported as unanswered: the window names the folder instead
    }
    if (auto alive = state.lock())
        alive->end(generation, answered);
}

void copyToClipboard(const QString& text)
{
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        clipboard->clear();
        clipboard->setText(text);
    }
}

} // namespace desktop

} // namespace parlune::captions
