import QtQuick
import Parlune.style
import Parlune.windows.menubar

// A thin bar showing the level of the captured system audio; it saturates at 0.1.
Item {
    id: meter

    property real level: 0

    implicitHeight: 4

    AudioLevelFill {
        id: fill
        level: meter.level
        available: meter.width
    }

    Rectangle {
        anchors.fill: parent
        radius: Theme.smallRadius
        color: Theme.tint(Theme.shade, 0.2)
    }

    Rectangle {
        height: parent.height
        radius: Theme.smallRadius
        width: fill.width
        color: fill.color
        Behavior on width  {
            NumberAnimation {
                duration: 100
                easing.type: Easing.OutQuad
            }
        }
        Behavior on color  {
            ColorAnimation {
                duration: 100
                easing.type: Easing.OutQuad
            }
        }
    }
}
