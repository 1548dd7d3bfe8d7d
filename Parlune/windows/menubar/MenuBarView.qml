import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.style
import Parlune.windows.menubar
import Parlune.windows.common
import Parlune.captions
import Parlune.session

// The menu-bar window's content above its footer: the session's status, the engine, the record button
// and level, the audio diagnostic, the ways to context and notes, and the newest captions.
ColumnLayout {
    id: view

    required property AppViewModel appViewModel
    required property Navigator navigator

    readonly property MenuBarPresenter presenter: menuBar
    // The room the transcript card's list may take, and what it takes.
    property alias transcriptListRoom: transcriptCard.listRoom
    readonly property alias transcriptListHeight: transcriptCard.listHeight

    spacing: Theme.largeSpacing

    MenuBarPresenter {
        id: menuBar
        appViewModel: view.appViewModel
        meetingIntelligence: view.navigator.meetingIntelligence
        surroundingDark: DesktopScheme.dark
    }

    RowLayout {
        Layout.fillWidth: true

        Rectangle {
            implicitWidth: 8
            implicitHeight: 8
            radius: Theme.smallRadius
            color: view.appViewModel.isRecording ? Theme.negativeOn(palette.window) : Theme.inactive
        }

        Label {
            Layout.fillWidth: true
            text: view.appViewModel.statusMessage
            elide: Text.ElideRight
            opacity: 0.7
        }

        BusyIndicator {
            visible: view.appViewModel.isCaptionCorrectionProcessing
            running: visible
            implicitWidth: 18
            implicitHeight: 18
        }
    }

    MenuBarSetupView {
        Layout.fillWidth: true
        appViewModel: view.appViewModel
        navigator: view.navigator
    }

    Button {
        objectName: "recordButton"
        Layout.fillWidth: true
        text: menuBar.recordTitle
        enabled: menuBar.recordEnabled
        onClicked: view.appViewModel.toggleRecording()
        contentItem: RowLayout {
            spacing: Theme.spacing

            Item {
                Layout.fillWidth: true
            }

            // The record symbol: a ring to start, a filled disc with a square to stop, a busy
            // indicator while starting or stopping.
            Rectangle {
                readonly property color tint: view.appViewModel.isRecording ? Theme.negativeFill : view.palette.highlight
                implicitWidth: 20
                implicitHeight: 20
                radius: Theme.radius
                color: menuBar.recordLook === MenuBarPresenter.Recording ? tint : "transparent"
                border.color: tint
                border.width: menuBar.recordLook === MenuBarPresenter.Busy ? 0 : 2

                Rectangle {
                    anchors.centerIn: parent
                    visible: menuBar.recordLook !== MenuBarPresenter.Busy
                    width: 8
                    height: 8
                    radius: menuBar.recordLook === MenuBarPresenter.Idle ? 4 : 1
                    color: menuBar.recordLook === MenuBarPresenter.Idle ? parent.tint : Theme.textOnTone
                }

                // The fonts Debian installs have no hourglass glyph.
                BusyIndicator {
                    anchors.fill: parent
                    visible: menuBar.recordLook === MenuBarPresenter.Busy
                    running: visible
                }
            }

            Label {
                text: menuBar.recordTitle
                font.pixelSize: Theme.titleFont
                font.weight: Font.DemiBold
            }

            Item {
                Layout.fillWidth: true
            }
        }
    }

    AudioLevelView {
        Layout.fillWidth: true
        visible: menuBar.showsAudioLevel
        level: menuBar.audioLevel
    }

    ColumnLayout {
        Layout.fillWidth: true
        visible: menuBar.showsDiagnosticRow
        spacing: Theme.smallSpacing

        RowLayout {
            spacing: Theme.spacing

            Button {
                Layout.fillWidth: true
                text: menuBar.saveDiagnosticTitle
                enabled: menuBar.saveDiagnosticEnabled
                ToolTip.visible: hovered
                ToolTip.text: qsTr("Save up to the previous 60 seconds of captured system audio")
                onClicked: view.appViewModel.requestAudioDiagnostic()
            }

            Button {
                visible: menuBar.showsRevealDiagnostic
                text: qsTr("Show")
                Accessible.name: qsTr("Show in File Manager")
                ToolTip.visible: hovered
                ToolTip.text: qsTr("Show the saved audio diagnostic in the file manager")
                onClicked: view.appViewModel.revealAudioDiagnostic()
            }
        }

        Label {
            Layout.fillWidth: true
            text: menuBar.diagnosticCaption
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
            font.pixelSize: Theme.smallFont
            opacity: 0.7
        }
    }

    Divider {
        Layout.fillWidth: true
    }

    RowLayout {
        Layout.fillWidth: true

        Button {
            text: qsTr("Add Context")
            onClicked: view.navigator.openConversationIntelligence("context")
        }

        Label {
            objectName: "contextCount"
            visible: menuBar.enabledContextCount > 0
            text: menuBar.enabledContextCount
            font.pixelSize: Theme.bodyFont
            opacity: 0.7
        }

        Item {
            Layout.fillWidth: true
        }

        Button {
            text: qsTr("Meeting Notes")
            onClicked: view.navigator.openConversationIntelligence("notes")
        }
    }

    Button {
        Layout.fillWidth: true
        visible: menuBar.pendingNotesCount >= 1
        flat: true
        text: qsTr("Notes pending: ") + menuBar.pendingNotesCount
        ToolTip.visible: hovered
        ToolTip.text: qsTr("Keep Parlune open until these meeting notes finish.")
        onClicked: {
            view.appViewModel.savedMeetings.selectFile("");
            view.navigator.openConversationIntelligence("notes");
        }
    }

    TranscriptPanel {
        id: transcriptCard
        Layout.fillWidth: true
        presenter: menuBar
    }
}
