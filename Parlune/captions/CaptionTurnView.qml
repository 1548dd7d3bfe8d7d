import QtQuick
import Parlune.style
import Parlune.captions

// One caption turn: an optional speaker badge and, beside it, the header line (speaker and time),
// the source text, the translation card (or an invisible card holding its place) and the status line
// (language code and "Draft"). What shows is decided by CaptionTurnPresenter; this file lays it out.
Item {
    id: turn

    required property TranscriptionItem item
    required property real fontSize
    required property bool translationEnabled
    required property bool reserveSpeakerSpace
    // The colour scheme the container resolved.
    required property bool dark

    readonly property CaptionTurnPresenter presenter: turnPresenter

    implicitHeight: 7 + Math.max(badge.visible || turnPresenter.showsSpeakerSpace ? 29 : 0, column.implicitHeight) + 7

    CaptionTurnPresenter {
        id: turnPresenter
        item: turn.item
        fontSize: turn.fontSize
        translationEnabled: turn.translationEnabled
        reserveSpeakerSpace: turn.reserveSpeakerSpace
        dark: turn.dark
    }

    Item {
        id: badge
        y: 7
        width: 29
        height: 29
        visible: turnPresenter.showsSpeakerBadge
        Accessible.ignored: true

        Rectangle {
            anchors.fill: parent
            radius: 8
            color: turnPresenter.speakerBadgeFill
        }
        Text {
            anchors.centerIn: parent
            visible: turnPresenter.speakerBadgeText.length > 0
            text: turnPresenter.speakerBadgeText
            color: turnPresenter.speakerColor
            font.pixelSize: Theme.bodyFont
            font.weight: Font.DemiBold
        }
        CaptionSymbol {
            anchors.centerIn: parent
            visible: turnPresenter.speakerSymbol.length > 0
            name: turnPresenter.speakerSymbol
            color: turnPresenter.speakerColor
            size: Theme.smallFont
        }
    }

    Column {
        id: column
        x: badge.visible || turnPresenter.showsSpeakerSpace ? 29 + Theme.largeSpacing : 0
        y: 7
        width: turn.width - column.x
        spacing: 0

        Item {
            id: header
            width: column.width
            implicitHeight: Math.max(15, speaker.visible ? speaker.implicitHeight : 0, time.implicitHeight) + 7

            Text {
                id: speaker
                visible: turnPresenter.speakerLabel.length > 0
                width: Math.min(speaker.implicitWidth, Math.max(0, header.width - time.implicitWidth - 10))
                text: turnPresenter.speakerLabel
                color: turnPresenter.speakerColor
                font.pixelSize: Theme.bodyFont
                font.weight: Font.DemiBold
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            Text {
                id: time
                x: speaker.visible ? speaker.width + 10 : 0
                y: speaker.visible ? speaker.baselineOffset - time.baselineOffset : 0
                text: turnPresenter.timeText
                color: turnPresenter.secondaryTextColor
                font.pixelSize: Theme.smallFont
            }
        }

        CaptionStableHeightLayout {
            id: sourceBlock
            width: column.width
            fontSize: turnPresenter.textSize
            retainsHeight: true

            Item {
                visible: turnPresenter.hasSourceText
                implicitHeight: source.implicitHeight + 7

                CaptionText {
                    id: source
                    width: parent.width
                    text: turnPresenter.sourceText
                    color: turnPresenter.primaryTextColor
                    textSize: turnPresenter.textSize
                    lineSpacing: turnPresenter.lineSpacing
                }
            }
        }

        CaptionStableHeightLayout {
            id: translationBlock
            width: column.width
            fontSize: turnPresenter.textSize
            retainsHeight: turnPresenter.translationRetainsHeight

            Item {
                visible: turnPresenter.showsTranslationCard || turnPresenter.showsPlaceholderCard
                implicitHeight: card.implicitHeight + 7

                CaptionTranslationCard {
                    id: card
                    width: parent.width
                    // The placeholder keeps the card's size but draws nothing and takes no input.
                    opacity: turnPresenter.showsPlaceholderCard ? 0 : 1
                    enabled: !turnPresenter.showsPlaceholderCard
                    Accessible.ignored: turnPresenter.showsPlaceholderCard
                    text: turnPresenter.cardText
                    status: turnPresenter.translationStatus
                    topPadding: turnPresenter.cardTopPadding
                    textSize: turnPresenter.textSize
                    lineSpacing: turnPresenter.lineSpacing
                    textColor: turnPresenter.accentColor
                    labelColor: turnPresenter.secondaryTextColor
                    barColor: turnPresenter.translationBarColor
                }
                Text {
                    x: 10
                    y: 3
                    visible: turnPresenter.showsPreparingTranslation
                    text: qsTr("Preparing translation…")
                    color: turnPresenter.secondaryTextColor
                    font.pixelSize: Theme.labelFont
                }
            }
        }

        Item {
            id: status
            width: column.width
            implicitHeight: draftSpace.implicitHeight

            // Holds the line at the badge's height whether or not the badge shows.
            CaptionDraftBadge {
                id: draftSpace
                opacity: 0
                Accessible.ignored: true
                accentColor: turnPresenter.accentColor
                fillColor: turnPresenter.draftBadgeFill
            }
            Row {
                height: draftSpace.implicitHeight
                spacing: Theme.spacing

                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    visible: turnPresenter.languageBadgeText.length > 0
                    text: turnPresenter.languageBadgeText
                    color: turnPresenter.secondaryTextColor
                    font.pixelSize: Theme.labelFont
                    font.weight: Font.DemiBold
                }
                CaptionDraftBadge {
                    anchors.verticalCenter: parent.verticalCenter
                    visible: turnPresenter.showsDraftBadge
                    accentColor: turnPresenter.accentColor
                    fillColor: turnPresenter.draftBadgeFill
                }
            }
        }
    }
}
