import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.style
import Parlune.intelligence

// Notes text as one selectable text, one paragraph a line: headings plain in the headline style,
// other lines with inline styling only. A link is opened only after the user has seen its target,
// and only a web page or a file inside one of the context folders.
ColumnLayout {
    id: content

    required property string markdown
    property var contextFolders: []
    signal linkRefused(string target)

    spacing: Theme.spacing

    // One read-only text control, so that the notes can be selected and copied across paragraphs.
    TextEdit {
        id: notesText

        objectName: "notesText"
        Layout.fillWidth: true
        text: NotesMarkdown.document(content.markdown)
        textFormat: TextEdit.RichText
        wrapMode: TextEdit.Wrap
        readOnly: true
        selectByMouse: true
        selectByKeyboard: true
        activeFocusOnTab: true
        color: content.palette.text
        selectionColor: content.palette.highlight
        selectedTextColor: content.palette.highlightedText
        Accessible.role: Accessible.StaticText
        Accessible.name: qsTr("Meeting notes")
        onLinkActivated: link => {
            linkPrompt.target = link;
            linkPrompt.open();
        }

        HoverHandler {
            enabled: notesText.hoveredLink !== ""
            cursorShape: Qt.PointingHandCursor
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
        focus: true // Escape cancels, Return opens (or closes what cannot open)
        onAccepted: Qt.openUrlExternally(target)

        contentItem: Label {
            focus: true
            Keys.onReturnPressed: linkPrompt.allowed ? linkPrompt.accept() : linkPrompt.reject()
            Keys.onEnterPressed: linkPrompt.allowed ? linkPrompt.accept() : linkPrompt.reject()
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            textFormat: Text.PlainText
            text: linkPrompt.allowed ? linkPrompt.target : qsTr("Links in notes open only for web pages and files inside a context folder:\n") + linkPrompt.target
        }
    }
}
