import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.style
import Parlune.windows.menubar
import Parlune.windows.common
import Parlune.session

// The menu-bar window's setup controls: capture access, caption mode, translation, engine,
// on-device speech and local models. Rules and texts come from MenuBarSetupControls.
ColumnLayout {
    id: view

    required property AppViewModel appViewModel
    required property Navigator navigator

    readonly property MenuBarSetupControls controls: setup

    spacing: Theme.largeSpacing

    MenuBarSetupControls {
        id: setup
        appViewModel: view.appViewModel
    }

    component Card: Rectangle {
        id: card

        default property alias content: column.data
        property int spacing: Theme.spacing

        Layout.fillWidth: true
        implicitHeight: column.implicitHeight + 2 * Theme.spacing
        radius: Theme.radius
        color: Theme.tint(Theme.shade, 0.12)

        ColumnLayout {
            id: column
            anchors.fill: parent
            anchors.leftMargin: Theme.largeSpacing
            anchors.rightMargin: Theme.largeSpacing
            anchors.topMargin: Theme.spacing
            anchors.bottomMargin: Theme.spacing
            spacing: card.spacing
        }
    }

    component CardLabel: Label {
        Layout.preferredWidth: 54
        font.pixelSize: Theme.bodyFont
        opacity: 0.7
    }

    // Capture access.
    ColumnLayout {
        objectName: "permissionCard"
        Layout.fillWidth: true
        visible: setup.showsPermissionCard
        spacing: Theme.spacing

        Label {
            text: "\u26A0 " + qsTr("Allow Parlune to capture system audio")
            color: Theme.neutralOn(palette.window)
            font.pixelSize: Theme.bodyFont
        }

        Label {
            Layout.fillWidth: true
            text: setup.permissionMessage
            wrapMode: Text.Wrap
            font.pixelSize: Theme.smallFont
            opacity: 0.7
        }

        RowLayout {
            Button {
                visible: setup.showsContinueGuidedSetup
                text: qsTr("Continue Guided Setup")
                onClicked: view.navigator.openWindow("quick-start")
            }

            Button {
                visible: !setup.showsContinueGuidedSetup
                text: setup.requestAccessTitle
                enabled: setup.requestAccessEnabled
                onClicked: setup.requestAccess()
            }
        }
    }

    // Caption mode.
    TabBar {
        objectName: "modePicker"
        Layout.fillWidth: true
        enabled: !setup.busy
        currentIndex: setup.modeIndex

        ChoiceTabButton {
            text: setup.modeRows[0].label
            onClicked: setup.selectMode(0)
        }

        ChoiceTabButton {
            text: setup.modeRows[1].label
            onClicked: setup.selectMode(1)
        }

        ChoiceTabButton {
            text: setup.modeRows[2].label
            onClicked: setup.selectMode(2)
        }
    }

    Card {
        objectName: "translationCard"
        visible: setup.showsTranslationCard

        RowLayout {
            spacing: Theme.spacing

            CardLabel {
                text: qsTr("Translate")
            }

            ComboBox {
                objectName: "translationMethod"
                Accessible.name: qsTr("Translation")
                Layout.fillWidth: true
                enabled: !setup.busy
                model: setup.methodRows
                textRole: "label"
                valueRole: "method"
                currentIndex: setup.methodIndex
                onActivated: index => setup.selectMethod(index)
            }
        }

        // The language captions are translated into, here rather than only in Settings: with the
        // spoken language as the target the only method is Off.
        RowLayout {
            spacing: Theme.spacing

            CardLabel {
                text: qsTr("Into")
            }

            TranslationLanguagePicker {
                objectName: "translationTarget"
                Layout.fillWidth: true
                appViewModel: view.appViewModel
                direction: TranslationLanguagePicker.Target
            }
        }

        Label {
            objectName: "translationTargetHint"
            Layout.fillWidth: true
            visible: setup.methodRows.length === 1
            text: qsTr("Choose a language other than the spoken one to translate into.")
            wrapMode: Text.Wrap
            font.pixelSize: Theme.smallFont
            opacity: 0.7
        }

        RowLayout {
            Label {
                Layout.fillWidth: true
                text: setup.languageSummary
                elide: Text.ElideRight
                font.pixelSize: Theme.smallFont
                opacity: 0.7
            }

            Button {
                visible: setup.showsCloudSettings
                enabled: !setup.busy
                text: qsTr("OpenAI Settings")
                font.pixelSize: Theme.bodyFont
                onClicked: view.navigator.openSettings("openAI")
            }
        }
    }

    Card {
        objectName: "engineCard"
        visible: setup.showsEngineCard
        spacing: Theme.spacing

        RowLayout {
            spacing: Theme.spacing

            CardLabel {
                text: qsTr("Engine")
            }

            SpeechEnginePicker {
                Layout.fillWidth: true
                appViewModel: view.appViewModel
                localOnly: setup.engineLocalOnly
                showsLabel: false
            }
        }

        Label {
            Layout.fillWidth: true
            text: setup.engineDescription
            wrapMode: Text.Wrap
            font.pixelSize: Theme.smallFont
            opacity: 0.7
        }
    }

    OnDeviceSpeechSetupView {
        Layout.fillWidth: true
        visible: setup.showsOnDeviceSetup
        appViewModel: view.appViewModel
        showsPrepareButton: true
        compact: true
    }

    ColumnLayout {
        objectName: "localModelCard"
        Layout.fillWidth: true
        visible: setup.showsLocalModelCard
        spacing: Theme.spacing

        Button {
            text: qsTr("Prepare Local Models")
            enabled: !setup.busy
            ToolTip.visible: hovered
            ToolTip.text: qsTr("Downloads missing model files, then loads the selected models on this computer. Cached files are reused.")
            onClicked: setup.prepareLocalModels()
        }

        // Made afresh each time the card shows (or its window opens again), so its size is computed for
        // the current selections and the files on disk at that moment.
        Loader {
            Layout.fillWidth: true
            active: setup.showsLocalModelCard && view.Window.visibility !== Window.Hidden

            // The status view reads the view model across the component boundary.
            // qmllint disable unqualified
            sourceComponent: LocalModelPreparationStatusView {
                preparation: view.appViewModel.localModels
            }
            // qmllint enable unqualified
        }

        Label {
            Layout.fillWidth: true
            visible: setup.localModelError.length > 0
            text: setup.localModelError
            color: Theme.negativeOn(palette.window)
            wrapMode: Text.Wrap
            maximumLineCount: 3
            elide: Text.ElideRight
            font.pixelSize: Theme.smallFont
        }
    }
}
