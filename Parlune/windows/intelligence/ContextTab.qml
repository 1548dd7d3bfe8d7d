import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.style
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

    spacing: 0

    RowLayout {
        objectName: "contextHeader"
        Layout.fillWidth: true
        Layout.margins: Theme.margin

        ColumnLayout {
            Layout.fillWidth: true
            spacing: Theme.smallSpacing

            Label {
                text: qsTr("Saved Folder Context")
                font.bold: true
            }

            Label {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                font.pixelSize: Theme.smallFont
                color: Theme.secondaryText
                text: qsTr("Files are summarized in batches on this computer. Refresh updates changed files; paused work can resume.")
            }
        }

        Button {
            objectName: "addFolderButton"
            text: qsTr("+ Add Folder")
            Accessible.name: qsTr("Add Folder")
            enabled: tab.folders.addFolderEnabled
            onClicked: tab.folders.beginAddFolder()
        }
    }

    Connections {
        target: tab.folders

        function onFolderDialogRequested() {
            tab.folders.openFolderDialog(tab.Window.window);
        }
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
            spacing: Theme.largeSpacing

            ContextTabVocabularySection {
                objectName: "vocabularySection"
                Layout.fillWidth: true
                Layout.leftMargin: Theme.margin
                Layout.rightMargin: Theme.margin
                Layout.topMargin: Theme.smallSpacing
                Layout.bottomMargin: Theme.smallSpacing
                controller: tab.vocabulary
                model: tab.model
            }

            Rectangle {
                Layout.fillWidth: true
                Layout.leftMargin: Theme.margin
                Layout.rightMargin: Theme.margin
                Layout.preferredHeight: 1
                color: palette.mid
            }

            ColumnLayout {
                objectName: "noSavedContext"
                Layout.fillWidth: true
                Layout.leftMargin: Theme.margin
                Layout.rightMargin: Theme.margin
                visible: tab.folders.cards.length === 0
                spacing: Theme.spacing

                Label {
                    Layout.alignment: Qt.AlignHCenter
                    font.pixelSize: Theme.titleFont
                    font.bold: true
                    text: qsTr("No Saved Context")
                }

                Label {
                    Layout.fillWidth: true
                    Layout.leftMargin: Theme.largeMargin
                    Layout.rightMargin: Theme.largeMargin
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    color: Theme.secondaryText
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
                    Layout.leftMargin: Theme.margin
                    Layout.rightMargin: Theme.margin
                    card: modelData
                    controller: tab.folders
                }
                // qmllint enable unqualified
            }

            Label {
                Layout.fillWidth: true
                Layout.leftMargin: Theme.margin
                Layout.rightMargin: Theme.margin
                wrapMode: Text.Wrap
                font.pixelSize: Theme.smallFont
                color: Theme.secondaryText
                text: qsTr("Saved context is used for meeting notes. When context vocabulary is enabled, a small selection of names and terms also helps Local Streaming recognize spoken words. Translation uses the resulting captions.")
            }

            ContextTabSearchSection {
                objectName: "searchSection"
                Layout.fillWidth: true
                Layout.leftMargin: Theme.margin
                Layout.rightMargin: Theme.margin
                Layout.bottomMargin: Theme.margin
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
        focus: true // Escape cancels; so does Return, as the summaries cannot come back
        onRejected: tab.folders.cancelForget()
        onAccepted: tab.folders.confirmForget()

        Label {
            width: 360
            wrapMode: Text.Wrap
            text: forgetDialog.pending.message ?? ""
            focus: true
            Keys.onReturnPressed: forgetDialog.reject()
            Keys.onEnterPressed: forgetDialog.reject()
        }

        footer: RowLayout {
            spacing: Theme.spacing

            Item {
                Layout.fillWidth: true
            }

            Button {
                Layout.bottomMargin: Theme.margin
                text: qsTr("Cancel")
                highlighted: true
                onClicked: forgetDialog.reject()
            }

            Button {
                objectName: "confirmForgetButton"
                Layout.rightMargin: Theme.margin
                Layout.bottomMargin: Theme.margin
                text: qsTr("Forget")
                palette.buttonText: Theme.negativeOnButton(forgetDialog.palette)
                onClicked: forgetDialog.accept()
            }
        }
    }
}
