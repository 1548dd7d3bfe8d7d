import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts
import Parlune.windows.intelligence
import Parlune.intelligence

// The Context tab: the saved folders with their coverage, the recording vocabulary above them and
// the context search below. Everything shown comes from the controllers.
ColumnLayout {
    id: tab

    required property MeetingIntelligenceViewModel model
    required property ContextFoldersController folders
    required property ContextSearchController search
    required property RecordingVocabularyController vocabulary
    readonly property color secondary: Qt.darker(palette.windowText, 0.6)

    spacing: 0

    RowLayout {
        objectName: "contextHeader"
        Layout.fillWidth: true
        Layout.margins: 12

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 3

            Label {
                text: qsTr("Saved Folder Context")
                font.bold: true
            }

            Label {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                font.pixelSize: 11
                color: tab.secondary
                text: qsTr("Files are summarized in batches on this computer. Refresh updates changed files; paused work can resume.")
            }
        }

        Button {
            objectName: "addFolderButton"
            text: qsTr("＋ Add Folder")
            Accessible.name: qsTr("Add Folder")
            enabled: tab.folders.addFolderEnabled
            onClicked: folderDialog.open()
        }
    }

    FolderDialog {
        id: folderDialog

        objectName: "folderDialog"
        title: tab.folders.folderDialogTitle
        acceptLabel: tab.folders.folderDialogAcceptLabel
        currentFolder: tab.folders.folderDialogStart
        onAccepted: tab.folders.addFolder(folderDialog.selectedFolder)
    }

    ScrollView {
        id: scroll

        objectName: "contextScroll"
        Layout.fillWidth: true
        Layout.fillHeight: true
        contentWidth: availableWidth
        ScrollBar.vertical.policy: ScrollBar.AlwaysOn
        clip: true

        ColumnLayout {
            width: scroll.availableWidth
            spacing: 14

            ContextTabVocabularySection {
                objectName: "vocabularySection"
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Layout.topMargin: 4
                Layout.bottomMargin: 4
                controller: tab.vocabulary
                model: tab.model
            }

            Rectangle {
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Layout.preferredHeight: 1
                color: palette.mid
            }

            ColumnLayout {
                objectName: "noSavedContext"
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                visible: tab.folders.cards.length === 0
                spacing: 6

                Label {
                    Layout.alignment: Qt.AlignHCenter
                    font.pixelSize: 17
                    font.bold: true
                    text: qsTr("No Saved Context")
                }

                Label {
                    Layout.fillWidth: true
                    Layout.leftMargin: 40
                    Layout.rightMargin: 40
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    color: tab.secondary
                    text: qsTr("Choose a repository or a folder of text documents. Parlune saves a compact summary and links to its sources.")
                }
            }

            Repeater {
                objectName: "memoryCards"
                model: tab.folders.cards

                // The card takes the tab's controller across the delegate boundary.
                // qmllint disable unqualified
                delegate: ContextTabMemoryCard {
                    required property var modelData

                    Layout.fillWidth: true
                    Layout.leftMargin: 12
                    Layout.rightMargin: 12
                    card: modelData
                    controller: tab.folders
                }
                // qmllint enable unqualified
            }

            Label {
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                wrapMode: Text.Wrap
                font.pixelSize: 11
                color: tab.secondary
                text: qsTr("Saved context is used for meeting notes. When context vocabulary is enabled, a small selection of names and terms also helps Local Streaming recognize spoken words. Translation uses the resulting captions.")
            }

            ContextTabSearchSection {
                objectName: "searchSection"
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Layout.bottomMargin: 12
                visible: tab.folders.showsSearch
                controller: tab.search
            }
        }
    }

    // Forgetting deletes a folder's saved summaries, so it is confirmed first.
    Dialog {
        id: forgetDialog

        readonly property var pending: tab.folders.pendingForget

        objectName: "forgetDialog"
        anchors.centerIn: Overlay.overlay
        modal: true
        visible: forgetDialog.pending.id !== undefined
        title: forgetDialog.pending.title ?? ""
        closePolicy: Popup.CloseOnEscape
        onRejected: tab.folders.cancelForget()
        onAccepted: tab.folders.confirmForget()

        Label {
            width: 360
            wrapMode: Text.Wrap
            text: forgetDialog.pending.message ?? ""
        }

        footer: RowLayout {
            spacing: 8

            Item {
                Layout.fillWidth: true
            }

            Button {
                Layout.bottomMargin: 12
                text: qsTr("Cancel")
                onClicked: forgetDialog.reject()
            }

            Button {
                objectName: "confirmForgetButton"
                Layout.rightMargin: 12
                Layout.bottomMargin: 12
                text: qsTr("Forget")
                palette.buttonText: "red"
                onClicked: forgetDialog.accept()
            }
        }
    }
}
