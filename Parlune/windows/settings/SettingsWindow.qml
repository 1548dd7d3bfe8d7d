import QtQuick
import QtQuick.Controls
import Parlune.windows.settings
import Parlune.windows.common
import Parlune.session

ApplicationWindow {
    id: window

    required property AppViewModel appViewModel
    required property Navigator navigator

    title: qsTr("Parlune Settings")
    width: 680
    height: 640
    minimumWidth: 620
    minimumHeight: 560

    onVisibleChanged: {
        if (visible)
            content.windowAppeared();
    }

    SettingsView {
        id: content
        objectName: "content"
        anchors.fill: parent
        anchors.margins: Theme.largeMargin
        appViewModel: window.appViewModel
        navigator: window.navigator
    }

    WindowKeys {
        window: window
        navigator: window.navigator
    }
}
