import QtQuick
import QtQuick.Controls
import Parlune.style
import Parlune.windows.quickstart
import Parlune.windows.common
import Parlune.session
import Parlune.captions

ApplicationWindow {
    id: window

    required property AppViewModel appViewModel
    required property Navigator navigator

    title: qsTr("Welcome to Parlune")
    // The guide's sizes, within the screen's room; its content scrolls.
    width: Theme.fittedWidth(700, Screen.desktopAvailableWidth)
    height: Theme.fittedHeight(760, Screen.desktopAvailableHeight)
    minimumWidth: Theme.fittedWidth(640, Screen.desktopAvailableWidth)
    maximumWidth: Math.max(minimumWidth, Theme.fittedWidth(800, Screen.desktopAvailableWidth))
    minimumHeight: Theme.fittedHeight(600, Screen.desktopAvailableHeight)
    maximumHeight: Math.max(minimumHeight, Theme.fittedHeight(900, Screen.desktopAvailableHeight))

    onVisibleChanged: {
        if (window.visible)
            content.appeared();
    }

    // The desktop's light or dark palette, as every window has it.
    WindowColors {
        window: window
        dark: DesktopScheme.dark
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
