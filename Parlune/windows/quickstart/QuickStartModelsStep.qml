import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.style
import Parlune.windows.quickstart
import Parlune.windows.common
import Parlune.session

// The guide's first card: the two engines that run on this computer, the saved cloud route when
// one is in effect, the on-device model or the local downloads, and the preparation button.
ColumnLayout {
    id: modelsStep

    required property QuickStartPresenter guide
    required property AppViewModel appViewModel

    spacing: Theme.largeSpacing

    ColumnLayout {
        Layout.fillWidth: true
        spacing: Theme.spacing

        Label {
            Layout.fillWidth: true
            text: qsTr("Choose how Parlune transcribes speech. Both options process audio on this computer.")
            wrapMode: Text.Wrap
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: Theme.largeSpacing

            Repeater {
                model: modelsStep.guide.engineOptions

                AbstractButton {
                    id: option

                    required property var modelData
                    // qmllint disable unqualified
                    // (Qt 6.4's linter cannot follow the step's id into the delegate.)
                    readonly property QuickStartPresenter guide: modelsStep.guide

                    // qmllint enable unqualified
                    objectName: option.modelData.accessibleId
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    Layout.alignment: Qt.AlignTop
                    enabled: option.modelData.enabled
                    padding: 10
                    Accessible.name: option.modelData.name
                    Accessible.description: option.modelData.accessibleHint + " " + option.modelData.accessibleValue
                    onClicked: option.guide.selectEngine(option.modelData.engine)

                    background: Rectangle {
                        implicitHeight: 94
                        radius: Theme.radius
                        // The choice stays visible while the options wait.
                        readonly property color accent: option.palette.active.highlight
                        color: option.modelData.selected ? Theme.tint(accent, 0.08) : "transparent"
                        border.width: Theme.lineWidth
                        border.color: option.modelData.selected ? accent : Theme.tint(option.palette.active.text, 0.3)
                    }

                    contentItem: ColumnLayout {
                        spacing: Theme.spacing

                        RowLayout {
                            spacing: Theme.spacing
                            Label {
                                text: option.modelData.selected ? "\u25C9" : "\u25CB"
                                color: option.modelData.selected ? option.palette.active.highlight : Theme.secondaryText
                                font.family: "DejaVu Sans"
                                font.pixelSize: Theme.titleFont
                                Accessible.ignored: true
                            }
                            Label {
                                text: option.modelData.name
                                font.bold: true
                            }
                        }
                        Label {
                            Layout.fillWidth: true
                            text: option.modelData.requirement
                            font.pixelSize: Theme.bodyFont
                            font.weight: Font.Medium
                            wrapMode: Text.Wrap
                        }
                        Label {
                            Layout.fillWidth: true
                            text: option.modelData.description
                            font.pixelSize: Theme.bodyFont
                            opacity: 0.7
                            wrapMode: Text.Wrap
                        }
                        Item {
                            Layout.fillHeight: true
                        }
                    }
                }
            }
        }

        Label {
            Layout.fillWidth: true
            text: qsTr("Choosing an engine does not download anything. Prepare when you’re ready.")
            font.pixelSize: Theme.bodyFont
            opacity: 0.7
            wrapMode: Text.Wrap
        }
    }

    ColumnLayout {
        objectName: "quick-start.route"
        Layout.fillWidth: true
        visible: modelsStep.guide.usesOpenAIRoute
        spacing: Theme.spacing

        Label {
            Layout.fillWidth: true
            font.family: "DejaVu Sans"
            text: "\u2601 " + qsTr("Selected route: ") + modelsStep.guide.selectedRouteName
            font.weight: Font.Medium
            wrapMode: Text.Wrap
        }
        Label {
            Layout.fillWidth: true
            text: qsTr("Your saved OpenAI route is unchanged. It sends audio to OpenAI and may incur separate charges. Configure your API key before continuing, or choose an on-device engine above.")
            font.pixelSize: Theme.bodyFont
            opacity: 0.7
            wrapMode: Text.Wrap
        }
    }

    OnDeviceSpeechSetupView {
        Layout.fillWidth: true
        visible: modelsStep.guide.usesOnDeviceSpeech
        appViewModel: modelsStep.appViewModel
        showsPrepareButton: false
        compact: true
    }

    ColumnLayout {
        id: localModels
        objectName: "quick-start.localModels"
        Layout.fillWidth: true
        visible: modelsStep.guide.needsLocalModels
        spacing: Theme.spacing

        TranslationLanguagePicker {
            objectName: "quick-start.sourceLanguage"
            Layout.fillWidth: true
            visible: modelsStep.guide.showsLanguagePicker
            appViewModel: modelsStep.appViewModel
            direction: TranslationLanguagePicker.Source
            title: qsTr("Spoken language")
        }
        Label {
            Layout.fillWidth: true
            text: modelsStep.guide.showsLanguagePicker ? qsTr("Optional translation and speaker models need additional space.") : qsTr("Your selected TranslateGemma text translator needs its own model download. On-device speech and text translation are prepared separately.")
            font.pixelSize: Theme.bodyFont
            opacity: modelsStep.guide.showsLanguagePicker ? 0.7 : 1
            wrapMode: Text.Wrap
        }
        // Made afresh each time the local models or the guide show: the size is computed for the files
        // on disk at that moment.
        Loader {
            objectName: "quick-start.preparationStatus"
            Layout.fillWidth: true
            active: localModels.visible && localModels.Window.visibility !== Window.Hidden

            // qmllint disable unqualified
            // (Qt 6.4's linter cannot follow the step's id into the component.)
            sourceComponent: LocalModelPreparationStatusView {
                preparation: modelsStep.appViewModel.localModels
            }
            // qmllint enable unqualified
        }
        TextEdit {
            objectName: "quick-start.error"
            Layout.fillWidth: true
            visible: modelsStep.guide.preparationError.length > 0
            font.family: "DejaVu Sans"
            text: "\u26A0 " + modelsStep.guide.preparationError
            readOnly: true
            selectByMouse: true
            wrapMode: Text.Wrap
            color: Theme.negativeOn(palette.base)
            font.pixelSize: Theme.bodyFont
        }
    }

    Button {
        objectName: "quick-start.prepare"
        visible: modelsStep.guide.showsPrepareButton
        highlighted: true
        opacity: enabled ? 1 : Theme.disabledOpacity // a disabled highlighted button must not look enabled
        text: modelsStep.guide.prepareTitle
        enabled: modelsStep.guide.prepareEnabled
        onClicked: modelsStep.guide.prepareSelectedModels()
    }
    Button {
        objectName: "quick-start.openAISettings"
        visible: !modelsStep.guide.showsPrepareButton
        text: qsTr("OpenAI Settings")
        onClicked: modelsStep.guide.openSettingsTab("openAI")
    }
    Button {
        objectName: "quick-start.changeEngine"
        text: qsTr("Change Engine or Features")
        enabled: !modelsStep.guide.isBusy
        onClicked: modelsStep.guide.openSettingsTab("audio")
    }
    Label {
        Layout.fillWidth: true
        text: qsTr("Cached files are reused after reopening.")
        font.pixelSize: Theme.bodyFont
        opacity: 0.7
        wrapMode: Text.Wrap
    }
}
