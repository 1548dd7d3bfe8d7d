import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.style
import Parlune.windows.menubar
import Parlune.windows.common
import Parlune.session

// The menu-bar window: a popup beside the tray icon, or an ordinary window where the desktop has
// no tray. Its width is fixed; its height follows the content within the screen, where the content
// above the footer scrolls. Its colours follow the caption appearance.
ApplicationWindow {
    id: window

    required property AppViewModel appViewModel
    required property Navigator navigator

    title: qsTr("Parlune")
    width: 380
    minimumWidth: width
    maximumWidth: width
    onClosing: close => close.accepted = window.navigator.menuBarWindowMayClose()
    onVisibleChanged: {
        if (visible)
            view.presenter.windowShown();
    }

    // Light or dark as the caption appearance resolves.
    WindowColors {
        window: window
        dark: view.presenter.dark
    }

    FittedWindowHeight {
        id: fitted
        objectName: "fittedHeight"
        window: window
        contentHeight: Math.ceil(view.implicitHeight + footer.implicitHeight + layout.spacing + 2 * layout.anchors.margins)
        onContentHeightChanged: transcriptRoom.restart()
        onRoomChanged: transcriptRoom.restart()
    }

    // Where the screen is short, the list of captions gives up its room first, so that the rest stays
    // in view without scrolling. After the layout's pass, never within it: the list's height is part of
    // the content's.
    Timer {
        id: transcriptRoom
        interval: 0
        onTriggered: view.transcriptListRoom = fitted.room - (fitted.contentHeight - view.transcriptListHeight)
    }

    ColumnLayout {
        id: layout

        anchors.fill: parent
        anchors.margins: Theme.largeMargin
        spacing: Theme.largeSpacing

        ScrollView {
            id: scroll
            objectName: "scroll"

            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            clip: true

            MenuBarView {
                id: view
                objectName: "content"

                width: scroll.availableWidth
                appViewModel: window.appViewModel
                navigator: window.navigator
            }
        }

        MenuBarFooter {
            id: footer
            objectName: "footer"

            Layout.fillWidth: true
            Layout.fillHeight: false // a nested layout fills by default; the body takes the room
            appViewModel: window.appViewModel
            navigator: window.navigator
        }
    }

    WindowKeys {
        window: window
        navigator: window.navigator
        // Beside a tray the window is a popup that Escape puts away; without one it is the main window.
        closesOnEscape: window.navigator.hasTray
    }
}
