import QtQuick
import QtQuick.Controls
import Parlune.app
import Parlune.session

ApplicationWindow {
    id: window

    required property AppViewModel appViewModel

    width: 480
    height: 320
    visible: true
    title: qsTr("Parlune")

    Label {
        anchors.centerIn: parent
        text: qsTr("Parlune")
    }
}
