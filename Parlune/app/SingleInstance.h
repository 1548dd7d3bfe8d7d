#pragma once

// One Parlune per desktop session. The first start owns the application's name on the session bus
// and answers Activate there; a later start finds it, asks it to bring its menu-bar window forward
// and ends before it makes anything that captures, loads models or reaches the sound server.
// Without a session bus every start runs on its own.

#include <QDBusConnection>
#include <QObject>
#include <QString>

namespace parlune::app {

// Where the running instance answers on the session bus.
inline constexpr char kInstanceObjectPath[] = "/com/parlune/app";
inline constexpr char kInstanceInterface[] = "com.parlune.app.Application";

class SingleInstance : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.parlune.app.Application")

public:
    enum class Role {
        first,      // owns the name: run, and answer later starts
        alone,      // no session bus, or it refused the name: run without answering anyone
        forwarded,  // another instance owns the name and came forward: end
        unanswered, // another instance owns the name but did not answer: end without starting
    };

    // Claims `serviceName` on `bus`, or asks its owner to activate, waiting at most `answerMs` for it
    // (a start still making its windows answers once its event loop runs).
    SingleInstance(QDBusConnection bus, QString serviceName, int answerMs = 20000, QObject* parent = nullptr);
    ~SingleInstance() override;

    Role role() const { return m_role; }
    // Why the role is `alone` or `unanswered`; empty otherwise.
    QString problem() const { return m_problem; }

public slots:
    // Called over the bus by a later start.
    Q_SCRIPTABLE void Activate();

signals:
    void activationRequested();

private:
    QDBusConnection m_bus;
    QString m_serviceName;
    Role m_role = Role::alone;
    QString m_problem;
};

} // namespace parlune::app
