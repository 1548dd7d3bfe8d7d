import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.style
import Parlune.windows.settings
import Parlune.windows.common
import Parlune.session

// The settings window's Model page: the local models, languages, speakers and translation.
ScrollView {
    id: page
    required property AppViewModel appViewModel
    required property Navigator navigator
    required property SettingsController settings
    contentWidth: availableWidth
    readonly property bool showsTranslation: page.navigator.settingsTab === "model/translation"
    onShowsTranslationChanged: translationScroll.begin()
    Component.onCompleted: translationScroll.begin()
    // Once asked for, the translation section is kept at the top while the page is still being laid
    // out (sections above it fill in as their state loads), until the person scrolls themselves.
    property bool keepsTranslationInView: false
    property bool scrollingToTranslation: false
    function scrollToTranslation() {
        const top = translationHeading.mapToItem(pageColumn, 0, 0).y;
        const target = Math.max(0, Math.min(top, page.contentHeight - page.availableHeight));
        page.scrollingToTranslation = true;
        page.contentItem.contentY = target;
        page.scrollingToTranslation = false;
    }
    Connections {
        target: page.contentItem
        function onContentYChanged() {
            if (!page.scrollingToTranslation)
                page.keepsTranslationInView = false;
        }
    }
    Connections {
        target: translationHeading
        enabled: page.keepsTranslationInView
        function onYChanged() {
            page.scrollToTranslation();
        }
    }
    Connections {
        target: page
        enabled: page.keepsTranslationInView
        function onContentHeightChanged() {
            page.scrollToTranslation();
        }
        function onAvailableHeightChanged() {
            page.scrollToTranslation();
        }
    }
    // The request waits until the page has a layout; it then ends, and the tab reads as the page alone.
    Timer {
        id: translationScroll
        property int tries: 0
        function begin() {
            tries = 0;
            restart();
        }
        interval: 16
        onTriggered: {
            if (!page.showsTranslation)
                return;
            const top = translationHeading.mapToItem(pageColumn, 0, 0).y;
            if (top <= 0 && ++tries < 60) {
                restart(); // not laid out yet
                return;
            }
            page.scrollToTranslation();
            page.keepsTranslationInView = true;
            page.navigator.settingsTab = "model";
        }
    }
    ColumnLayout {
        id: pageColumn
        width: page.availableWidth
        Label {
            visible: page.appViewModel.usesOnDeviceSpeech
            text: qsTr("On-device Speech")
            font.bold: true
        }
        OnDeviceSpeechSetupView {
            visible: page.appViewModel.usesOnDeviceSpeech
            appViewModel: page.appViewModel
            showsPrepareButton: true
            compact: false
            Layout.fillWidth: true
        }
        LocalModelsSection {
            visible: page.settings.showsLocalModelsSection
            controller: page.settings
            appViewModel: page.appViewModel
            Layout.fillWidth: true
        }
        ModelStorageSettingsView {
            appViewModel: page.appViewModel
            navigator: page.navigator
            Layout.fillWidth: true
        }
        Label {
            visible: !page.appViewModel.usesOnDeviceSpeech
            text: qsTr("Caption Phrases")
            font.bold: true
        }
        RowLayout {
            visible: !page.appViewModel.usesOnDeviceSpeech
            enabled: !page.settings.isSettingsLocked
            Label {
                text: qsTr("Max phrase")
                Layout.preferredWidth: 72
            }
            Slider {
                Accessible.name: qsTr("Max phrase")
                Layout.fillWidth: true
                from: 8
                to: 25
                stepSize: 1
                value: page.settings.correctionWindowSeconds
                onMoved: page.settings.writeCorrectionWindowSeconds(value)
            }
            Label {
                text: page.settings.correctionWindowLabel
                Layout.preferredWidth: 44
                horizontalAlignment: Text.AlignRight
            }
        }
        SettingsCaption {
            visible: !page.appViewModel.usesOnDeviceSpeech
            text: qsTr("Pauses finish phrases sooner. Spoken text and its translation stay together.")
        }
        Label {
            id: translationHeading
            objectName: "model.translationHeading"
            text: qsTr("Realtime Translation")
            font.bold: true
        }
        ModePicker {
            controller: page.settings
        }
        // Translate mode: the language pair beside the method.
        TranslationLanguagePicker {
            visible: page.settings.modeTag === "realtimeTranslation"
            Layout.fillWidth: true
            appViewModel: page.appViewModel
            direction: TranslationLanguagePicker.Source
            title: qsTr("From")
            titleWidth: 72
        }
        TranslationLanguagePicker {
            visible: page.settings.modeTag === "realtimeTranslation"
            Layout.fillWidth: true
            appViewModel: page.appViewModel
            direction: TranslationLanguagePicker.Target
            title: qsTr("To")
            titleWidth: 72
        }
        SettingsCaption {
            visible: page.settings.modeTag === "realtimeTranslation"
            text: page.settings.realtimeTranslationSummary
        }
        SettingsCaption {
            visible: page.settings.modeTag !== "realtimeTranslation"
            text: qsTr("Enable Translate mode for low-latency translated subtitles.")
        }
        // Outside Translate mode: the spoken language, then how captions are translated.
        Label {
            visible: page.settings.modeTag !== "realtimeTranslation"
            text: qsTr("Source Language")
            font.bold: true
        }
        TranslationLanguagePicker {
            visible: page.settings.modeTag !== "realtimeTranslation"
            Layout.fillWidth: true
            appViewModel: page.appViewModel
            direction: TranslationLanguagePicker.Source
            title: qsTr("Source Language")
            titleWidth: 110
        }
        Label {
            visible: page.settings.modeTag !== "realtimeTranslation"
            text: qsTr("Translation")
            font.bold: true
        }
        TranslationMethodPicker {
            Layout.fillWidth: true
            appViewModel: page.appViewModel
        }
        SettingsCaption {
            text: page.settings.methodDescription
        }
        TranslationLanguagePicker {
            visible: page.settings.modeTag !== "realtimeTranslation" && (page.settings.methodTag === "appleTranslation" || page.settings.methodTag === "localModel")
            Layout.fillWidth: true
            appViewModel: page.appViewModel
            direction: TranslationLanguagePicker.Target
            title: qsTr("Target Language")
            titleWidth: 110
        }
        OnDeviceTranslationSetupControls {
            visible: page.settings.methodTag === "appleTranslation"
            Layout.fillWidth: true
            appViewModel: page.appViewModel
        }
        ColumnLayout {
            objectName: "model.openAIRealtime"
            visible: page.settings.methodTag === "openAIRealtime" && page.settings.modeTag === "realtimeTranslation"
            spacing: Theme.largeSpacing
            Layout.fillWidth: true
            KeyField {
                objectName: "model.key"
                controller: page.settings
                placeholderText: qsTr("OpenAI API key")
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
                text: qsTr("Text captions only. Returned audio deltas are ignored.")
            }
        }
    }
}
