import QtQuick
import Parlune.style
import Parlune.windows.common

// A window's colours: the desktop's palette while it is of the scheme the window asks for (`dark`),
// else the theme's light or dark one, painted when the window is made, when the scheme changes and
// when the desktop's palette does.
QtObject {
    id: colors

    required property Window window
    required property bool dark

    function repaint() {
        if (colors.window)
            Theme.paint(colors.window, colors.dark);
    }

    onDarkChanged: repaint()
    onWindowChanged: repaint()
    Component.onCompleted: repaint()

    readonly property Connections desktop: Connections {
        target: Theme.palette
        function onPaletteChanged() {
            colors.repaint();
        }
    }
}
