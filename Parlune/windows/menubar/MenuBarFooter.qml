import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.style
import Parlune.windows.common
import Parlune.session

// The menu-bar window's footer, below the scrolling content: the ways to the other windows and to quit.
ColumnLayout {
    id: footer

    required property AppViewModel appViewModel
    required property Navigator navigator

    spacing: Theme.largeSpacing

    Divider {
        Layout.fillWidth: true
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: Theme.spacing

        Button {
            objectName: "historyButton"
            Layout.fillWidth: true
            text: qsTr("History")
            onClicked: footer.navigator.openWindow("transcript-history")
        }

        Button {
            Layout.fillWidth: true
            text: footer.appViewModel.showOverlay ? qsTr("Hide Overlay") : qsTr("Show Overlay")
            onClicked: footer.appViewModel.toggleOverlay()
        }

        Button {
            objectName: "settingsButton"
            text: qsTr("Settings")
            onClicked: footer.navigator.openSettings("")
        }
    }

    RowLayout {
        Layout.fillWidth: true

        Button {
            flat: true
            text: qsTr("Quick Start Guide")
            onClicked: footer.navigator.openWindow("quick-start")
        }

        Item {
            Layout.fillWidth: true
        }

        Button {
            objectName: "quitButton"
            flat: true
            text: qsTr("Quit Parlune")
            onClicked: footer.navigator.quit()
        }
    }
}
