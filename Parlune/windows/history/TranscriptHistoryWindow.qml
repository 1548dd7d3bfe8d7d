import QtQuick
import QtQuick.Controls
import Parlune.style
import Parlune.windows.history
import Parlune.windows.common
import Parlune.session

ApplicationWindow {
    id: window

    required property AppViewModel appViewModel
    required property Navigator navigator

    title: qsTr("Transcript History")
    // A fixed size, within the screen's room.
    width: Theme.fittedWidth(550, Screen.desktopAvailableWidth)
    height: Theme.fittedHeight(650, Screen.desktopAvailableHeight)
    minimumWidth: width
    maximumWidth: width
    minimumHeight: height
    maximumHeight: height
    // Each opening starts from the initial state and lists the folder again.
    onVisibleChanged: {
        if (visible)
            content.presenter.appeared();
        else
            content.presenter.disappeared();
    }

    // The window's colours follow the caption appearance, as the menu-bar window's do.
    WindowColors {
        window: window
        dark: content.presenter.dark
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
