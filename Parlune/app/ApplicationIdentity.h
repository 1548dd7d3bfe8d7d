#pragma once

// How the desktop knows the application: its name and version, the application id that names its
// desktop entry, metainfo and session-bus name, and the icon every window and the tray carry.

#include <QIcon>
#include <QString>

namespace parlune::app {

QString applicationId();
// The icon drawn from the same picture as the installed one, at the sizes installed.
QIcon applicationIcon();
// Names the running application after the installed one; call once the application object exists.
void setApplicationIdentity();

} // namespace parlune::app
