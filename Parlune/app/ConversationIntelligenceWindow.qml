import QtQuick
import QtQuick.Controls
import Parlune.app
import Parlune.session

ApplicationWindow {
    id: window

    required property AppViewModel appViewModel
    required property ParluneApplication application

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
        application: window.application
        onDismissRequested: window.close()
    }
}
