import QtQuick
import QtQuick.Controls
import Parlune.windows.history
import Parlune.windows.common
import Parlune.session

ApplicationWindow {
    id: window

    required property AppViewModel appViewModel
    required property Navigator navigator

    title: qsTr("Transcript History")
    width: 550
    height: 650
    minimumWidth: width
    maximumWidth: width
    minimumHeight: height
    maximumHeight: height
    // The window's colours follow the caption appearance, as the menu-bar window's do.
    palette: Theme.windowPalette(content.presenter.dark)
    // Each opening starts from the initial state and lists the folder again.
    onVisibleChanged: {
        if (visible)
            content.presenter.appeared();
        else
            content.presenter.disappeared();
    }

    HistoryPanelView {
        id: content
        objectName: "content"
        anchors.fill: parent
        appViewModel: window.appViewModel
        navigator: window.navigator
        onDone: window.close()
    }

    WindowKeys {
        window: window
        navigator: window.navigator
    }
}
