#pragma once

// The observable state of the access that system-audio capture needs. Linux needs no grant to
// record the output monitor, so the production operations report access as allowed; the
// operations stay injectable so the request, restart and message rules can be driven by tests.
// Main thread only.

#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QCoroTask>

#include <functional>

#include "core/Cancellation.h"

namespace parlune::capture {

class CaptureAccess : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isGranted READ isGranted NOTIFY isGrantedChanged)
    Q_PROPERTY(bool isRequesting READ isRequesting NOTIFY isRequestingChanged)
    Q_PROPERTY(bool requiresRestart READ requiresRestart NOTIFY requiresRestartChanged)
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
    Q_PROPERTY(bool hasSettingsPage READ hasSettingsPage CONSTANT)

public:
    struct Operations {
        std::function<bool()> preflight;          // checks access without prompting
        std::function<bool()> request;            // asks the system to prompt; result unused
        std::function<void()> openSystemSettings; // shows the settings page for the access; empty: none
        // Calls `onActivated` on the main thread, with `context` as the connection's receiver,
        // whenever the application becomes active.
        std::function<QMetaObject::Connection(QObject* context, std::function<void()> onActivated)> observeActivation;
    };

    // The production operations: access granted, nothing to prompt, no settings page, activation
    // from QGuiApplication's state when there is one.
    static Operations linuxOperations();

    static const QString restartMessage;
    static const QString grantedMessage;
    static const QString requestedMessage;
    static const QString notRequestedMessage;

    explicit CaptureAccess(Operations operations = linuxOperations(), QObject* parent = nullptr);
    ~CaptureAccess() override;

    bool isGranted() const { return m_isGranted; }
    bool isRequesting() const { return m_isRequesting; }
    bool requiresRestart() const { return m_requiresRestart; }
    QString message() const { return m_message; }
    bool hasRequestedAccess() const { return m_hasRequestedAccess; }
    // Whether the system has a page where the user allows the access; none on Linux, where no
    // control offers to open one.
    bool hasSettingsPage() const { return static_cast<bool>(m_operations.openSystemSettings); }

    Q_INVOKABLE void refresh();
    // Never fails; a cancelled token ends the request before the prompt.
    QCoro::Task<> requestAccess(CancellationToken cancellation = {});
    // Does nothing without a settings page.
    Q_INVOKABLE void openSystemSettings();
    void updateMessage();

signals:
    void isGrantedChanged();
    void isRequestingChanged();
    void requiresRestartChanged();
    void messageChanged();

private:
    void setIsGranted(bool value);
    void setIsRequesting(bool value);
    void setRequiresRestart(bool value);
    void setMessage(const QString& value);

    Operations m_operations;
    QMetaObject::Connection m_activationObserver;
    bool m_isGranted = false;
    bool m_isRequesting = false;
    bool m_requiresRestart = false;
    QString m_message;
    bool m_hasRequestedAccess = false;
};

} // namespace parlune::capture
