import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.windows.settings
import Parlune.windows.common
import Parlune.session

// The settings window: four pages over one working copy of the stored settings. Every control
// writes through SettingsController; the page chosen is shared with the guide that opens it.
ColumnLayout {
    id: view

    required property AppViewModel appViewModel
    required property Navigator navigator
    readonly property string selectedTab: navigator.settingsTab
    readonly property var tabs: ["audio", "model", "openAI", "display"]

    SettingsController {
        id: settings
        appViewModel: view.appViewModel
    }

    Component.onCompleted: settings.reloadFromSettings()

    function windowAppeared() {
        settings.windowAppeared();
    }

    TabBar {
        Layout.fillWidth: true
        currentIndex: Math.max(0, view.tabs.indexOf(view.navigator.settingsTab))
        onCurrentIndexChanged: view.navigator.settingsTab = view.tabs[currentIndex]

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
        font.pixelSize: Theme.smallFont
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
        // Each edit is stored: there is no save step, and a key pasted just before the window
        // closes must not be lost.
        onTextEdited: keyField.controller.writeOpenAIAPIKey(text)
    }

    component RealtimeModelRow: RowLayout {
        id: modelRow
        required property SettingsController controller
        enabled: !modelRow.controller.isSettingsLocked
        Label {
            text: qsTr("Model")
            Layout.preferredWidth: 88
        }
        ComboBox {
            objectName: "realtime.model"
            Accessible.name: qsTr("Model")
            Layout.preferredWidth: 240
            model: ["gpt-realtime-translate"]
            currentIndex: Math.max(0, indexOfValue(modelRow.controller.openAIRealtimeModel))
            onActivated: index => modelRow.controller.writeOpenAIRealtimeModel(valueAt(index))
        }
    }

    // The cloud realtime translation's own language lists; a stored language they lack shows no row.
    component RealtimeLanguageRow: RowLayout {
        id: languageRow
        required property SettingsController controller
        required property bool isSource
        readonly property string title: languageRow.isSource ? qsTr("From") : qsTr("To")
        enabled: !languageRow.controller.isSettingsLocked
        Label {
            text: languageRow.title
            Layout.preferredWidth: 72
        }
        ComboBox {
            objectName: languageRow.isSource ? "realtime.source" : "realtime.target"
            Accessible.name: languageRow.title
            Layout.preferredWidth: 240
            textRole: "name"
            valueRole: "code"
            model: languageRow.isSource ? languageRow.controller.realtimeSourceLanguageOptions : languageRow.controller.realtimeTargetLanguageOptions
            currentIndex: languageRow.isSource ? languageRow.controller.realtimeSourceIndex : languageRow.controller.realtimeTargetIndex
            onActivated: index => {
                if (languageRow.isSource)
                    languageRow.controller.chooseSourceLanguage(valueAt(index));
                else
                    languageRow.controller.chooseTargetLanguage(valueAt(index));
            }
        }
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
                objectName: "mode-" + modelData[0]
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
        currentIndex: Math.max(0, view.tabs.indexOf(view.navigator.settingsTab))

        // Audio
        ScrollView {
            id: audioPage
            contentWidth: availableWidth
            ColumnLayout {
                width: audioPage.availableWidth
                Label {
                    text: qsTr("Audio Capture")
                    font.bold: true
                }
                RowLayout {
                    spacing: Theme.spacing
                    Layout.fillWidth: true
                    Label {
                        text: settings.accessState === "granted" ? "✔" : "!"
                        color: settings.accessState === "granted" ? Theme.positive : Theme.neutral
                        font.bold: true
                        font.pixelSize: 18
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        Label {
                            objectName: "accessTitle"
                            text: settings.accessTitle
                            font.bold: true
                        }
                        Caption {
                            text: qsTr("Parlune transcribes system audio. On Linux it records the sound server's output monitor, which needs no permission.")
                        }
                    }
                }
                Caption {
                    text: settings.accessMessage
                }
                RowLayout {
                    visible: settings.showsRequestAccess || settings.showsOpenSystemSettings || settings.showsQuitToApplyAccess
                    Button {
                        visible: settings.showsRequestAccess
                        text: settings.requestAccessLabel
                        enabled: !settings.isRequestAccessLocked
                        onClicked: settings.requestAccess()
                    }
                    Button {
                        visible: settings.showsOpenSystemSettings
                        text: qsTr("Open System Settings")
                        enabled: !settings.isSettingsLocked
                        onClicked: settings.openSystemSettings()
                    }
                    Button {
                        visible: settings.showsQuitToApplyAccess
                        text: qsTr("Quit Parlune")
                        enabled: !settings.isSettingsLocked
                        onClicked: {
                            settings.prepareQuitToApplyAccess();
                            view.navigator.quit();
                        }
                    }
                }
                Caption {
                    text: qsTr("Requesting access does not start recording. You can do this before preparing models.")
                    visible: settings.showsRequestAccess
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
                    visible: !settings.isOpenAIRealtimeTranslateOn
                    text: settings.activeEngineDescription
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
            id: modelPage
            contentWidth: availableWidth
            ColumnLayout {
                width: modelPage.availableWidth
                Label {
                    visible: view.appViewModel.usesOnDeviceSpeech
                    text: qsTr("On-Device Speech")
                    font.bold: true
                }
                OnDeviceSpeechSetupView {
                    visible: view.appViewModel.usesOnDeviceSpeech
                    appViewModel: view.appViewModel
                    showsPrepareButton: true
                    compact: false
                    Layout.fillWidth: true
                }
                LocalModelsSection {
                    visible: settings.showsLocalModelsSection
                    controller: settings
                    appViewModel: view.appViewModel
                    Layout.fillWidth: true
                }
                ModelStorageSettingsView {
                    appViewModel: view.appViewModel
                    navigator: view.navigator
                    Layout.fillWidth: true
                }
                Label {
                    visible: !view.appViewModel.usesOnDeviceSpeech
                    text: qsTr("Caption Phrases")
                    font.bold: true
                }
                RowLayout {
                    visible: !view.appViewModel.usesOnDeviceSpeech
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
                    visible: !view.appViewModel.usesOnDeviceSpeech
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
                OnDeviceTranslationSetupControls {
                    visible: settings.methodTag === "appleTranslation"
                    Layout.fillWidth: true
                    appViewModel: view.appViewModel
                }
                ColumnLayout {
                    objectName: "model.openAIRealtime"
                    visible: settings.methodTag === "openAIRealtime" && settings.modeTag === "realtimeTranslation"
                    spacing: Theme.largeSpacing
                    Layout.fillWidth: true
                    KeyField {
                        objectName: "model.key"
                        controller: settings
                        placeholderText: qsTr("OpenAI API key")
                    }
                    RealtimeModelRow {
                        controller: settings
                    }
                    ChunkRow {
                        controller: settings
                        value: settings.openAIRealtimeChunkSeconds
                        label: settings.realtimeChunkLabel
                        onMoved: seconds => settings.writeOpenAIRealtimeChunkSeconds(seconds)
                    }
                    Caption {
                        text: qsTr("Text captions only. Returned audio deltas are ignored.")
                    }
                }
            }
        }

        // OpenAI
        ScrollView {
            id: openAIPage
            contentWidth: availableWidth
            ColumnLayout {
                width: openAIPage.availableWidth
                Label {
                    text: qsTr("OpenAI API")
                    font.bold: true
                }
                Label {
                    text: qsTr("API key")
                }
                KeyField {
                    objectName: "openAI.key"
                    controller: settings
                }
                Label {
                    visible: settings.apiKeyError !== ""
                    text: settings.apiKeyError
                    color: Theme.negative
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
                Label {
                    text: qsTr("Engine")
                }
                ComboBox {
                    Layout.preferredWidth: 240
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
                Label {
                    text: qsTr("Live latency")
                }
                ComboBox {
                    Layout.preferredWidth: 240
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
                Caption {
                    text: settings.liveTranscriptionNote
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
                RealtimeLanguageRow {
                    controller: settings
                    isSource: true
                }
                RealtimeLanguageRow {
                    controller: settings
                    isSource: false
                }
                RealtimeModelRow {
                    controller: settings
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
            id: displayPage
            contentWidth: availableWidth
            ColumnLayout {
                width: displayPage.availableWidth
                Label {
                    text: qsTr("Startup")
                    font.bold: true
                }
                Switch {
                    text: qsTr("Show Quick Start Guide at startup")
                    checked: settings.showQuickStartOnLaunch
                    onToggled: settings.writeShowQuickStartOnLaunch(checked)
                }
                Caption {
                    text: qsTr("You can always reopen the guide from Parlune’s tray menu.")
                }
                Label {
                    text: qsTr("Caption Appearance")
                    font.bold: true
                }
                RowLayout {
                    id: appearance
                    Label {
                        text: qsTr("Appearance")
                    }
                    Repeater {
                        model: [["system", qsTr("System")], ["light", qsTr("Light")], ["dark", qsTr("Dark")]]
                        // qmllint disable unqualified
                        delegate: Button {
                            required property var modelData
                            text: modelData[1]
                            checkable: true
                            checked: settings.captionAppearanceTag === modelData[0]
                            onClicked: settings.chooseCaptionAppearanceTag(modelData[0])
                        }
                        // qmllint enable unqualified
                    }
                }
                Caption {
                    text: qsTr("Applies to floating captions, the menu, and transcript history. System follows your desktop’s appearance. The sun or moon button switches between light and dark.")
                }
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
                        Layout.preferredWidth: 72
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
                        Layout.preferredWidth: 72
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
                Caption {
                    text: qsTr("Transcripts are saved to:")
                }
                TextEdit {
                    objectName: "transcriptsPath"
                    text: settings.transcriptsPath
                    readOnly: true
                    selectByMouse: true
                    wrapMode: Text.WrapAnywhere
                    color: view.palette.text
                    font.pixelSize: Theme.smallFont
                    Layout.fillWidth: true
                }
                Button {
                    text: qsTr("Open Transcripts Folder")
                    onClicked: settings.openTranscriptsFolder()
                }
                Label {
                    text: qsTr("Meeting Notes")
                    font.bold: true
                }
                Switch {
                    text: qsTr("Generate meeting notes automatically")
                    checked: settings.autoGenerateMeetingNotes
                    onToggled: settings.writeAutoGenerateMeetingNotes(checked)
                }
                Caption {
                    text: qsTr("After Stop Recording, the on-device provider selected in Meeting Notes creates a summary, decisions, agreed tasks, and suggested follow-ups from the finalized transcript.")
                }
                Caption {
                    text: qsTr("With transcript auto-save on, notes are saved with each meeting in History. With it off, transcripts and notes are not saved automatically.")
                }
            }
        }
    }
}
