/*
 * Settles the role of this start once, in the constructor: export the object, claim the name, and
 * if it is taken, call its owner. The role begins as `alone`, so the early returns on bus errors
 * only add a reason. Just the `first` role keeps its name and object until destruction.
 */
#include "Parlune/app/SingleInstance.h"

#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusReply>

namespace parlune::app {

SingleInstance::SingleInstance(QDBusConnection bus, QString serviceName, int answerMs, QObject* parent)
    : QObject(parent), m_bus(std::move(bus)), m_serviceName(std::move(serviceName))
{
    if (!m_bus.isConnected()) {
        m_problem = QStringLiteral("there is no session bus");
        return;
    }
    const QString path = QString::fromLatin1(kInstanceObjectPath);
    // The object is in place before the name, so a start that finds the name can always call it.
    if (!m_bus.registerObject(path, this, QDBusConnection::ExportScriptableSlots)) {
        m_problem = QStringLiteral("the session bus refused the object: ") + m_bus.lastError().message();
        return;
    }
    // Without queueing, a taken name is reported at once instead of being inherited later; without
    // replacement, a later start cannot take it over.
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> claimed = m_bus.interface()->registerService(
        m_serviceName, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
    if (claimed.isValid() && claimed.value() == QDBusConnectionInterface::ServiceRegistered) {
        m_role = Role::first;
        return;
    }
    m_bus.unregisterObject(path);
    if (!claimed.isValid()) {
        m_problem = QStringLiteral("the session bus refused the name: ") + claimed.error().message();
        return;
    }
    const QDBusMessage call = QDBusMessage::createMethodCall(
        m_serviceName, path, QString::fromLatin1(kInstanceInterface), QStringLiteral("Activate"));
    // Blocks this thread for up to answerMs, 20 seconds by default. Any normal reply counts as
    // forwarded; an error, including a timeout, leaves the start unanswered.
    const QDBusMessage answer = m_bus.call(call, QDBus::Block, answerMs);
    if (answer.type() == QDBusMessage::ReplyMessage) {
        m_role = Role::forwarded;
        return;
    }
    m_role = Role::unanswered;
    // Falls back to the error's name, so an error without a message still gives a reason.
    m_problem = answer.errorMessage().isEmpty() ? answer.errorName() : answer.errorMessage();
}

SingleInstance::~SingleInstance()
{
    if (m_role == Role::first) {
        m_bus.unregisterService(m_serviceName);
        m_bus.unregisterObject(QString::fromLatin1(kInstanceObjectPath));
    }
}

void SingleInstance::Activate()
{
    emit activationRequested();
}

} // namespace parlune::app
