import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.style
import Parlune.windows.settings
import Parlune.windows.common
import Parlune.session

// The settings window's Audio page: audio capture and the speech engine.
ScrollView {
    id: page
    required property AppViewModel appViewModel
    required property Navigator navigator
    required property SettingsController settings
    contentWidth: availableWidth
    ColumnLayout {
        width: page.availableWidth
        Label {
            text: qsTr("Audio Capture")
            font.bold: true
        }
        RowLayout {
            spacing: Theme.spacing
            Layout.fillWidth: true
            Label {
                text: page.settings.accessState === "granted" ? "✔" : "!"
                color: page.settings.accessState === "granted" ? Theme.positiveOn(palette.window) : Theme.neutralOn(palette.window)
                font.bold: true
                font.pixelSize: 18
            }
            ColumnLayout {
                Layout.fillWidth: true
                Label {
                    objectName: "accessTitle"
                    text: page.settings.accessTitle
                    font.bold: true
                }
                SettingsCaption {
                    text: qsTr("Parlune transcribes system audio. On Linux it records the sound server's output monitor, which needs no permission.")
                }
            }
        }
        SettingsCaption {
            text: page.settings.accessMessage
        }
        RowLayout {
            visible: page.settings.showsRequestAccess || page.settings.showsOpenSystemSettings || page.settings.showsQuitToApplyAccess
            Button {
                visible: page.settings.showsRequestAccess
                text: page.settings.requestAccessLabel
                enabled: !page.settings.isRequestAccessLocked
                onClicked: page.settings.requestAccess()
            }
            Button {
                objectName: "openAccessSettings"
                visible: page.settings.showsOpenSystemSettings
                text: qsTr("Open Access Settings")
                enabled: !page.settings.isSettingsLocked
                onClicked: page.settings.openSystemSettings()
            }
            Button {
                visible: page.settings.showsQuitToApplyAccess
                text: qsTr("Quit Parlune")
                enabled: !page.settings.isSettingsLocked
                onClicked: {
                    page.settings.prepareQuitToApplyAccess();
                    page.navigator.quit();
                }
            }
        }
        SettingsCaption {
            text: qsTr("Requesting access does not start recording. You can do this before preparing models.")
            visible: page.settings.showsRequestAccess
        }
        Label {
            text: qsTr("Transcription Mode")
            font.bold: true
        }
        ModePicker {
            controller: page.settings
        }
        SettingsCaption {
            text: page.settings.transcriptionModeDescription
        }
        SpeechEnginePicker {
            visible: !page.settings.isOpenAIRealtimeTranslateOn
            appViewModel: page.appViewModel
            localOnly: page.settings.modeTag === "realtimeTranslation"
        }
        SettingsCaption {
            visible: !page.settings.isOpenAIRealtimeTranslateOn
            text: page.settings.activeEngineDescription
        }
        SettingsCaption {
            visible: text !== ""
            text: page.settings.refinementNote
        }
        SettingsCaption {
            visible: page.settings.modeTag === "realtimeTranslation"
            text: qsTr("Choose the translation direction in the Model tab; OpenAI settings live in the OpenAI tab.")
        }
    }
}
