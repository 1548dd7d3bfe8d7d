/*
 * Learns from the settings portal over D-Bus whether the desktop prefers dark or light, without
 * blocking the caller. The constructor subscribes to the change signal first and then sends one
 * read, so a change in between is not lost. Both answers go through `schemeFromPortal` into
 * `setScheme`. Once a signal for this key has arrived, the read's answer is dropped, as it may be
 * older.
 */
#include "Parlune/captions/DesktopAppearance.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QQmlEngine>

#include "core/PropertyUpdate.h"

namespace parlune::captions {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kGroup = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");

} // namespace

DesktopAppearance::Scheme DesktopAppearance::schemeFromPortal(const QVariant& value)
{
    QVariant opened = value;
    // The depth differs by source: the portal's Read wraps the value twice, its signal once. A
    // variant holding a variant holding uint 1 takes two passes to reach 1, which means dark.
    while (opened.metaType() == QMetaType::fromType<QDBusVariant>()) {
        opened = opened.value<QDBusVariant>().variant();
    }
    // Tested before converting, because toUInt would also accept a string such as "1".
    if (opened.metaType() != QMetaType::fromType<uint>() && opened.metaType() != QMetaType::fromType<int>())
        return Scheme::noPreference;
    switch (opened.toUInt()) {
    case 1: return Scheme::dark;
    case 2: return Scheme::light;
    default: return Scheme::noPreference;
    }
}

DesktopAppearance& DesktopAppearance::instance()
{
    // Made on first use and never deleted, so its destructor does not run at process exit.
    static DesktopAppearance* const reader = new DesktopAppearance(QDBusConnection::sessionBus());
    return *reader;
}

DesktopAppearance* DesktopAppearance::create(QQmlEngine*, QJSEngine*)
{
    DesktopAppearance& reader = instance();
    // Without this an engine could take the singleton for its own and delete it while others still
    // use it.
    QJSEngine::setObjectOwnership(&reader, QJSEngine::CppOwnership); // every engine shares it
    return &reader;
}

DesktopAppearance::DesktopAppearance(const QDBusConnection& bus, QObject* parent) : QObject(parent), m_bus(bus)
{
    if (!m_bus.isConnected())
        return;
    // From whichever process holds the portal's name now (it may start after us, or again). The slot's
    // argument types are looked up by name, which Qt knows only once the type is registered.
    qRegisterMetaType<QDBusVariant>();
    m_bus.connect(QString(), kPath, kInterface, QStringLiteral("SettingChanged"), this,
                  SLOT(settingChanged(QString, QString, QDBusVariant)));
    QDBusMessage read = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Read"));
    read << kGroup << kKey;
    // Asked without waiting: a desktop without a portal answers with an error, which leaves no preference.
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(read, 2000), this);
    // The watcher is this object's child and `this` is the connection's context, so the lambda
    // cannot run after destruction.
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *call;
        if (!reply.isError() && !m_changed)
            setScheme(schemeFromPortal(QVariant::fromValue(reply.value())));
    });
}

void DesktopAppearance::settingChanged(const QString& group, const QString& key, const QDBusVariant& value)
{
    if (group != kGroup || key != kKey)
        return;
    m_changed = true;
    setScheme(schemeFromPortal(QVariant::fromValue(value)));
}

void DesktopAppearance::setScheme(Scheme scheme)
{
    updateProperty(*this, m_scheme, scheme, &DesktopAppearance::schemeChanged);
}

} // namespace parlune::captions
