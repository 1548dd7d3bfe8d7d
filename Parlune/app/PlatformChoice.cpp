/*
 * Settles the platform list from inputs read before Qt starts: currentPlatformSituation() collects
 * them, chosenPlatform() decides from that record alone, and platformNote() words the console line
 * once the running platform is known.
 */
#include "Parlune/app/PlatformChoice.h"

#include <QtGlobal>

namespace parlune::app {

namespace {

// As QGuiApplication reads its command line: "-platform name" or "--platform name".
bool choosesPlatform(const QList<QByteArray>& arguments)
{
    // Starts past the program's name and stops one short of the end, so a switch with no value
    // after it does not count: {"parlune", "-platform"} gives false.
    for (qsizetype i = 1; i + 1 < arguments.size(); ++i)
        if (arguments[i] == "-platform" || arguments[i] == "--platform")
            return true;
    return false;
}

} // namespace

QByteArray chosenPlatform(const PlatformSituation& situation)
{
    if (!situation.qpaPlatform.isEmpty() || choosesPlatform(situation.arguments))
        return {};
    if (situation.waylandDisplay.isEmpty())
        return {};
    return situation.x11Display.isEmpty() ? QByteArrayLiteral("wayland") : QByteArrayLiteral("xcb;wayland");
}

QString platformNote(const QByteArray& chosen, const QString& runningOn)
{
    // An empty `chosen` means Qt decided, so a person who asked for xcb themselves gets no note.
    if (chosen.isEmpty() || runningOn != QLatin1String("xcb"))
        return {};
    return QStringLiteral(
        "This Wayland session also runs X11 (Xwayland): Parlune runs on X11 there, so that the caption "
        "panel floats above other windows where it was placed and takes no focus. Start it "
        "with -platform wayland to run on Wayland itself.");
}

PlatformSituation currentPlatformSituation(int argc, char* argv[])
{
    PlatformSituation situation{qgetenv("WAYLAND_DISPLAY"), qgetenv("DISPLAY"), qgetenv("QT_QPA_PLATFORM"), {}};
    for (int i = 0; i < argc; ++i)
        situation.arguments.append(QByteArray(argv[i]));
    return situation;
}

} // namespace parlune::app
