import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.style
import Parlune.windows.intelligence

// Which saved file summaries the context memory offers for a question, or for the latest captions
// while the field is blank.
ColumnLayout {
    id: section

    required property ContextSearchController controller

    spacing: Theme.spacing

    Rectangle {
        Layout.fillWidth: true
        Layout.preferredHeight: 1
        color: palette.mid
    }

    Label {
        text: qsTr("Find Relevant Context")
        font.bold: true
    }

    TextField {
        Accessible.name: qsTr("Search context")
        objectName: "contextSearchField"
        Layout.fillWidth: true
        placeholderText: qsTr("Search context, or leave blank to use recent captions")
        text: section.controller.contextSearch
        onTextEdited: section.controller.contextSearch = text
    }

    Repeater {
        objectName: "contextMatches"
        model: section.controller.matches

        // Each row reaches the section's controller across the delegate boundary.
        // qmllint disable unqualified
        delegate: ColumnLayout {
            id: matchRow

            required property var modelData

            Layout.fillWidth: true
            spacing: Theme.smallSpacing

            Label {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                color: palette.link
                font.underline: matchHover.hovered
                text: matchRow.modelData.label
                Accessible.role: Accessible.Link
                Accessible.name: text
                Accessible.onPressAction: section.controller.revealMatch(matchRow.modelData.id)
                activeFocusOnTab: true
                Keys.onReturnPressed: section.controller.revealMatch(matchRow.modelData.id)
                Keys.onEnterPressed: section.controller.revealMatch(matchRow.modelData.id)
                Keys.onSpacePressed: section.controller.revealMatch(matchRow.modelData.id)

                HoverHandler {
                    id: matchHover

                    cursorShape: Qt.PointingHandCursor
                }

                TapHandler {
                    onTapped: section.controller.revealMatch(matchRow.modelData.id)
                }
            }

            TextEdit {
                Layout.fillWidth: true
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                textFormat: TextEdit.PlainText
                color: palette.windowText
                text: matchRow.modelData.summary
            }

            Label {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                font.pixelSize: Theme.smallFont
                color: Theme.secondaryText
                text: matchRow.modelData.savedLine
            }
        }
        // qmllint enable unqualified
    }

    Label {
        objectName: "contextMatchesEmpty"
        Layout.fillWidth: true
        visible: section.controller.matches.length === 0
        wrapMode: Text.Wrap
        color: Theme.secondaryText
        text: section.controller.emptyLine
    }

    Label {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        font.pixelSize: Theme.smallFont
        color: Theme.secondaryText
        text: qsTr("Matches use saved file summaries and names. Select a source to check the current file.")
    }
}
