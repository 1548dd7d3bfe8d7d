import QtQuick
import QtQuick.Controls
import Parlune.windows.intelligence
import Parlune.windows.common
import Parlune.session

ApplicationWindow {
    id: window

    required property AppViewModel appViewModel
    required property Navigator navigator

    title: qsTr("Conversation Intelligence")
    width: 700
    height: 720
    minimumWidth: width
    maximumWidth: width
    minimumHeight: height
    maximumHeight: height

    onVisibleChanged: window.visible ? content.windowShown() : content.windowHidden()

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
