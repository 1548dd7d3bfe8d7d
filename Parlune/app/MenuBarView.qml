import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.app
import Parlune.session

// The menu-bar window's content: the session's status, the current caption, the record button
// and the ways to the other windows and to quit.
ColumnLayout {
    id: view

    required property AppViewModel appViewModel
    required property ParluneApplication application

    spacing: 12

    RowLayout {
        Layout.fillWidth: true

        Rectangle {
            implicitWidth: 8
            implicitHeight: 8
            radius: 4
            color: view.appViewModel.isRecording ? "red" : "grey"
        }

        Label {
            Layout.fillWidth: true
            text: view.appViewModel.statusMessage
            elide: Text.ElideRight
            opacity: 0.7
        }
    }

    Label {
        objectName: "currentSubtitle"
        Layout.fillWidth: true
        visible: text.length > 0
        text: view.appViewModel.currentSubtitle
        wrapMode: Text.Wrap
        font.pixelSize: 15
    }

    SpeechEnginePicker {
        Layout.fillWidth: true
        appViewModel: view.appViewModel
    }

    Button {
        objectName: "recordButton"
        Layout.fillWidth: true
        text: view.appViewModel.isStartingRecording ? qsTr("Starting...") : view.appViewModel.isStoppingRecording ? qsTr("Stopping...") : view.appViewModel.isRecording ? qsTr("Stop Recording") : qsTr("Start Recording")
        enabled: !view.appViewModel.isStartingRecording && !view.appViewModel.isStoppingRecording
        onClicked: view.appViewModel.toggleRecording()
    }

    RowLayout {
        Layout.fillWidth: true

        Button {
            text: qsTr("Add Context")
            onClicked: view.application.openConversationIntelligence("context")
        }

        Item {
            Layout.fillWidth: true
        }

        Button {
            text: qsTr("Meeting Notes")
            onClicked: view.application.openConversationIntelligence("notes")
        }
    }

    RowLayout {
        Layout.fillWidth: true

        Button {
            Layout.fillWidth: true
            text: qsTr("History")
            onClicked: view.application.openWindow("transcript-history")
        }

        Button {
            text: qsTr("Settings")
            onClicked: view.application.openSettings("")
        }
    }

    RowLayout {
        Layout.fillWidth: true

        Button {
            flat: true
            text: qsTr("Quick Start Guide")
            onClicked: view.application.openWindow("quick-start")
        }

        Item {
            Layout.fillWidth: true
        }

        Button {
            objectName: "quitButton"
            flat: true
            text: qsTr("Quit Parlune")
            onClicked: view.application.quit()
        }
    }
}
