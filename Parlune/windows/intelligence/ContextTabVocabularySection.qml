import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.style
import Parlune.windows.intelligence
import Parlune.intelligence

// The vocabulary that biases Local Streaming: the switch, the user's phrases, what is used and a
// preview of the phrases of the next recording.
ColumnLayout {
    id: section

    required property RecordingVocabularyController controller
    required property MeetingIntelligenceViewModel model
    property bool previewOpen: false

    spacing: Theme.spacing

    Switch {
        objectName: "vocabularySwitch"
        Layout.fillWidth: true
        text: qsTr("Use context vocabulary for Local Streaming")
        font.bold: true
        checked: section.model !== null && section.model.vocabularyEnabled
        enabled: section.controller.controlsEnabled
        onToggled: section.model.vocabularyEnabled = checked
    }

    Label {
        text: qsTr("Custom vocabulary")
        font.weight: Font.Medium
    }

    FontMetrics {
        id: metrics

        font: vocabularyField.font
    }

    // Grows from three to six lines, then scrolls.
    ScrollView {
        id: fieldScroll

        Layout.fillWidth: true
        Layout.preferredHeight: Math.min(Math.max(vocabularyField.contentHeight, 3 * metrics.lineSpacing), 6 * metrics.lineSpacing) + vocabularyField.topPadding + vocabularyField.bottomPadding

        TextArea {
            id: vocabularyField

            objectName: "vocabularyField"
            placeholderText: qsTr("Names, products or technical terms — one phrase per line or separated by commas")
            wrapMode: TextEdit.Wrap
            text: section.model ? section.model.vocabulary : ""
            enabled: section.controller.controlsEnabled
            Accessible.name: qsTr("Custom vocabulary")
            background: Rectangle {
                radius: Theme.smallRadius
                color: palette.base
                border.color: vocabularyField.activeFocus ? palette.highlight : palette.mid
            }
            onTextChanged: {
                if (section.model && vocabularyField.text !== section.model.vocabulary)
                    section.model.vocabulary = vocabularyField.text;
            }
        }
    }

    Label {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        font.pixelSize: Theme.smallFont
        color: Theme.secondaryText
        text: section.controller.explanation
    }

    Label {
        objectName: "vocabularyStatus"
        Layout.fillWidth: true
        visible: text !== ""
        wrapMode: Text.Wrap
        font.pixelSize: Theme.smallFont
        color: Theme.secondaryText
        text: section.controller.statusLine
    }

    ToolButton {
        objectName: "vocabularyPreview"
        visible: section.controller.showsPreview
        text: (section.previewOpen ? "▾ " : "▸ ") + section.controller.previewTitle
        onClicked: section.previewOpen = !section.previewOpen
    }

    TextEdit {
        objectName: "vocabularyPreviewText"
        Layout.fillWidth: true
        visible: section.controller.showsPreview && section.previewOpen
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.Wrap
        textFormat: TextEdit.PlainText
        color: palette.windowText
        text: section.controller.previewText
    }

    Label {
        objectName: "vocabularyEmpty"
        Layout.fillWidth: true
        visible: section.controller.showsEmptyPreview
        wrapMode: Text.Wrap
        font.pixelSize: Theme.smallFont
        color: Theme.secondaryText
        text: qsTr("Add custom words or enable saved folder context to build a vocabulary.")
    }
}
