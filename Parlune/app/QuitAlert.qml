import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.style
import Parlune.app
import Parlune.windows.common
import Parlune.captions

// The warning before quitting drops unfinished meeting notes or an unsaved transcript. Return,
// Escape and closing the dialog keep the application running; only the "Quit Now" button quits.
ApplicationWindow {
    id: alert

    required property string messageText
    required property string informativeText
    required property string keepRunningText
    required property string quitNowText
    // -1 until answered, 0 to keep running, 1 to quit now.
    property int answer: -1

    title: qsTr("Parlune")
    flags: Qt.Dialog
    modality: Qt.ApplicationModal
    width: Theme.fittedWidth(440, Screen.desktopAvailableWidth)
    height: Theme.fittedHeight(content.implicitHeight + 40, Screen.desktopAvailableHeight)

    // The desktop's light or dark palette, as every window has it.
    WindowColors {
        window: alert
        dark: DesktopScheme.dark
    }

    Item {
        anchors.fill: parent
        focus: true
        Keys.onReturnPressed: alert.answer = 0
        Keys.onEnterPressed: alert.answer = 0
        Keys.onEscapePressed: alert.answer = 0

        ColumnLayout {
            id: content

            anchors.fill: parent
            anchors.margins: 20
            spacing: 10

            RowLayout {
                spacing: Theme.largeSpacing

                Label {
                    text: "⚠"
                    font.pixelSize: 28
                    color: Theme.neutralOn(palette.window)
                }

                Label {
                    objectName: "messageText"
                    Layout.fillWidth: true
                    text: alert.messageText
                    wrapMode: Text.Wrap
                    font.bold: true
                }
            }

            Label {
                objectName: "informativeText"
                Layout.fillWidth: true
                text: alert.informativeText
                wrapMode: Text.Wrap
            }

            RowLayout {
                Layout.alignment: Qt.AlignRight
                spacing: Theme.spacing

                Button {
                    objectName: "quitNowButton"
                    text: alert.quitNowText
                    onClicked: alert.answer = 1
                }

                Button {
                    objectName: "keepRunningButton"
                    text: alert.keepRunningText
                    highlighted: true
                    onClicked: alert.answer = 0
                }
            }
        }
    }
}
