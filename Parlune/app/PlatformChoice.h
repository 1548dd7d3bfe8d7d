#pragma once

// Which of Qt's window-system plugins Parlune starts on, decided before the application object exists.
// A Wayland session that also runs Xwayland gets the X11 plugin unless the person chose a platform: on
// X11 the caption panel floats above other windows where it was placed and takes no focus, which no
// protocol a Wayland desktop offers every client lets it ask for. `-platform wayland` (or
// QT_QPA_PLATFORM=wayland) still gives native Wayland, and so does a session without Xwayland.

#include <QByteArray>
#include <QList>
#include <QString>

namespace parlune::app {

struct PlatformSituation {
    QByteArray waylandDisplay;   // WAYLAND_DISPLAY
    QByteArray x11Display;       // DISPLAY
    QByteArray qpaPlatform;      // QT_QPA_PLATFORM
    QList<QByteArray> arguments; // the command line, the program first
};

// The platform list to hand Qt ("xcb;wayland": X11 first, native Wayland should Xwayland not answer;
// "wayland" where there is no X11), or an empty one to leave the choice to Qt: the person chose a
// platform, or the session is no Wayland session.
QByteArray chosenPlatform(const PlatformSituation& situation);

// The line said once on the console when `chosen` put Parlune on X11 (`runningOn`, Qt's platform name,
// says it did); none otherwise.
QString platformNote(const QByteArray& chosen, const QString& runningOn);

// The situation of this process: its environment and `argv`.
PlatformSituation currentPlatformSituation(int argc, char* argv[]);

} // namespace parlune::app
