import QtQuick
import QtQuick.Controls
import Parlune.windows.quickstart
import Parlune.windows.common
import Parlune.session

ApplicationWindow {
    id: window

    required property AppViewModel appViewModel
    required property Navigator navigator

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
        navigator: window.navigator
        onCloseRequested: window.close()
    }

    WindowKeys {
        window: window
        navigator: window.navigator
    }
}
