import QtQuick
import QtQuick.Controls

ApplicationWindow {
    id: window
    width: 480
    height: 320
    visible: true
    title: qsTr("Parlune")

    Label {
        anchors.centerIn: parent
        text: qsTr("Parlune")
    }
}
