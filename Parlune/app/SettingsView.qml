import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.app
import Parlune.session

// The settings window's place: its pages, shared with the guide that opens it on one of them; the
// pages themselves come with the settings views.
ColumnLayout {
    id: view

    required property AppViewModel appViewModel
    required property ParluneApplication application
    readonly property string selectedTab: application.settingsTab

    RowLayout {
        Layout.alignment: Qt.AlignHCenter

        Button {
            text: qsTr("Audio")
            highlighted: view.selectedTab === "audio"
            onClicked: view.application.settingsTab = "audio"
        }

        Button {
            text: qsTr("Model")
            highlighted: view.selectedTab === "model"
            onClicked: view.application.settingsTab = "model"
        }

        Button {
            text: qsTr("OpenAI")
            highlighted: view.selectedTab === "openAI"
            onClicked: view.application.settingsTab = "openAI"
        }

        Button {
            text: qsTr("Display")
            highlighted: view.selectedTab === "display"
            onClicked: view.application.settingsTab = "display"
        }
    }

    Label {
        Layout.alignment: Qt.AlignHCenter
        Layout.fillHeight: true
        text: qsTr("These settings are not available here yet.")
    }
}
