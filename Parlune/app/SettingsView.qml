import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.app
import Parlune.session

// The settings window: four pages over one working copy of the stored settings. Every control
// writes through SettingsController; the page chosen is shared with the guide that opens it.
ColumnLayout {
    id: view

    required property AppViewModel appViewModel
    required property ParluneApplication application
    readonly property string selectedTab: application.settingsTab
    readonly property var tabs: ["audio", "model", "openAI", "display"]

    SettingsController {
        id: settings
        appViewModel: view.appViewModel
    }

    Component.onCompleted: settings.reloadFromSettings()

    TabBar {
        Layout.fillWidth: true
        currentIndex: Math.max(0, view.tabs.indexOf(view.application.settingsTab))
        onCurrentIndexChanged: view.application.settingsTab = view.tabs[currentIndex]

        TabButton {
            text: qsTr("Audio")
        }
        TabButton {
            text: qsTr("Model")
        }
        TabButton {
            text: qsTr("OpenAI")
        }
        TabButton {
            text: qsTr("Display")
        }
    }

    component Caption: Label {
        Layout.fillWidth: true
        wrapMode: Text.WordWrap
        font.pixelSize: 11
        opacity: 0.7
    }

    component ChunkRow: RowLayout {
        id: chunk
        required property SettingsController controller
        property double value: 1
        property string label: ""
        signal moved(double seconds)
        enabled: !chunk.controller.isSettingsLocked
        Label {
            text: qsTr("Audio chunk")
            Layout.preferredWidth: 88
        }
        Slider {
            Layout.fillWidth: true
            from: 0.5
            to: 2.0
            stepSize: 0.25
            value: chunk.value
            onMoved: chunk.moved(value)
        }
        Label {
            text: chunk.label
            Layout.preferredWidth: 44
            horizontalAlignment: Text.AlignRight
        }
    }

    component KeyField: TextField {
        id: keyField
        required property SettingsController controller
        placeholderText: qsTr("API key")
        echoMode: TextInput.Password
        text: keyField.controller.openAIAPIKey
        enabled: !keyField.controller.isSettingsLocked
        Layout.fillWidth: true
        onEditingFinished: keyField.controller.commitOpenAIAPIKey(text)
    }

    component ModePicker: RowLayout {
        id: picker
        required property SettingsController controller
        enabled: !picker.controller.isSettingsLocked
        Label {
            text: qsTr("Mode")
        }
        Repeater {
            model: [["live", qsTr("Live")], ["accurate", qsTr("Accurate")], ["realtimeTranslation", qsTr("Translate")]]
            // qmllint disable unqualified
            // (Qt 6.4's linter cannot follow the picker's id into the delegate.)
            delegate: Button {
                required property var modelData
                text: modelData[1]
                checkable: true
                checked: picker.controller.modeTag === modelData[0]
                onClicked: picker.controller.chooseModeTag(modelData[0])
            }
            // qmllint enable unqualified
        }
    }

    StackLayout {
        Layout.fillWidth: true
        Layout.fillHeight: true
        currentIndex: Math.max(0, view.tabs.indexOf(view.application.settingsTab))

        // Audio
        ScrollView {
            ColumnLayout {
                width: parent ? parent.width : 600
                Label {
                    text: qsTr("Audio Capture")
                    font.bold: true
                }
                Label {
                    text: qsTr("System Audio Access Allowed")
                }
                Caption {
                    text: qsTr("Parlune captions the sound this computer plays; no permission is needed on this system.")
                }
                Label {
                    text: qsTr("Transcription Mode")
                    font.bold: true
                }
                ModePicker {
                    controller: settings
                }
                Caption {
                    text: settings.transcriptionModeDescription
                }
                SpeechEnginePicker {
                    visible: !settings.isOpenAIRealtimeTranslateOn
                    appViewModel: view.appViewModel
                    localOnly: settings.modeTag === "realtimeTranslation"
                }
                Caption {
                    visible: settings.modeTag === "accurate" && settings.engineTag === "openAIHybrid"
                    text: qsTr("Shows growing draft captions, then refines completed speech turns with OpenAI.")
                }
                Caption {
                    visible: settings.modeTag === "realtimeTranslation"
                    text: qsTr("Choose the translation direction in the Model tab; OpenAI settings live in the OpenAI tab.")
                }
            }
        }

        // Model
        ScrollView {
            ColumnLayout {
                width: parent ? parent.width : 600
                Label {
                    visible: !view.appViewModel.usesAppleSpeech
                    text: qsTr("Caption Phrases")
                    font.bold: true
                }
                RowLayout {
                    visible: !view.appViewModel.usesAppleSpeech
                    enabled: !settings.isSettingsLocked
                    Label {
                        text: qsTr("Max phrase")
                        Layout.preferredWidth: 72
                    }
                    Slider {
                        Layout.fillWidth: true
                        from: 8
                        to: 25
                        stepSize: 1
                        value: settings.correctionWindowSeconds
                        onMoved: settings.writeCorrectionWindowSeconds(value)
                    }
                    Label {
                        text: settings.correctionWindowLabel
                        Layout.preferredWidth: 44
                        horizontalAlignment: Text.AlignRight
                    }
                }
                Caption {
                    visible: !view.appViewModel.usesAppleSpeech
                    text: qsTr("Pauses finish phrases sooner. Spoken text and its translation stay together.")
                }
                Label {
                    text: qsTr("Realtime Translation")
                    font.bold: true
                }
                ModePicker {
                    controller: settings
                }
                // Translate mode: the language pair beside the method.
                TranslationLanguagePicker {
                    visible: settings.modeTag === "realtimeTranslation"
                    Layout.fillWidth: true
                    appViewModel: view.appViewModel
                    direction: TranslationLanguagePicker.Source
                    title: qsTr("From")
                    titleWidth: 72
                }
                TranslationLanguagePicker {
                    visible: settings.modeTag === "realtimeTranslation"
                    Layout.fillWidth: true
                    appViewModel: view.appViewModel
                    direction: TranslationLanguagePicker.Target
                    title: qsTr("To")
                    titleWidth: 72
                }
                Caption {
                    visible: settings.modeTag === "realtimeTranslation"
                    text: settings.realtimeTranslationSummary
                }
                Caption {
                    visible: settings.modeTag !== "realtimeTranslation"
                    text: qsTr("Enable Translate mode for low-latency translated subtitles.")
                }
                // Outside Translate mode: the spoken language, then how captions are translated.
                Label {
                    visible: settings.modeTag !== "realtimeTranslation"
                    text: qsTr("Source Language")
                    font.bold: true
                }
                TranslationLanguagePicker {
                    visible: settings.modeTag !== "realtimeTranslation"
                    Layout.fillWidth: true
                    appViewModel: view.appViewModel
                    direction: TranslationLanguagePicker.Source
                    title: qsTr("Source Language")
                    titleWidth: 110
                }
                Label {
                    visible: settings.modeTag !== "realtimeTranslation"
                    text: qsTr("Translation")
                    font.bold: true
                }
                TranslationMethodPicker {
                    Layout.fillWidth: true
                    appViewModel: view.appViewModel
                }
                Caption {
                    text: settings.methodDescription
                }
                TranslationLanguagePicker {
                    visible: settings.modeTag !== "realtimeTranslation" && (settings.methodTag === "appleTranslation" || settings.methodTag === "localModel")
                    Layout.fillWidth: true
                    appViewModel: view.appViewModel
                    direction: TranslationLanguagePicker.Target
                    title: qsTr("Target Language")
                    titleWidth: 110
                }
                AppleTranslationSetupControls {
                    visible: settings.methodTag === "appleTranslation"
                    Layout.fillWidth: true
                    appViewModel: view.appViewModel
                }
                KeyField {
                    controller: settings
                    visible: settings.methodTag === "openAIRealtime" && settings.modeTag === "realtimeTranslation"
                }
            }
        }

        // OpenAI
        ScrollView {
            ColumnLayout {
                width: parent ? parent.width : 600
                Label {
                    text: qsTr("OpenAI API")
                    font.bold: true
                }
                KeyField {
                    controller: settings
                }
                Label {
                    visible: settings.apiKeyError !== ""
                    text: settings.apiKeyError
                    color: "red"
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                }
                Caption {
                    text: qsTr("Stored in the keyring. If this field is empty, the app also checks the OPENAI_API_KEY environment variable.")
                }
                Label {
                    text: qsTr("Live Transcription")
                    font.bold: true
                }
                ComboBox {
                    enabled: settings.modeTag !== "realtimeTranslation" && !settings.isSettingsLocked
                    textRole: "label"
                    valueRole: "tag"
                    model: [{
                            "tag": "localMLX",
                            "label": qsTr("Local Streaming")
                        }, {
                            "tag": "appleSpeech",
                            "label": qsTr("On-Device")
                        }, {
                            "tag": "openAILive",
                            "label": qsTr("OpenAI Live")
                        }, {
                            "tag": "openAIHybrid",
                            "label": qsTr("OpenAI Live + Refine")
                        }]
                    currentIndex: indexOfValue(settings.engineTag)
                    onActivated: settings.chooseEngineTag(currentValue)
                }
                Caption {
                    text: settings.liveEngineDescription
                }
                ComboBox {
                    enabled: !settings.isSettingsLocked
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
                    currentIndex: indexOfValue(settings.delayTag)
                    onActivated: settings.writeDelayTag(currentValue)
                }
                ChunkRow {
                    controller: settings
                    value: settings.openAITranscriptionChunkSeconds
                    label: settings.transcriptionChunkLabel
                    onMoved: seconds => settings.writeOpenAITranscriptionChunkSeconds(seconds)
                }
                Label {
                    text: qsTr("Realtime Translate")
                    font.bold: true
                }
                Switch {
                    text: qsTr("Use OpenAI Realtime in Translate mode")
                    enabled: !settings.isSettingsLocked
                    checked: settings.isOpenAIRealtimeTranslateOn
                    onToggled: settings.setOpenAIRealtimeTranslate(checked)
                }
                ChunkRow {
                    controller: settings
                    value: settings.openAIRealtimeChunkSeconds
                    label: settings.realtimeChunkLabel
                    onMoved: seconds => settings.writeOpenAIRealtimeChunkSeconds(seconds)
                }
                Caption {
                    text: qsTr("Captions use translated text deltas only; returned audio is ignored.")
                }
            }
        }

        // Display
        ScrollView {
            ColumnLayout {
                width: parent ? parent.width : 600
                Label {
                    text: qsTr("Subtitle Overlay")
                    font.bold: true
                }
                Switch {
                    text: qsTr("Show floating subtitles")
                    checked: settings.showOverlay
                    onToggled: settings.writeShowOverlay(checked)
                }
                RowLayout {
                    Label {
                        text: qsTr("Opacity")
                    }
                    Slider {
                        Layout.fillWidth: true
                        from: 0.3
                        to: 1.0
                        stepSize: 0.05
                        value: settings.overlayOpacity
                        onMoved: settings.writeOverlayOpacity(value)
                    }
                    Label {
                        text: settings.overlayOpacityLabel
                        Layout.preferredWidth: 40
                    }
                }
                RowLayout {
                    Label {
                        text: qsTr("Font Size")
                    }
                    Slider {
                        Layout.fillWidth: true
                        from: 14
                        to: 32
                        stepSize: 1
                        value: settings.overlayFontSize
                        onMoved: settings.writeOverlayFontSize(value)
                    }
                    Label {
                        text: settings.overlayFontSizeLabel
                        Layout.preferredWidth: 40
                    }
                }
                Label {
                    text: qsTr("Auto-save")
                    font.bold: true
                }
                Switch {
                    text: qsTr("Auto-save transcripts on stop")
                    checked: settings.autoSaveTranscripts
                    onToggled: settings.writeAutoSaveTranscripts(checked)
                }
            }
        }
    }
}
