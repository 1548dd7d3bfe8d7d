#pragma once

// Whether the desktop asks for dark or light windows, where Qt 6.4 does not read it: the settings
// portal's "org.freedesktop.appearance" "color-scheme" (GNOME publishes its choice only there; KDE's
// platform theme hands Qt its palette, which the windows read as it stands). Read once when made and
// followed through the portal's SettingChanged signal; without a session bus or a portal the desktop
// states no preference. Main thread.

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

class QJSEngine;
class QQmlEngine;

namespace parlune::captions {

class DesktopAppearance : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(Scheme scheme READ scheme NOTIFY schemeChanged)
    // The scheme as QML reads it: neither is set while the desktop states no preference.
    Q_PROPERTY(bool prefersDark READ prefersDark NOTIFY schemeChanged)
    Q_PROPERTY(bool prefersLight READ prefersLight NOTIFY schemeChanged)

public:
    enum class Scheme { noPreference, dark, light };
    Q_ENUM(Scheme)

    // The portal's value: 1 prefers dark, 2 prefers light, anything else (0, another type, none) no
    // preference. Variants nested in variants, as the portal's Read answers, are opened first.
    static Scheme schemeFromPortal(const QVariant& value);

    // The process's one reader, over the session bus; QML gets it as the singleton.
    static DesktopAppearance& instance();
    static DesktopAppearance* create(QQmlEngine* qml, QJSEngine* js);

    explicit DesktopAppearance(const QDBusConnection& bus, QObject* parent = nullptr);

    Scheme scheme() const { return m_scheme; }
    bool prefersDark() const { return m_scheme == Scheme::dark; }
    bool prefersLight() const { return m_scheme == Scheme::light; }

signals:
    void schemeChanged();

private slots:
    void settingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    void setScheme(Scheme scheme);

    QDBusConnection m_bus;
    Scheme m_scheme = Scheme::noPreference;
    bool m_changed = false; // a signal came before the first reading's answer, which is then stale
};

} // namespace parlune::captions
