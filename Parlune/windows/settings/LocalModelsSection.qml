import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.style
import Parlune.windows.settings
import Parlune.windows.common
import Parlune.captions
import Parlune.session

// The on-device models: speech quality and speaker labels while the local speech models are in
// use, the size of the local translation model while it translates, and the prepare button.
ColumnLayout {
    id: section

    required property SettingsController controller
    required property AppViewModel appViewModel

    spacing: Theme.spacing

    component Caption: Label {
        Layout.fillWidth: true
        wrapMode: Text.WordWrap
        font.pixelSize: Theme.smallFont
        opacity: 0.7
    }

    Label {
        text: qsTr("Local Models")
        font.bold: true
    }

    ColumnLayout {
        visible: section.appViewModel.usesLocalSpeechModels
        Layout.fillWidth: true
        RowLayout {
            spacing: Theme.spacing
            CaptionSymbol {
                name: "waveform"
                color: liveCaptions.color
                size: 13
            }
            Label {
                id: liveCaptions
                text: qsTr("Live captions: Nemotron 3.5 · 0.6B · 8-bit")
            }
        }
        RowLayout {
            enabled: !section.controller.isSettingsLocked
            Label {
                text: qsTr("Speech quality")
            }
            Repeater {
                model: [["fast", qsTr("Fast")], ["moreAccurate", qsTr("More Accurate")]]
                // qmllint disable unqualified
                delegate: ChoiceButton {
                    required property var modelData
                    text: modelData[1]
                    checked: section.controller.qualityTag === modelData[0]
                    onClicked: section.controller.chooseQualityTag(modelData[0])
                }
                // qmllint enable unqualified
            }
        }
        Caption {
            text: section.controller.qualityDescription
        }
        Switch {
            text: qsTr("Show speaker labels")
            enabled: !section.controller.isSettingsLocked
            checked: section.controller.speakerDiarizationEnabled
            onToggled: section.controller.writeSpeakerDiarizationEnabled(checked)
        }
        Caption {
            text: qsTr("Sortformer v2.1 distinguishes up to four voices using anonymous speaker labels.")
        }
    }

    ColumnLayout {
        visible: section.controller.methodTag === "localModel"
        Layout.fillWidth: true
        RowLayout {
            Label {
                text: qsTr("TranslateGemma model")
            }
            ComboBox {
                Accessible.name: qsTr("TranslateGemma model")
                enabled: !section.controller.isSettingsLocked
                textRole: "label"
                valueRole: "tag"
                Layout.preferredWidth: 300
                model: [{
                        "tag": "compact4B",
                        "label": qsTr("TranslateGemma 4B — Compact")
                    }, {
                        "tag": "quality12B",
                        "label": qsTr("TranslateGemma 12B — Higher Quality")
                    }]
                currentIndex: indexOfValue(section.controller.translationModelTag)
                onActivated: {
                    section.controller.chooseTranslationModelTag(currentValue);
                    currentIndex = indexOfValue(section.controller.translationModelTag);
                }
            }
        }
        Caption {
            text: qsTr("4B uses about 2.2 GB of storage. 12B uses about 6.7 GB and needs more memory while running; translations may take longer. Prepare the selected model to download it.")
        }
    }

    RowLayout {
        Button {
            objectName: "prepareModels"
            text: section.controller.prepareModelsTitle
            enabled: !section.controller.isSettingsLocked
            onClicked: section.controller.prepareLocalModels()
            ToolTip.visible: hovered
            ToolTip.text: qsTr("Downloads missing model files, then loads the selected models on this computer. Cached files are reused.")
        }
        Label {
            visible: section.controller.showsModelsReady
            text: "✔ " + qsTr("Ready")
            color: Theme.positiveOn(palette.window)
        }
    }

    // Made afresh each time the section shows (its page or its window): the size is computed for the
    // files on disk at that moment.
    Loader {
        objectName: "localModels.preparationStatus"
        Layout.fillWidth: true
        active: section.visible && section.Window.visibility !== Window.Hidden

        // qmllint disable unqualified
        // (Qt 6.4's linter cannot follow the section's id into the component.)
        sourceComponent: LocalModelPreparationStatusView {
            preparation: section.appViewModel.localModels
        }
        // qmllint enable unqualified
    }

    TextEdit {
        visible: section.controller.modelsError !== ""
        text: section.controller.modelsError
        readOnly: true
        selectByMouse: true
        wrapMode: Text.WordWrap
        color: Theme.negativeOn(palette.window)
        font.pixelSize: Theme.smallFont
        Layout.fillWidth: true
    }
}
