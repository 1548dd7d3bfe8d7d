import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.style
import Parlune.windows.settings
import Parlune.windows.common
import Parlune.session

// The settings window's engines page: the cloud API key, the live transcription engine and its cloud
// options, and the cloud realtime translation.
ScrollView {
    id: page
    required property AppViewModel appViewModel
    required property Navigator navigator
    required property SettingsController settings
    contentWidth: availableWidth
    ColumnLayout {
        width: page.availableWidth
        SpeechEngineSelection {
            id: engines
        }
        Label {
            text: qsTr("OpenAI API")
            font.bold: true
        }
        Label {
            text: qsTr("API key")
        }
        KeyField {
            objectName: "openAI.key"
            controller: page.settings
        }
        Label {
            visible: page.settings.apiKeyError !== ""
            text: page.settings.apiKeyError
            color: Theme.negativeOn(palette.window)
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
        }
        SettingsCaption {
            text: qsTr("Stored in the keyring. If this field is empty, the app also checks the OPENAI_API_KEY environment variable.")
        }
        Label {
            text: qsTr("Live Transcription")
            font.bold: true
        }
        Label {
            text: qsTr("Engine")
        }
        ComboBox {
            objectName: "engines.engine"
            Accessible.name: qsTr("Engine")
            Layout.preferredWidth: 240
            enabled: page.settings.modeTag !== "realtimeTranslation" && !page.settings.isSettingsLocked
            textRole: "label"
            valueRole: "tag"
            model: engines.engineRows
            currentIndex: indexOfValue(page.settings.engineTag)
            onActivated: page.settings.chooseEngineTag(currentValue)
        }
        SettingsCaption {
            text: page.settings.liveEngineDescription
        }
        Label {
            text: qsTr("Live latency")
        }
        ComboBox {
            Accessible.name: qsTr("Live latency")
            Layout.preferredWidth: 240
            enabled: !page.settings.isSettingsLocked
            textRole: "label"
            valueRole: "tag"
            model: [{
                    "tag": "minimal",
                    "label": qsTr("Minimal")
                }, {
                    "tag": "low",
                    "label": qsTr("Low")
                }, {
                    "tag": "medium",
                    "label": qsTr("Medium")
                }, {
                    "tag": "high",
                    "label": qsTr("High")
                }, {
                    "tag": "xhigh",
                    "label": qsTr("Extra High")
                }]
            currentIndex: indexOfValue(page.settings.delayTag)
            onActivated: page.settings.writeDelayTag(currentValue)
        }
        ChunkRow {
            controller: page.settings
            value: page.settings.openAITranscriptionChunkSeconds
            label: page.settings.transcriptionChunkLabel
            onMoved: seconds => page.settings.writeOpenAITranscriptionChunkSeconds(seconds)
        }
        SettingsCaption {
            text: page.settings.liveTranscriptionNote
        }
        Label {
            text: qsTr("Realtime Translate")
            font.bold: true
        }
        Switch {
            text: qsTr("Use OpenAI Realtime in Translate mode")
            enabled: !page.settings.isSettingsLocked
            checked: page.settings.isOpenAIRealtimeTranslateOn
            onToggled: page.settings.setOpenAIRealtimeTranslate(checked)
        }
        RealtimeLanguageRow {
            controller: page.settings
            isSource: true
        }
        RealtimeLanguageRow {
            controller: page.settings
            isSource: false
        }
        RealtimeModelRow {
            controller: page.settings
        }
        ChunkRow {
            controller: page.settings
            value: page.settings.openAIRealtimeChunkSeconds
            label: page.settings.realtimeChunkLabel
            onMoved: seconds => page.settings.writeOpenAIRealtimeChunkSeconds(seconds)
        }
        SettingsCaption {
            text: qsTr("Captions use translated text deltas only; returned audio is ignored.")
        }
    }
}
