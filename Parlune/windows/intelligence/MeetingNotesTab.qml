import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.style
import Parlune.windows.intelligence

// The Meeting Notes tab: automatic notes, the conversation picker, the notes header and the notes
// of the chosen conversation. Everything shown comes from the controller.
ColumnLayout {
    id: tab

    required property MeetingNotesTabController controller
    readonly property var view: controller.view

    spacing: 0

    ColumnLayout {
        objectName: "automaticNotesSection"
        Layout.fillWidth: true
        Layout.leftMargin: Theme.margin
        Layout.rightMargin: Theme.margin
        Layout.topMargin: Theme.margin
        spacing: Theme.smallSpacing

        CheckBox {
            objectName: "autoGenerateToggle"
            text: qsTr("Generate meeting notes automatically")
            checked: tab.controller.autoGenerate
            onToggled: tab.controller.autoGenerate = checked
        }

        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            font.pixelSize: Theme.smallFont
            color: Theme.secondaryText
            text: qsTr("With transcript auto-save on, notes are saved with each meeting in History. With it off, transcripts and notes are not saved automatically.")
        }

        Label {
            objectName: "waitingLine"
            Layout.fillWidth: true
            visible: text !== ""
            wrapMode: Text.Wrap
            font.pixelSize: Theme.smallFont
            color: Theme.secondaryText
            text: tab.view.waitingLine
        }

        RowLayout {
            Layout.fillWidth: true

            Label {
                text: qsTr("Conversation")
            }

            ComboBox {
                Accessible.name: qsTr("Conversation")
                objectName: "conversationPicker"
                Layout.fillWidth: true
                model: tab.controller.conversations
                textRole: "text"
                currentIndex: tab.controller.conversationIndex
                displayText: currentIndex < 0 ? "" : currentText
                onActivated: index => tab.controller.selectConversation(index)
            }

            ToolButton {
                text: "⟳"
                ToolTip.visible: hovered
                ToolTip.text: qsTr("Refresh saved conversations")
                Accessible.name: qsTr("Refresh saved conversations")
                onClicked: tab.controller.refreshSavedConversations()
            }
        }
    }

    RowLayout {
        objectName: "notesHeader"
        Layout.fillWidth: true
        Layout.margins: Theme.margin

        ColumnLayout {
            Layout.fillWidth: true
            spacing: Theme.smallSpacing

            Label {
                text: qsTr("Summary, Tasks & Follow-ups")
                font.bold: true
            }

            Label {
                objectName: "sourceText"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                font.pixelSize: Theme.smallFont
                color: Theme.secondaryText
                text: tab.view.sourceText
            }
        }

        Button {
            objectName: "generateButton"
            text: tab.view.generateTitle
            enabled: tab.view.generateEnabled
            ToolTip.visible: hovered
            ToolTip.text: qsTr("Generate notes for the selected conversation.")
            onClicked: tab.controller.generate()
        }
    }

    // Placeholders: no notes, or a saved conversation that could not be read.
    ColumnLayout {
        objectName: "placeholder"
        Layout.fillWidth: true
        Layout.fillHeight: true
        visible: tab.view.content !== "notes" && tab.view.content !== "savedNotes"

        Item {
            Layout.fillHeight: true
        }

        Label {
            Layout.alignment: Qt.AlignHCenter
            font.pixelSize: Theme.titleFont
            font.bold: true
            text: tab.view.content === "savedUnavailable" ? qsTr("Conversation Unavailable") : qsTr("Meeting Notes")
        }

        Label {
            objectName: "placeholderText"
            Layout.fillWidth: true
            Layout.leftMargin: Theme.largeMargin
            Layout.rightMargin: Theme.largeMargin
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            color: Theme.secondaryText
            text: tab.view.placeholder
        }

        Item {
            Layout.fillHeight: true
        }
    }

    Label {
        objectName: "notice"
        Layout.fillWidth: true
        Layout.leftMargin: Theme.margin
        Layout.rightMargin: Theme.margin
        visible: tab.view.content === "notes" && text !== ""
        wrapMode: Text.Wrap
        font.pixelSize: Theme.smallFont
        color: tab.view.noticeWarning ? Theme.neutralOn(palette.window) : Theme.secondaryText
        text: tab.view.notice
    }

    ScrollView {
        objectName: "notesScroll"
        Layout.fillWidth: true
        Layout.fillHeight: true
        visible: tab.view.content === "notes" || tab.view.content === "savedNotes"
        contentWidth: availableWidth
        clip: true

        ColumnLayout {
            width: parent.width
            spacing: Theme.largeSpacing

            Label {
                Layout.fillWidth: true
                Layout.topMargin: Theme.margin
                Layout.leftMargin: Theme.margin
                Layout.rightMargin: Theme.margin
                visible: tab.view.content === "notes"
                wrapMode: Text.Wrap
                font.pixelSize: Theme.smallFont
                color: Theme.secondaryText
                text: tab.view.providerLine ?? ""
            }

            MeetingNotesContentView {
                objectName: "notesContent"
                Layout.fillWidth: true
                Layout.leftMargin: Theme.margin
                Layout.rightMargin: Theme.margin
                Layout.topMargin: tab.view.content === "savedNotes" ? Theme.largeSpacing : 0
                markdown: tab.view.markdown ?? ""
                contextFolders: tab.view.contextFolders ?? []
            }

            Label {
                Layout.leftMargin: Theme.margin
                visible: tab.view.content === "notes" && (tab.view.references ?? []).length > 0
                text: qsTr("Context Sources")
                font.bold: true
            }

            // One link per context folder of the notes; choosing one shows that folder.
            Label {
                objectName: "contextSources"
                readonly property var references: tab.view.content === "notes" ? (tab.view.references ?? []) : []

                Layout.fillWidth: true
                Layout.leftMargin: Theme.margin
                visible: references.length > 0
                textFormat: Text.RichText
                lineHeight: 1.4
                text: references.map((r, i) => "<a href=\"" + i + "\">📁 " + String(r.name).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;") + "</a>").join("<br>")
                onLinkActivated: link => tab.controller.revealFolder(references[Number(link)].folderPath)
            }

            Item {
                Layout.preferredHeight: 6
            }
        }
    }

    Rectangle {
        Layout.fillWidth: true
        Layout.preferredHeight: 1
        visible: tab.view.content === "notes" || tab.view.content === "savedNotes"
        color: palette.mid
    }

    RowLayout {
        objectName: "notesFooter"
        Layout.fillWidth: true
        Layout.margins: Theme.margin
        visible: tab.view.content === "notes" || tab.view.content === "savedNotes"

        Label {
            Layout.fillWidth: true
            font.pixelSize: Theme.smallFont
            color: Theme.secondaryText
            text: (tab.view.content === "savedNotes" ? tab.view.savedFooterLine : tab.view.footerLine) ?? ""
        }

        Button {
            objectName: "copyNotesButton"
            text: qsTr("Copy Notes")
            onClicked: tab.view.content === "savedNotes" ? tab.controller.copySavedNotes() : tab.controller.copyNotes()
        }

        Button {
            objectName: "exportButton"
            visible: tab.view.content === "notes"
            text: qsTr("Export with Transcript")
            enabled: tab.view.exportEnabled
            onClicked: tab.controller.exportWithTranscript()
        }

        Button {
            visible: tab.view.content === "savedNotes"
            text: qsTr("Show Saved Transcript")
            onClicked: tab.controller.revealSavedTranscript()
        }
    }

    // Where Export with Transcript put the file, said at once; selectable, so the path can be copied.
    TextEdit {
        objectName: "exportNotice"
        Layout.fillWidth: true
        Layout.leftMargin: Theme.margin
        Layout.rightMargin: Theme.margin
        visible: text.length > 0
        text: tab.controller.exportNotice
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.WrapAtWordBoundaryOrAnywhere
        textFormat: TextEdit.PlainText
        font.pixelSize: Theme.smallFont
        color: tab.palette.text
        selectionColor: tab.palette.highlight
        selectedTextColor: tab.palette.highlightedText
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
