import QtQuick
import QtQuick.Controls
import Parlune.style
import Parlune.windows.intelligence
import Parlune.windows.common
import Parlune.session
import Parlune.captions

ApplicationWindow {
    id: window

    required property AppViewModel appViewModel
    required property Navigator navigator

    title: qsTr("Conversation Intelligence")
    // A fixed size, within the screen's room.
    width: Theme.fittedWidth(700, Screen.desktopAvailableWidth)
    height: Theme.fittedHeight(720, Screen.desktopAvailableHeight)
    minimumWidth: width
    maximumWidth: width
    minimumHeight: height
    maximumHeight: height

    onVisibleChanged: window.visible ? content.windowShown() : content.windowHidden()

    // The desktop's light or dark palette, as every window has it.
    WindowColors {
        window: window
        dark: DesktopScheme.dark
    }

    MeetingIntelligenceView {
        id: content

        objectName: "content"
        anchors.fill: parent
        appViewModel: window.appViewModel
        navigator: window.navigator
        onDismissRequested: window.close()
    }

    WindowKeys {
        window: window
        navigator: window.navigator
    }
}
