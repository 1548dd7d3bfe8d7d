#include "Parlune/app/ApplicationIdentity.h"

#include <QGuiApplication>

#include "Parlune/settings/PreferenceMigration.h"

namespace parlune::app {

QString applicationId()
{
    return QString::fromLatin1(applicationIdentifier.data(), static_cast<qsizetype>(applicationIdentifier.size()));
}

QIcon applicationIcon()
{
    QIcon icon;
    for (const char* size : {"48", "128", "256"})
        icon.addFile(QStringLiteral(":/Parlune/app/icons/com.parlune.app-%1.png").arg(QLatin1String(size)));
    return icon;
}

void setApplicationIdentity()
{
    QGuiApplication::setApplicationName(QStringLiteral("Parlune"));
    QGuiApplication::setOrganizationName(QStringLiteral("Parlune"));
    QGuiApplication::setApplicationVersion(QStringLiteral(PARLUNE_VERSION));
    // The Wayland app id and the X11 desktop-file hint; X11 matches WM_CLASS ("Parlune") against the
    // entry's StartupWMClass.
    QGuiApplication::setDesktopFileName(applicationId());
    QGuiApplication::setWindowIcon(applicationIcon());
}

} // namespace parlune::app
