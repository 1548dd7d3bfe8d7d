import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.style
import Parlune.windows.settings
import Parlune.windows.common
import Parlune.session

// The settings window's Display page: the caption panel's appearance.
ScrollView {
    id: page
    required property AppViewModel appViewModel
    required property Navigator navigator
    required property SettingsController settings
    contentWidth: availableWidth
    ColumnLayout {
        width: page.availableWidth
        Label {
            text: qsTr("Startup")
            font.bold: true
        }
        Switch {
            text: qsTr("Show Quick Start Guide at startup")
            checked: page.settings.showQuickStartOnLaunch
            onToggled: page.settings.writeShowQuickStartOnLaunch(checked)
        }
        SettingsCaption {
            text: qsTr("You can always reopen the guide from the Parlune window → Quick Start Guide.")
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
                delegate: ChoiceButton {
                    required property var modelData
                    text: modelData[1]
                    checked: page.settings.captionAppearanceTag === modelData[0]
                    onClicked: page.settings.chooseCaptionAppearanceTag(modelData[0])
                }
                // qmllint enable unqualified
            }
        }
        SettingsCaption {
            text: qsTr("Applies to floating captions, the menu, and transcript history. System follows your desktop’s appearance. The sun or moon button switches between light and dark.")
        }
        Label {
            text: qsTr("Subtitle Overlay")
            font.bold: true
        }
        Switch {
            text: qsTr("Show floating subtitles")
            checked: page.settings.showOverlay
            onToggled: page.settings.writeShowOverlay(checked)
        }
        RowLayout {
            Label {
                text: qsTr("Opacity")
                Layout.preferredWidth: 72
            }
            Slider {
                Accessible.name: qsTr("Opacity")
                Layout.fillWidth: true
                from: 0.3
                to: 1.0
                stepSize: 0.05
                value: page.settings.overlayOpacity
                onMoved: page.settings.writeOverlayOpacity(value)
            }
            Label {
                text: page.settings.overlayOpacityLabel
                Layout.preferredWidth: 40
            }
        }
        RowLayout {
            Label {
                text: qsTr("Font Size")
                Layout.preferredWidth: 72
            }
            Slider {
                Accessible.name: qsTr("Font Size")
                Layout.fillWidth: true
                from: 14
                to: 32
                stepSize: 1
                value: page.settings.overlayFontSize
                onMoved: page.settings.writeOverlayFontSize(value)
            }
            Label {
                text: page.settings.overlayFontSizeLabel
                Layout.preferredWidth: 40
            }
        }
        Label {
            text: qsTr("Auto-save")
            font.bold: true
        }
        Switch {
            text: qsTr("Auto-save transcripts on stop")
            checked: page.settings.autoSaveTranscripts
            onToggled: page.settings.writeAutoSaveTranscripts(checked)
        }
        SettingsCaption {
            text: qsTr("Transcripts are saved to:")
        }
        TextEdit {
            objectName: "transcriptsPath"
            text: page.settings.transcriptsPath
            readOnly: true
            selectByMouse: true
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            color: page.palette.text
            font.pixelSize: Theme.smallFont
            Layout.fillWidth: true
        }
        Button {
            text: qsTr("Open Transcripts Folder")
            onClicked: page.settings.openTranscriptsFolder()
        }
        Label {
            text: qsTr("Meeting Notes")
            font.bold: true
        }
        Switch {
            text: qsTr("Generate meeting notes automatically")
            checked: page.settings.autoGenerateMeetingNotes
            onToggled: page.settings.writeAutoGenerateMeetingNotes(checked)
        }
        SettingsCaption {
            text: qsTr("After Stop Recording, the on-device provider selected in Meeting Notes creates a summary, decisions, agreed tasks, and suggested follow-ups from the finalized transcript.")
        }
        SettingsCaption {
            text: qsTr("With transcript auto-save on, notes are saved with each meeting in History. With it off, transcripts and notes are not saved automatically.")
        }
    }
}
