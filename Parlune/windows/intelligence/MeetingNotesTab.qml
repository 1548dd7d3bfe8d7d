import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.windows.intelligence

// The Meeting Notes tab: automatic notes, the conversation picker, the notes header and the notes
// of the chosen conversation. Everything shown comes from the controller.
ColumnLayout {
    id: tab

    required property MeetingNotesTabController controller
    readonly property var view: controller.view
    readonly property color secondary: Qt.darker(palette.windowText, 0.6)

    spacing: 0

    ColumnLayout {
        objectName: "automaticNotesSection"
        Layout.fillWidth: true
        Layout.leftMargin: 12
        Layout.rightMargin: 12
        Layout.topMargin: 12
        spacing: 5

        CheckBox {
            objectName: "autoGenerateToggle"
            text: qsTr("Generate meeting notes automatically")
            checked: tab.controller.autoGenerate
            onToggled: tab.controller.autoGenerate = checked
        }

        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            font.pixelSize: 11
            color: tab.secondary
            text: qsTr("With transcript auto-save on, notes are saved with each meeting in History. With it off, transcripts and notes are not saved automatically.")
        }

        Label {
            objectName: "waitingLine"
            Layout.fillWidth: true
            visible: text !== ""
            wrapMode: Text.Wrap
            font.pixelSize: 11
            color: tab.secondary
            text: tab.view.waitingLine
        }

        RowLayout {
            Layout.fillWidth: true

            Label {
                text: qsTr("Conversation")
            }

            ComboBox {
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
        Layout.margins: 12

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 3

            Label {
                text: qsTr("Summary, Tasks & Follow-ups")
                font.bold: true
            }

            Label {
                objectName: "sourceText"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                font.pixelSize: 11
                color: tab.secondary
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
            font.pixelSize: 17
            font.bold: true
            text: tab.view.content === "savedUnavailable" ? qsTr("Conversation Unavailable") : qsTr("Meeting Notes")
        }

        Label {
            objectName: "placeholderText"
            Layout.fillWidth: true
            Layout.leftMargin: 40
            Layout.rightMargin: 40
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            color: tab.secondary
            text: tab.view.placeholder
        }

        Item {
            Layout.fillHeight: true
        }
    }

    Label {
        objectName: "notice"
        Layout.fillWidth: true
        Layout.leftMargin: 12
        Layout.rightMargin: 12
        visible: tab.view.content === "notes" && text !== ""
        wrapMode: Text.Wrap
        font.pixelSize: 11
        color: tab.view.noticeWarning ? "orange" : tab.secondary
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
            spacing: 12

            Label {
                Layout.fillWidth: true
                Layout.topMargin: 12
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                visible: tab.view.content === "notes"
                wrapMode: Text.Wrap
                font.pixelSize: 11
                color: tab.secondary
                text: tab.view.providerLine ?? ""
            }

            MeetingNotesContentView {
                objectName: "notesContent"
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Layout.topMargin: tab.view.content === "savedNotes" ? 12 : 0
                markdown: tab.view.markdown ?? ""
                contextFolders: tab.view.contextFolders ?? []
            }

            Label {
                Layout.leftMargin: 12
                visible: tab.view.content === "notes" && (tab.view.references ?? []).length > 0
                text: qsTr("Context Sources")
                font.bold: true
            }

            // One link per context folder of the notes; choosing one shows that folder.
            Label {
                objectName: "contextSources"
                readonly property var references: tab.view.content === "notes" ? (tab.view.references ?? []) : []

                Layout.fillWidth: true
                Layout.leftMargin: 12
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
        Layout.margins: 12
        visible: tab.view.content === "notes" || tab.view.content === "savedNotes"

        Label {
            Layout.fillWidth: true
            font.pixelSize: 11
            color: tab.secondary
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
}
