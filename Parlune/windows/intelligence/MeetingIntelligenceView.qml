import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.style
import Parlune.windows.intelligence
import Parlune.windows.common
import Parlune.intelligence
import Parlune.session

// The Conversation Intelligence window: header, the notes provider, the Context and Meeting Notes
// tabs, the error banner and a footer with what the notes model is doing.
ColumnLayout {
    id: view

    required property AppViewModel appViewModel
    required property Navigator navigator
    readonly property string selectedTab: navigator.intelligenceTab
    readonly property MeetingIntelligenceViewModel model: navigator.meetingIntelligence
    readonly property bool busy: model ? model.isBusy : false
    readonly property var providers: ["appleIntelligence", "localModel"]
    readonly property var providerHelp: {
        // Asked again whenever the provider or the model's activity changes.
        void (view.model ? [view.model.provider, view.model.status, view.model.isBusy] : 0);
        return IntelligenceTexts.providerHelp(view.model);
    }

    signal dismissRequested

    spacing: 0
    // The window is kept while hidden: its work starts each time it is shown, and the vocabulary
    // preview and the context search run until it is hidden, whichever tab is shown.
    function windowShown() {
        notesController.windowOpened();
        vocabularyController.start();
        searchController.start();
    }

    function windowHidden() {
        vocabularyController.stop();
        searchController.stop();
    }

    Component.onDestruction: view.windowHidden()

    MeetingNotesTabController {
        id: notesController

        appViewModel: view.appViewModel
        notesModel: view.model
    }

    ContextFoldersController {
        id: foldersController

        notesModel: view.model
    }

    ContextSearchController {
        id: searchController

        appViewModel: view.appViewModel
        notesModel: view.model
    }

    RecordingVocabularyController {
        id: vocabularyController

        appViewModel: view.appViewModel
        notesModel: view.model
    }

    RowLayout {
        objectName: "headerView"
        Layout.fillWidth: true
        Layout.margins: Theme.margin

        Label {
            text: qsTr("Conversation Intelligence")
            font.bold: true
            font.pixelSize: Theme.titleFont
        }

        Item {
            Layout.fillWidth: true
        }

        Button {
            text: qsTr("Done")
            onClicked: view.dismissRequested()
        }
    }

    ColumnLayout {
        objectName: "providerSection"
        Layout.fillWidth: true
        Layout.leftMargin: Theme.margin
        Layout.rightMargin: Theme.margin
        Layout.bottomMargin: Theme.margin
        spacing: Theme.spacing

        RowLayout {
            Layout.fillWidth: true

            Label {
                text: qsTr("Local intelligence")
            }

            ComboBox {
                Accessible.name: qsTr("Local intelligence")
                objectName: "providerPicker"
                Layout.fillWidth: true
                enabled: view.model !== null && !view.busy
                model: view.providers.map(p => IntelligenceTexts.providerTitle(p))
                currentIndex: view.model ? Math.max(0, view.providers.indexOf(view.model.provider)) : 0
                onActivated: index => view.model.provider = view.providers[index]
            }

            Button {
                objectName: "prepareProviderButton"
                enabled: view.model !== null && !view.busy
                text: IntelligenceTexts.providerButtonTitle(view.model ? view.model.provider : "appleIntelligence")
                onClicked: view.model.prepareProvider()
            }
        }

        Label {
            objectName: "providerHelp"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            font.pixelSize: Theme.smallFont
            text: view.providerHelp.text ?? ""
            color: view.providerHelp.warning ? Theme.neutralOn(palette.window) : Theme.secondaryText
        }
    }

    TabBar {
        objectName: "tabSwitch"
        Layout.fillWidth: true
        Layout.leftMargin: Theme.margin
        Layout.rightMargin: Theme.margin
        Layout.bottomMargin: Theme.largeSpacing
        currentIndex: view.selectedTab === "notes" ? 1 : 0
        onCurrentIndexChanged: view.navigator.intelligenceTab = currentIndex === 1 ? "notes" : "context"

        ChoiceTabButton {
            text: qsTr("Context")
        }

        ChoiceTabButton {
            text: qsTr("Meeting Notes")
        }
    }

    Rectangle {
        Layout.fillWidth: true
        Layout.preferredHeight: 1
        color: palette.mid
    }

    MeetingNotesTab {
        objectName: "notesTab"
        Layout.fillWidth: true
        Layout.fillHeight: true
        visible: view.selectedTab === "notes"
        controller: notesController
    }

    ContextTab {
        objectName: "contextTab"
        Layout.fillWidth: true
        Layout.fillHeight: true
        visible: view.selectedTab !== "notes"
        model: view.model
        folders: foldersController
        search: searchController
        vocabulary: vocabularyController
    }

    Rectangle {
        Layout.fillWidth: true
        Layout.preferredHeight: 1
        color: palette.mid
    }

    IntelligenceErrorBanner {
        objectName: "errorBanner"
        Layout.fillWidth: true
        Layout.margins: Theme.margin
        visible: view.model !== null && view.model.errorMessage !== null && view.model.errorMessage !== undefined
        message: visible ? String(view.model.errorMessage) : ""
        onCopyRequested: text => IntelligenceTexts.copyToPasteboard(text)
        onDismissed: view.model.errorMessage = null
    }

    RowLayout {
        objectName: "footerView"
        Layout.fillWidth: true
        Layout.margins: Theme.margin

        BusyIndicator {
            objectName: "footerSpinner"
            visible: view.busy && !footerDownload.visible
            running: visible
            Layout.preferredWidth: 18
            Layout.preferredHeight: 18
        }

        ProgressBar {
            id: footerDownload

            objectName: "footerDownload"
            visible: view.busy && view.model.downloadProgress !== null && view.model.downloadProgress !== undefined
            value: visible ? view.model.downloadProgress : 0
            Layout.preferredWidth: 120
        }

        Label {
            objectName: "footerStatus"
            Layout.fillWidth: true
            elide: Text.ElideRight
            font.pixelSize: Theme.smallFont
            color: Theme.secondaryText
            text: IntelligenceTexts.footerText(view.model ? view.model.status : "")
        }

        Button {
            objectName: "footerButton"
            visible: view.busy
            text: IntelligenceTexts.footerButtonTitle(view.model ? view.model.isIndexing : false)
            onClicked: view.model.cancelOperation()
        }
    }
}
