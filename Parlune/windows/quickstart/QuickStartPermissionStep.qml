import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.style
import Parlune.windows.quickstart

// The access card: why Parlune can hear the computer's sound, the access model's message, and the
// request, settings and quit buttons that apply in its state.
ColumnLayout {
    id: step

    required property QuickStartPresenter guide

    spacing: Theme.largeSpacing

    Label {
        Layout.fillWidth: true
        text: qsTr("Parlune records the sound this computer plays from the sound server's monitor of the default output. Microphone access is not needed.")
        wrapMode: Text.Wrap
    }
    Label {
        Layout.fillWidth: true
        text: qsTr("After enabling access, quit Parlune completely and start it again. Closing this window is not enough. This guide will return automatically.")
        font.weight: Font.Medium
        wrapMode: Text.Wrap
    }
    Label {
        objectName: "quick-start.permission.message"
        Layout.fillWidth: true
        font.family: "DejaVu Sans"
        text: "\u2139 " + step.guide.permissionMessage
        font.pixelSize: Theme.bodyFont
        opacity: 0.7
        wrapMode: Text.Wrap
    }

    RowLayout {
        Button {
            objectName: "quick-start.permission.request"
            visible: step.guide.showsRequestButton
            text: step.guide.requestTitle
            enabled: step.guide.requestEnabled
            onClicked: step.guide.requestAccess()
        }
        Button {
            objectName: "quick-start.permission.settings"
            visible: step.guide.showsSettingsButton
            text: qsTr("Open Access Settings")
            enabled: !step.guide.isBusy
            onClicked: step.guide.openAccessSettings()
        }
        Button {
            objectName: "quick-start.permission.quit"
            visible: step.guide.showsQuitButton
            highlighted: true
            opacity: enabled ? 1 : Theme.disabledOpacity // a disabled highlighted button must not look enabled
            text: qsTr("Quit Parlune")
            enabled: step.guide.quitEnabled
            onClicked: step.guide.quitForPermission()
        }
    }

    Label {
        Layout.fillWidth: true
        text: qsTr("Parlune needs a running PulseAudio or PipeWire sound server to hear this computer's sound.")
        font.pixelSize: Theme.bodyFont
        opacity: 0.7
        wrapMode: Text.Wrap
    }
}
