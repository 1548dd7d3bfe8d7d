import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.app
import Parlune.session

// The transcript history's place; the history view comes with the saved-transcript views.
ColumnLayout {
    id: view

    required property AppViewModel appViewModel
    required property ParluneApplication application

    spacing: 16

    Label {
        Layout.topMargin: 40
        Layout.alignment: Qt.AlignHCenter
        text: qsTr("Transcript History")
        font.pixelSize: 22
        font.bold: true
    }

    Label {
        Layout.alignment: Qt.AlignHCenter
        text: qsTr("Saved transcripts are not listed here yet.")
    }

    Item {
        Layout.fillHeight: true
    }
}
