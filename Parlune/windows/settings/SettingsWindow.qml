import QtQuick
import QtQuick.Controls
import Parlune.style
import Parlune.windows.settings
import Parlune.windows.common
import Parlune.session
import Parlune.captions

ApplicationWindow {
    id: window

    required property AppViewModel appViewModel
    required property Navigator navigator

    title: qsTr("Parlune Settings")
    // Within the screen's room, the smallest size included; each page scrolls.
    width: Theme.fittedWidth(680, Screen.desktopAvailableWidth)
    height: Theme.fittedHeight(640, Screen.desktopAvailableHeight)
    minimumWidth: Theme.fittedWidth(620, Screen.desktopAvailableWidth)
    minimumHeight: Theme.fittedHeight(560, Screen.desktopAvailableHeight)

    onVisibleChanged: {
        if (visible)
            content.windowAppeared();
    }

    // The desktop's light or dark palette, as every window has it.
    WindowColors {
        window: window
        dark: DesktopScheme.dark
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
