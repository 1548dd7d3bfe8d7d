import QtQuick
import QtQuick.Controls
import Parlune.app
import Parlune.session

ApplicationWindow {
    id: window

    required property AppViewModel appViewModel
    required property ParluneApplication application

    title: qsTr("Welcome to Parlune")
    width: 700
    height: 760
    minimumWidth: 640
    maximumWidth: 800
    minimumHeight: 600
    maximumHeight: 900

    onVisibleChanged: {
        if (window.visible)
            content.appeared();
    }

    QuickStartView {
        id: content
        objectName: "content"
        anchors.fill: parent
        appViewModel: window.appViewModel
        application: window.application
        onCloseRequested: window.close()
    }
}
