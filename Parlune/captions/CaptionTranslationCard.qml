import QtQuick
import Parlune.style
import Parlune.captions

// A translation under its caption: a header ("TRANSLATION" and, for a previous translation, its
// status), the text in the accent colour, and a thin accent bar along its leading edge.
Item {
    id: card

    required property string text
    required property string status
    required property real topPadding
    required property real textSize
    required property real lineSpacing
    required property color textColor
    required property color labelColor
    required property color barColor

    implicitHeight: card.topPadding + header.height + 5 + body.implicitHeight
    Accessible.role: Accessible.StaticText
    Accessible.name: label.text + (card.status.length > 0 ? " " + card.status : "") + " " + body.text

    Rectangle {
        width: 2
        height: card.height
        radius: 1
        color: card.barColor
    }

    Item {
        id: header
        x: 10
        y: card.topPadding
        width: card.width - 10
        height: Math.max(label.implicitHeight, state.implicitHeight)

        Text {
            id: label
            text: qsTr("TRANSLATION")
            color: card.labelColor
            font.pixelSize: Theme.labelFont
            font.weight: Font.DemiBold
            font.letterSpacing: 1
        }
        Text {
            id: state
            x: label.implicitWidth + Theme.spacing
            y: label.baselineOffset - state.baselineOffset
            visible: card.status.length > 0
            text: card.status
            color: card.labelColor
            font.pixelSize: Theme.labelFont
        }
    }

    CaptionText {
        id: body
        x: 10
        y: header.y + header.height + 5
        width: card.width - 10
        text: card.text
        color: card.textColor
        textSize: card.textSize
        lineSpacing: card.lineSpacing
    }
}
