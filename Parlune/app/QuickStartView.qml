import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.app
import Parlune.session

// The quick-start guide's place; the guide itself comes with the setup views.
ColumnLayout {
    id: view

    required property AppViewModel appViewModel
    required property ParluneApplication application

    spacing: 16

    Label {
        Layout.topMargin: 40
        Layout.alignment: Qt.AlignHCenter
        text: qsTr("Welcome to Parlune")
        font.pixelSize: 22
        font.bold: true
    }

    SpeechEnginePicker {
        Layout.fillWidth: true
        Layout.leftMargin: 40
        Layout.rightMargin: 40
        appViewModel: view.appViewModel
    }

    AppleSpeechSetupView {
        Layout.fillWidth: true
        Layout.leftMargin: 40
        Layout.rightMargin: 40
        visible: view.appViewModel.usesAppleSpeech
        appViewModel: view.appViewModel
    }

    Label {
        Layout.alignment: Qt.AlignHCenter
        text: qsTr("The rest of the guided setup is not available yet.")
    }

    Button {
        Layout.alignment: Qt.AlignHCenter
        text: qsTr("Open Settings")
        onClicked: view.application.openSettings("audio")
    }

    Item {
        Layout.fillHeight: true
    }
}
