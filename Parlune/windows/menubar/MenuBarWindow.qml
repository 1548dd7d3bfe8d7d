import QtQuick
import QtQuick.Controls
import Parlune.windows.menubar
import Parlune.windows.common
import Parlune.session

// The menu-bar window: a popup beside the tray icon, or an ordinary window where the desktop has
// no tray. Its width is fixed; its height follows the content.
ApplicationWindow {
    id: window

    required property AppViewModel appViewModel
    required property Navigator navigator

    title: qsTr("Parlune")
    width: 380
    height: view.implicitHeight + 2 * view.anchors.margins
    minimumWidth: width
    maximumWidth: width
    minimumHeight: height
    maximumHeight: height
    onClosing: close => close.accepted = window.navigator.menuBarWindowMayClose()
    onVisibleChanged: {
        if (visible)
            view.presenter.windowShown();
    }

    MenuBarView {
        id: view
        objectName: "content"

        anchors.fill: parent
        anchors.margins: Theme.largeMargin
        appViewModel: window.appViewModel
        navigator: window.navigator
    }
}
