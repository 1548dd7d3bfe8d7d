import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.style
import Parlune.windows.menubar
import Parlune.captions

// The menu-bar window's card of the newest captions, newest first, with the route's name and the
// number of captions of the session.
Rectangle {
    id: panel
    objectName: "transcriptCard"

    required property MenuBarPresenter presenter
    // The most the list of captions may take where the window has little room; it keeps at least the
    // newest caption whole (or 80 px of it), and never more than 190.
    property real listRoom: 190
    readonly property real listHeight: list.visible ? list.height : 0
    // The newest caption's row, the first; the rows' height is read so that this follows its growth.
    readonly property real newestHeight: rows.implicitHeight > 0 && captionRows.count > 0 && captionRows.itemAt(0) ? captionRows.itemAt(0).height : 0

    implicitHeight: content.implicitHeight + 2 * Theme.margin
    radius: Theme.radius
    color: presenter.panelBackground
    border.color: presenter.panelBorder
    border.width: Theme.lineWidth

    // Each newly settled caption for screen readers.
    CaptionAnnouncer {
        items: panel.presenter.recentTranscriptions
    }

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.margins: Theme.margin
        spacing: Theme.largeSpacing

        RowLayout {
            Layout.fillWidth: true

            Label {
                objectName: "transcriptTitle"
                text: panel.presenter.transcriptTitle
                font.pixelSize: Theme.bodyFont
                font.weight: Font.DemiBold
                color: panel.presenter.panelTitleColor
            }

            Item {
                Layout.fillWidth: true
            }

            Label {
                visible: text.length > 0
                text: panel.presenter.segmentCountText
                font.pixelSize: Theme.smallFont
                color: panel.presenter.panelTitleColor
                opacity: 0.5
            }

            CaptionAppearanceButton {
                settings: panel.presenter.settings
                surroundingDark: panel.presenter.dark
            }
        }

        ScrollView {
            id: list
            objectName: "transcriptList"
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(rows.implicitHeight, 190, Math.max(panel.listRoom, panel.newestHeight, 80))
            visible: panel.presenter.recentTranscriptions.length > 0
            ScrollBar.vertical.policy: ScrollBar.AsNeeded
            contentWidth: availableWidth
            clip: true

            Column {
                id: rows
                width: parent.width
                spacing: Theme.largeSpacing

                Repeater {
                    id: captionRows
                    model: panel.presenter.recentTranscriptions

                    // The row reads the panel's presenter across the delegate boundary.
                    // qmllint disable unqualified
                    delegate: TranscriptionRowView {
                        id: row
                        objectName: "transcriptRow"
                        required property TranscriptionItem modelData

                        width: rows.width
                        item: modelData
                        translationEnabled: visibility.showsTranslation
                        reserveSpeakerSpace: panel.presenter.speakerSpaceReserved
                        dark: panel.presenter.dark

                        CaptionTranslationVisibility {
                            id: visibility
                            item: row.modelData
                            settings: panel.presenter.settings
                            translationChoices: panel.presenter.appViewModel ? [panel.presenter.appViewModel.translationMethod, panel.presenter.appViewModel.sourceLanguage, panel.presenter.appViewModel.targetLanguage] : undefined
                        }
                    }
                    // qmllint enable unqualified
                }
            }
        }

        Label {
            Layout.fillWidth: true
            Layout.topMargin: Theme.spacing
            Layout.bottomMargin: Theme.spacing
            visible: panel.presenter.recentTranscriptions.length === 0
            horizontalAlignment: Text.AlignHCenter
            text: panel.presenter.emptyTranscriptText
            color: panel.presenter.panelTitleColor
            opacity: 0.7
        }
    }
}
