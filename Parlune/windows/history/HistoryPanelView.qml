import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.style
import Parlune.windows.history
import Parlune.windows.common
import Parlune.captions
import Parlune.session

// The transcript history: the session's captions with search, copy and export, and the saved
// transcripts with their actions. Every rule and text comes from HistoryPresenter.
ColumnLayout {
    id: view

    required property AppViewModel appViewModel
    required property Navigator navigator

    readonly property HistoryPresenter presenter: history

    signal done

    spacing: 0

    HistoryPresenter {
        id: history
        appViewModel: view.appViewModel
        meetingIntelligence: view.navigator.meetingIntelligence
        surroundingDark: DesktopScheme.dark
        onOpenMeetingNotesRequested: view.navigator.openConversationIntelligence("notes")
        onSavedChanged: view.syncDeletePrompt()
    }

    // Return on a row: the transcript opens with the keyboard on its Back button.
    function openFromKeyboard() {
        if (savedList.currentIndex < 0)
            return;
        history.open(savedList.currentIndex);
        backButton.forceActiveFocus(Qt.TabFocusReason);
    }

    function syncDeletePrompt() {
        if (history.deletePrompt.length > 0) {
            deleteDialog.open();
            // Return moves the file to the trash; removing it for good is never the default.
            deleteDialog.standardButton(Dialog.Ok).highlighted = !deleteDialog.permanent;
            deleteDialog.standardButton(Dialog.Cancel).highlighted = deleteDialog.permanent;
        } else
            deleteDialog.close();
    }

    RowLayout {
        Layout.fillWidth: true
        Layout.margins: Theme.largeMargin

        Label {
            text: qsTr("Transcript History")
            font.pixelSize: Theme.titleFont
            font.bold: true
        }

        Item {
            Layout.fillWidth: true
        }

        Button {
            text: qsTr("Done")
            onClicked: view.done()
        }
    }

    TabBar {
        objectName: "historyTabs"
        Layout.fillWidth: true
        Layout.leftMargin: Theme.largeMargin
        Layout.rightMargin: Theme.largeMargin
        Layout.bottomMargin: Theme.spacing
        currentIndex: history.selectedTab

        ChoiceTabButton {
            text: history.tabNames[0]
            onClicked: history.selectedTab = 0
        }

        ChoiceTabButton {
            text: history.tabNames[1]
            onClicked: history.selectedTab = 1
        }
    }

    Divider {
        Layout.fillWidth: true
    }

    // The tabs' pages are laid out at the full size whether shown or not (a StackLayout sizes only
    // its current page, so a page shown first at opening drew its list empty).
    Item {
        Layout.fillWidth: true
        Layout.fillHeight: true

        // Current tab.
        ColumnLayout {
            anchors.fill: parent
            visible: history.selectedTab === 0
            spacing: 0

            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: Theme.largeMargin
                Layout.rightMargin: Theme.largeMargin
                Layout.topMargin: Theme.spacing
                Layout.bottomMargin: Theme.spacing

                TextField {
                    Accessible.name: qsTr("Search transcript")
                    objectName: "historySearch"
                    Layout.fillWidth: true
                    placeholderText: qsTr("Search transcript...")
                    text: history.searchText
                    onTextEdited: history.searchText = text
                }

                Label {
                    text: history.segmentCountText
                    font.pixelSize: Theme.bodyFont
                    opacity: 0.7
                }
            }

            ListView {
                id: currentList
                Layout.fillWidth: true
                Layout.fillHeight: true
                objectName: "currentList"
                visible: history.currentRows.count > 0
                clip: true
                spacing: Theme.largeSpacing
                leftMargin: Theme.largeMargin
                rightMargin: Theme.largeMargin
                model: history.currentRows
                ScrollBar.vertical: ScrollBar {
                }

                // The rows read the presenter across the delegate boundary.
                // qmllint disable unqualified
                delegate: TranscriptionRowView {
                    id: row
                    objectName: "currentRow"

                    width: currentList.width - currentList.leftMargin - currentList.rightMargin
                    translationEnabled: visibility.showsTranslation
                    reserveSpeakerSpace: history.speakerSpaceReserved
                    dark: history.dark

                    CaptionTranslationVisibility {
                        id: visibility
                        item: row.item
                        settings: history.settings
                        translationChoices: [view.appViewModel.translationMethod, view.appViewModel.sourceLanguage, view.appViewModel.targetLanguage]
                    }
                }
                // qmllint enable unqualified
            }

            EmptyState {
                Layout.fillWidth: true
                Layout.fillHeight: true
                visible: history.currentRows.count === 0
                title: history.emptyTitle
                symbol: history.searchText.length > 0 ? "\u2315" : "\u223F"
                description: history.emptyDescription
            }

            Divider {
                Layout.fillWidth: true
            }

            RowLayout {
                Layout.fillWidth: true
                Layout.margins: Theme.largeMargin

                Button {
                    text: qsTr("Copy All")
                    enabled: history.hasTranscript
                    onClicked: history.copyAll()
                }

                Button {
                    text: qsTr("Export Markdown")
                    enabled: history.canExport
                    onClicked: history.exportMarkdown()
                }

                Item {
                    Layout.fillWidth: true
                }
            }
        }

        // Saved tab: the list, or the opened transcript.
        Item {
            anchors.fill: parent
            visible: history.selectedTab === 1

            ColumnLayout {
                anchors.fill: parent
                visible: history.savedState === "list"
                spacing: 0

                ListView {
                    id: savedList
                    objectName: "savedList"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    visible: history.savedRows.length > 0
                    clip: true
                    model: history.savedRows
                    // One stop of the Tab key: the arrows move through the rows, Return opens one and
                    // Delete asks to move it to the trash.
                    activeFocusOnTab: true
                    keyNavigationEnabled: true
                    Keys.onReturnPressed: view.openFromKeyboard()
                    Keys.onEnterPressed: view.openFromKeyboard()
                    Keys.onDeletePressed: history.requestDeleteRow(savedList.currentIndex)
                    ScrollBar.vertical: ScrollBar {
                    }

                    // qmllint disable unqualified
                    delegate: ItemDelegate {
                        id: savedRow
                        objectName: "savedRow"
                        required property var modelData
                        required property int index

                        width: savedList.width
                        focusPolicy: Qt.NoFocus
                        Accessible.name: savedRow.modelData.date + ", " + savedRow.modelData.filename + ", " + savedRow.modelData.size
                        onClicked: history.open(savedRow.index)
                        contentItem: RowLayout {
                            ColumnLayout {
                                spacing: Theme.smallSpacing

                                Label {
                                    text: savedRow.modelData.date
                                    font.pixelSize: Theme.bodyFont
                                    font.weight: Font.Medium
                                }

                                Label {
                                    text: savedRow.modelData.filename
                                    font.pixelSize: Theme.smallFont
                                    opacity: 0.7
                                }
                            }

                            Item {
                                Layout.fillWidth: true
                            }

                            Label {
                                text: savedRow.modelData.size
                                font.pixelSize: Theme.smallFont
                                opacity: 0.5
                            }

                            Label {
                                text: "\u203A"
                                font.pixelSize: Theme.titleFont
                                opacity: 0.5
                            }
                        }
                    }
                    // qmllint enable unqualified
                }

                EmptyState {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    visible: history.savedRows.length === 0
                    title: qsTr("No Saved Transcripts")
                    symbol: "\u25A4"
                    description: qsTr("Transcripts are auto-saved when you stop recording")
                }

                Divider {
                    Layout.fillWidth: true
                }

                RowLayout {
                    Layout.fillWidth: true
                    Layout.margins: Theme.largeMargin

                    Button {
                        text: qsTr("Open Folder")
                        onClicked: history.openFolder()
                    }

                    Item {
                        Layout.fillWidth: true
                    }

                    Label {
                        objectName: "savedCount"
                        text: history.savedCountText
                        font.pixelSize: Theme.bodyFont
                        opacity: 0.7
                    }
                }
            }

            ColumnLayout {
                anchors.fill: parent
                visible: history.savedState !== "list"
                spacing: 0
                Keys.onDeletePressed: history.requestDelete()

                RowLayout {
                    Layout.fillWidth: true
                    Layout.leftMargin: Theme.largeMargin
                    Layout.rightMargin: Theme.largeMargin
                    Layout.topMargin: Theme.spacing
                    Layout.bottomMargin: Theme.spacing

                    Button {
                        id: backButton
                        objectName: "backButton"
                        flat: true
                        text: "\u2039 " + qsTr("Back")
                        Accessible.name: qsTr("Back")
                        onClicked: {
                            // The keyboard goes back to the list it came from.
                            const fromKeyboard = backButton.visualFocus;
                            history.back();
                            if (fromKeyboard)
                                savedList.forceActiveFocus(Qt.TabFocusReason);
                        }
                    }

                    Item {
                        Layout.fillWidth: true
                    }

                    Label {
                        text: history.openedDate
                        font.pixelSize: Theme.bodyFont
                        opacity: 0.7
                    }
                }

                Divider {
                    Layout.fillWidth: true
                }

                // One text control per page: only the pages on screen are laid out, so a long
                // meeting opens at once.
                ListView {
                    id: openedList
                    objectName: "openedList"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    visible: history.savedState === "opened"
                    clip: true
                    topMargin: Theme.largeMargin
                    bottomMargin: Theme.largeMargin
                    model: history.openedPages
                    ScrollBar.vertical: ScrollBar {
                    }

                    // qmllint disable unqualified
                    delegate: Item {
                        id: page
                        required property string text

                        width: openedList.width
                        height: pageText.implicitHeight

                        TextEdit {
                            id: pageText
                            objectName: "openedPage"
                            width: page.width
                            leftPadding: Theme.largeMargin
                            rightPadding: Theme.largeMargin
                            text: page.text
                            readOnly: true
                            selectByMouse: true
                            wrapMode: TextEdit.Wrap
                            textFormat: TextEdit.PlainText
                            font.family: "monospace"
                            font.pixelSize: Theme.bodyFont
                            color: view.palette.text
                            selectionColor: view.palette.highlight
                            selectedTextColor: view.palette.highlightedText
                            Accessible.role: Accessible.StaticText
                            Accessible.name: pageText.text
                        }
                    }
                    // qmllint enable unqualified
                }

                Label {
                    objectName: "openedLoading"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    visible: history.savedState === "loading"
                    text: qsTr("Loading\u2026")
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    opacity: 0.7
                }

                Label {
                    objectName: "openedError"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.margins: Theme.largeMargin
                    visible: history.savedState === "error"
                    text: history.openedError
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    opacity: 0.7
                }

                Divider {
                    Layout.fillWidth: true
                }

                RowLayout {
                    Layout.fillWidth: true
                    Layout.margins: Theme.largeMargin

                    Button {
                        text: qsTr("Meeting Notes")
                        onClicked: history.openMeetingNotes()
                    }

                    Button {
                        text: qsTr("Copy")
                        enabled: history.copyEnabled
                        onClicked: history.copyOpened()
                    }

                    Button {
                        text: qsTr("Show in File Manager")
                        onClicked: history.revealOpened()
                    }

                    Item {
                        Layout.fillWidth: true
                    }

                    Button {
                        objectName: "deleteButton"
                        text: qsTr("Delete")
                        palette.buttonText: Theme.negativeOnButton(view.palette)
                        onClicked: history.requestDelete()
                    }
                }
            }
        }
    }

    // Said when no file manager took a reveal: the folder's path, to select and copy.
    RowLayout {
        objectName: "revealNotice"
        Layout.fillWidth: true
        Layout.leftMargin: Theme.largeMargin
        Layout.rightMargin: Theme.largeMargin
        Layout.bottomMargin: Theme.largeMargin
        visible: history.revealNotice.length > 0
        spacing: Theme.spacing

        ColumnLayout {
            Layout.fillWidth: true
            spacing: Theme.smallSpacing

            Label {
                Layout.fillWidth: true
                text: history.revealNotice
                wrapMode: Text.Wrap
            }

            TextEdit {
                objectName: "revealFolder"
                Layout.fillWidth: true
                text: history.revealFolder
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.WrapAtWordBoundaryOrAnywhere
                textFormat: TextEdit.PlainText
                font.family: "monospace"
                font.pixelSize: Theme.bodyFont
                color: view.palette.text
                selectionColor: view.palette.highlight
                selectedTextColor: view.palette.highlightedText
                Accessible.role: Accessible.StaticText
                Accessible.name: history.revealNotice + " " + history.revealFolder
            }
        }

        Button {
            Layout.alignment: Qt.AlignTop
            text: qsTr("Dismiss")
            onClicked: history.dismissRevealNotice()
        }
    }

    Dialog {
        id: deleteDialog
        objectName: "deleteDialog"
        anchors.centerIn: parent
        width: 420
        modal: true
        readonly property bool permanent: history.deletePrompt === "permanent"

        title: deleteDialog.permanent ? qsTr("Delete Permanently") : qsTr("Delete Transcript")
        standardButtons: Dialog.Cancel | Dialog.Ok
        focus: true // Escape cancels, Return gives the highlighted answer
        onAccepted: history.confirmDelete()
        onRejected: history.cancelDelete()

        Label {
            width: parent.width
            text: history.deletePromptText
            wrapMode: Text.Wrap
            focus: true
            Keys.onReturnPressed: deleteDialog.permanent ? deleteDialog.reject() : deleteDialog.accept()
            Keys.onEnterPressed: deleteDialog.permanent ? deleteDialog.reject() : deleteDialog.accept()
        }
    }

    component EmptyState: Item {
        property alias title: titleLabel.text
        property alias symbol: symbolLabel.text
        property alias description: descriptionLabel.text

        implicitHeight: emptyColumn.implicitHeight

        ColumnLayout {
            id: emptyColumn
            anchors.centerIn: parent
            spacing: Theme.spacing

            Label {
                id: symbolLabel
                Layout.alignment: Qt.AlignHCenter
                font.pixelSize: 32
                opacity: 0.5
            }

            Label {
                id: titleLabel
                Layout.alignment: Qt.AlignHCenter
                font.pixelSize: Theme.titleFont
                font.bold: true
            }

            Label {
                id: descriptionLabel
                Layout.alignment: Qt.AlignHCenter
                opacity: 0.7
            }
        }
    }
}
