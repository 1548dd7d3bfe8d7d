import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.app
import Parlune.session

// The Conversation Intelligence window's place: its two tabs, shared with the windows that open
// it on one of them; the notes and context views come with meeting intelligence.
ColumnLayout {
    id: view

    required property AppViewModel appViewModel
    required property ParluneApplication application
    readonly property string selectedTab: application.intelligenceTab

    RowLayout {
        Layout.alignment: Qt.AlignHCenter

        Button {
            text: qsTr("Context")
            highlighted: view.selectedTab === "context"
            onClicked: view.application.intelligenceTab = "context"
        }

        Button {
            text: qsTr("Meeting Notes")
            highlighted: view.selectedTab === "notes"
            onClicked: view.application.intelligenceTab = "notes"
        }
    }

    Label {
        Layout.alignment: Qt.AlignHCenter
        Layout.fillHeight: true
        text: view.selectedTab === "notes" ? qsTr("Meeting notes are not available yet.") : qsTr("Context memory is not available yet.")
    }
}
