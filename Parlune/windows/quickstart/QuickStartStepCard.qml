import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.style
import Parlune.captions

// One step of the guide: the number badge (a checkmark once the step is done), the title and,
// while the card shows content, the step's own controls (the children given to the card).
Control {
    id: card

    // One entry of QuickStartPresenter.cards.
    required property var step
    // "waveform" or "speaker".
    property string symbol: "waveform"
    default property alias content: body.data

    readonly property color accent: card.palette.highlight

    implicitHeight: row.implicitHeight + 36

    background: Rectangle {
        radius: Theme.largeRadius
        color: card.palette.base
        border.width: Theme.lineWidth
        border.color: card.step.showsContent ? Theme.tint(card.accent, 0.4) : Theme.tint(card.palette.text, 0.15)
    }

    RowLayout {
        id: row
        x: 18
        y: 18
        width: card.width - 36
        spacing: Theme.largeSpacing

        Rectangle {
            Layout.alignment: Qt.AlignTop
            implicitWidth: 30
            implicitHeight: 30
            radius: 15
            color: Theme.tint(card.accent, 0.1)
            Accessible.role: Accessible.StaticText
            Accessible.name: card.step.accessibleName

            Label {
                anchors.centerIn: parent
                text: card.step.done ? "\u2713" : String(card.step.number)
                color: card.step.done ? Theme.positiveOn(card.palette.base) : card.accent
                font.family: "DejaVu Sans"
                font.bold: true
                font.pixelSize: Theme.titleFont
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            spacing: Theme.largeSpacing

            RowLayout {
                Layout.fillWidth: true
                spacing: Theme.spacing

                CaptionSymbol {
                    visible: card.symbol === "waveform"
                    name: "waveform"
                    color: card.palette.text
                    size: 14
                }
                Label {
                    visible: card.symbol === "speaker"
                    text: "\u266A"
                    font.family: "DejaVu Sans"
                    font.pixelSize: Theme.titleFont
                    Accessible.ignored: true
                }
                Label {
                    Layout.fillWidth: true
                    text: card.step.title
                    wrapMode: Text.Wrap // a long title (the access step's on Linux) shows whole
                    font.bold: true
                    font.pixelSize: Theme.titleFont
                    Accessible.role: Accessible.Heading
                }
            }

            ColumnLayout {
                id: body
                objectName: "content"
                Layout.fillWidth: true
                visible: card.step.showsContent
                spacing: Theme.largeSpacing
            }
        }
    }
}
