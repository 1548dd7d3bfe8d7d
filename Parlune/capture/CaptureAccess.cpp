/*
 * Tracks whether system audio may be recorded and turns that into properties and a message for the
 * interface. The constructor takes a first reading through the injected preflight operation; after
 * that, refresh() is the one place where the grant is read again, whether called directly, on
 * application activation or around a request. Each refresh ends in updateMessage(), which derives
 * the text from the flags, so flags have to be set before it runs. The restart flag is only ever
 * raised, so it lasts as long as the object.
 */
#include "Parlune/capture/CaptureAccess.h"

#include "core/PropertyUpdate.h"

#include <QCoroTimer>
#include <QGuiApplication>
#include <QPointer>

#include <chrono>

namespace parlune::capture {

const QString CaptureAccess::restartMessage = QStringLiteral(
    "Allow Parlune to record what this computer plays, then quit and reopen Parlune to apply access. Closing this "
    "window does not quit the app.");
const QString CaptureAccess::grantedMessage = QStringLiteral("System audio access is allowed for Parlune.");
const QString CaptureAccess::requestedMessage = QStringLiteral(
    "Allow Parlune to record what this computer plays in the sound server's access settings. Reopen Parlune if "
    "access is still unavailable after allowing it.");
const QString CaptureAccess::notRequestedMessage =
    QStringLiteral("Request access to let Parlune transcribe the audio playing on this computer.");

// Leaves openSystemSettings empty, which makes hasSettingsPage() false and turns the method of
// that name into a no-op.
CaptureAccess::Operations CaptureAccess::linuxOperations()
{
    Operations operations;
    // Any client of the user's sound server may record the output monitor.
    operations.preflight = [] { return true; };
    operations.request = [] { return true; };
    operations.observeActivation = [](QObject* context, std::function<void()> onActivated) {
        // The cast gives null when there is no application object or only a non-GUI one; the empty
        // connection returned then tests false in the destructor.
        auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
        if (!app)
            return QMetaObject::Connection();
        return QObject::connect(app, &QGuiApplication::applicationStateChanged, context,
                                [onActivated = std::move(onActivated)](Qt::ApplicationState state) {
                                    if (state == Qt::ApplicationActive)
                                        onActivated();
                                });
    };
    return operations;
}

CaptureAccess::CaptureAccess(Operations operations, QObject* parent)
    : QObject(parent), m_operations(std::move(operations))
{
    // Written straight to the field, not through refresh(), so access that is already present at
    // construction does not count as newly granted and asks for no restart.
    m_isGranted = m_operations.preflight ? m_operations.preflight() : false;
    updateMessage();
    if (m_operations.observeActivation) {
        // The connection's receiver is this object, so no refresh reaches it once it is gone; the
        // refresh itself runs as a fresh main-thread task.
        m_activationObserver = m_operations.observeActivation(
            this, [this] { QMetaObject::invokeMethod(this, &CaptureAccess::refresh, Qt::QueuedConnection); });
    }
}

CaptureAccess::~CaptureAccess()
{
    if (m_activationObserver)
        QObject::disconnect(m_activationObserver);
}

// A change from denied to granted while running raises the restart flag. For example, denied at
// construction and allowed later gives isGranted true, yet the message stays restartMessage.
void CaptureAccess::refresh()
{
    const bool granted = m_operations.preflight ? m_operations.preflight() : false;
    if (granted && !m_isGranted)
        setRequiresRestart(true);
    setIsGranted(granted);
    updateMessage();
}

QCoro::Task<> CaptureAccess::requestAccess(CancellationToken cancellation)
{
    if (m_isRequesting)
        co_return;
    refresh();
    if (m_isGranted)
        co_return;
    setIsRequesting(true);
    // The object can be destroyed while the coroutine is suspended, so no member may be touched
    // after the wait until this pointer has been checked.
    QPointer<CaptureAccess> self(this);
    // Give other main-thread work a turn before the prompt.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (!self)
        co_return;
    if (cancellation.isCancelled()) {
        setIsRequesting(false);
        co_return;
    }
    // Both flags are set before the prompt, so the refresh() after it already builds its message
    // from them.
    m_hasRequestedAccess = true;
    setRequiresRestart(true);
    if (m_operations.request)
        m_operations.request();
    refresh();
    setIsRequesting(false);
}

void CaptureAccess::openSystemSettings()
{
    // Calling an empty std::function throws, so this check has to come first.
    if (!hasSettingsPage())
        return;
    if (!m_isGranted)
        setRequiresRestart(true);
    m_operations.openSystemSettings();
    updateMessage();
}

void CaptureAccess::updateMessage()
{
    // The order is the priority: a pending restart hides even the granted message.
    if (m_requiresRestart)
        setMessage(restartMessage);
    else if (m_isGranted)
        setMessage(grantedMessage);
    else if (m_hasRequestedAccess)
        setMessage(requestedMessage);
    else
        setMessage(notRequestedMessage);
}

void CaptureAccess::setIsGranted(bool value)
{
    updateProperty(*this, m_isGranted, value, &CaptureAccess::isGrantedChanged);
}

void CaptureAccess::setIsRequesting(bool value)
{
    updateProperty(*this, m_isRequesting, value, &CaptureAccess::isRequestingChanged);
}

void CaptureAccess::setRequiresRestart(bool value)
{
    updateProperty(*this, m_requiresRestart, value, &CaptureAccess::requiresRestartChanged);
}

void CaptureAccess::setMessage(const QString& value)
{
    updateProperty(*this, m_message, value, &CaptureAccess::messageChanged);
}

} // namespace parlune::capture
