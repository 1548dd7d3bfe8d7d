import QtQuick
import QtQuick.Controls

// A line between sections in the palette's mid tone, which shows on the light and the dark window
// palettes alike (the style's own separator is a dark shade that vanishes on a dark window).
MenuSeparator {
    id: divider

    contentItem: Rectangle {
        implicitWidth: 188
        implicitHeight: Theme.lineWidth
        color: divider.palette.mid
    }
}
