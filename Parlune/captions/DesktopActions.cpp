#include "Parlune/captions/DesktopActions.h"

#include "core/ChildEnvironment.h"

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

namespace parlune::captions {

namespace fs = std::filesystem;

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
