import QtQuick
import Parlune.style
import Parlune.captions

// The "Draft" marker of a caption the engine may still revise: a dot and the word in a capsule.
Rectangle {
    id: draftBadge

    required property color accentColor
    required property color fillColor

    implicitWidth: content.implicitWidth + 12
    implicitHeight: content.implicitHeight + 6
    radius: draftBadge.height / 2
    color: draftBadge.fillColor

    Row {
        id: content
        anchors.centerIn: parent
        spacing: Theme.smallSpacing

        Rectangle {
            anchors.verticalCenter: parent.verticalCenter
            width: 4
            height: 4
            radius: 2
            color: draftBadge.accentColor
        }
        Text {
            text: qsTr("Draft")
            color: draftBadge.accentColor
            font.pixelSize: Theme.labelFont
            font.weight: Font.Medium
        }
    }
}
