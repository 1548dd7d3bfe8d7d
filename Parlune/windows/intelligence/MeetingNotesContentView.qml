import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.intelligence
import Parlune.windows.common

// Notes text line by line: headings plain in the headline style, other lines with inline styling
// only. A link is opened only after the user has seen its target, and only a web page or a file
// inside one of the context folders.
ColumnLayout {
    id: content

    required property string markdown
    property var contextFolders: []
    signal linkRefused(string target)

    spacing: Theme.spacing

    Repeater {
        model: NotesMarkdown.lines(content.markdown)

        // Read-only text controls, so that the notes can be selected and copied line by line.
        delegate: TextEdit {
            required property var modelData
            required property int index

            objectName: "notesLine"
            Layout.fillWidth: true
            Layout.topMargin: modelData.heading && index > 0 ? 7 : 0
            text: modelData.text
            textFormat: modelData.heading ? TextEdit.PlainText : TextEdit.RichText
            wrapMode: TextEdit.Wrap
            readOnly: true
            selectByMouse: true
            // The view's palette across the delegate boundary, which Qt 6.4's linter cannot follow.
            // qmllint disable unqualified
            color: content.palette.text
            selectionColor: content.palette.highlight
            selectedTextColor: content.palette.highlightedText
            // qmllint enable unqualified
            font.bold: modelData.heading
            font.pixelSize: modelData.heading ? 15 : 13
            onLinkActivated: link => {
                linkPrompt.target = link;
                linkPrompt.open();
            }

            HoverHandler {
                enabled: parent.hoveredLink !== ""
                cursorShape: Qt.PointingHandCursor
            }
        }
    }

    Dialog {
        id: linkPrompt

        property string target: ""
        readonly property bool allowed: NotesMarkdown.linkMayOpen(target, content.contextFolders)

        title: allowed ? qsTr("Open this link?") : qsTr("This link cannot be opened")
        modal: true
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: 480
        standardButtons: allowed ? Dialog.Open | Dialog.Cancel : Dialog.Close
        onAccepted: Qt.openUrlExternally(target)

        contentItem: Label {
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            textFormat: Text.PlainText
            text: linkPrompt.allowed ? linkPrompt.target : qsTr("Links in notes open only for web pages and files inside a context folder:\n") + linkPrompt.target
        }
    }
}
