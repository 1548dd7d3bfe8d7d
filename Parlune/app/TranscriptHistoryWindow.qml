import QtQuick
import QtQuick.Controls
import Parlune.app
import Parlune.session

ApplicationWindow {
    id: window

    required property AppViewModel appViewModel
    required property ParluneApplication application

    title: qsTr("Transcript History")
    width: 550
    height: 650
    minimumWidth: width
    maximumWidth: width
    minimumHeight: height
    maximumHeight: height

    HistoryPanelView {
        objectName: "content"
        anchors.fill: parent
        appViewModel: window.appViewModel
        application: window.application
    }
}
