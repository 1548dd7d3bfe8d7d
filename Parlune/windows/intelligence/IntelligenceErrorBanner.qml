import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.style

// One error of the intelligence features: the message wraps and scrolls inside at most 80 points,
// selectable, with buttons to copy it whole and to dismiss it.
ColumnLayout {
    id: banner

    required property string message
    signal copyRequested(string message)
    signal dismissed

    spacing: Theme.spacing

    RowLayout {
        Layout.fillWidth: true
        Layout.margins: 0
        spacing: Theme.spacing

        Label {
            Layout.alignment: Qt.AlignTop
            text: "⚠"
            color: Theme.neutralOn(palette.window)
            Accessible.ignored: true
        }

        ScrollView {
            id: scroll

            objectName: "bannerScroll"
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(messageLabel.implicitHeight, 80)
            ScrollBar.vertical.policy: messageLabel.implicitHeight > 80 ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
            contentWidth: availableWidth
            clip: true

            // Selectable: a message may name a folder to go to by hand.
            TextEdit {
                id: messageLabel

                objectName: "bannerMessage"
                width: scroll.availableWidth
                text: banner.message
                readOnly: true
                selectByMouse: true
                textFormat: TextEdit.PlainText
                wrapMode: TextEdit.Wrap
                font.pixelSize: Theme.smallFont
                color: banner.palette.text
                selectionColor: banner.palette.highlight
                selectedTextColor: banner.palette.highlightedText
                Accessible.role: Accessible.StaticText
                Accessible.name: banner.message
            }
        }
    }

    RowLayout {
        Layout.fillWidth: true

        Item {
            Layout.fillWidth: true
        }

        Button {
            objectName: "copyErrorButton"
            text: qsTr("Copy Error")
            font.pixelSize: Theme.smallFont
            onClicked: banner.copyRequested(banner.message)
        }

        Button {
            objectName: "dismissErrorButton"
            text: qsTr("Dismiss")
            font.pixelSize: Theme.smallFont
            onClicked: banner.dismissed()
        }
    }
}
