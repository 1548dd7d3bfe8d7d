import QtQuick
import QtQuick.Controls
import Parlune.style
import Parlune.captions

// The content of the floating caption panel: a header strip (title, caption count, a drag area that
// moves the panel, the appearance button), a divider, and either the empty state or the caption list.
// The list follows the newest caption until the user scrolls away, offers "Latest captions" while
// detached, and follows again once the user scrolls back to the bottom.
Item {
    id: overlay

    required property OverlayViewModel viewModel
    // The application's AppSettings.
    required property QtObject settings
    property bool reduceMotion: false

    readonly property OverlayPresenter presenter: overlayPresenter
    readonly property CaptionScrollFollow follow: scrollFollow

    implicitWidth: 480
    implicitHeight: 360

    OverlayPresenter {
        id: overlayPresenter
        viewModel: overlay.viewModel
        settings: overlay.settings
        // The desktop's scheme where its settings portal states one, else its palette's.
        surroundingWindowColor: Theme.windowPalette(DesktopScheme.dark).window
    }
    CaptionScrollFollow {
        id: scrollFollow
    }
    Connections {
        target: overlayPresenter
        function onCountChanged() {
            if (!overlayPresenter.hasCaptions)
                scrollFollow.captionListBecameEmpty();
        }
    }

    Rectangle {
        id: material
        anchors.fill: parent
        radius: Theme.largeRadius
        color: overlayPresenter.materialColor
    }
    Rectangle {
        id: body
        anchors.fill: parent
        radius: Theme.largeRadius
        color: overlayPresenter.bodyColor
    }

    Item {
        id: header
        width: overlay.width
        height: Math.max(34, appearanceButton.implicitHeight) + 14

        // The strip's top corners follow the panel's rounding.
        Item {
            anchors.fill: parent
            clip: true
            Rectangle {
                width: parent.width
                height: parent.height + 14
                radius: Theme.largeRadius
                color: overlayPresenter.headerColor
            }
        }

        Item {
            id: titleRow
            x: 18
            y: 7
            width: appearanceButton.x - 10 - titleRow.x
            height: header.height - 14

            CaptionSymbol {
                id: waveform
                anchors.verticalCenter: parent.verticalCenter
                name: "waveform"
                color: overlayPresenter.accentColor
                size: 14
            }
            Text {
                id: title
                anchors.verticalCenter: parent.verticalCenter
                x: waveform.width + 9
                text: qsTr("Live captions")
                color: overlayPresenter.primaryTextColor
                font.pixelSize: 13
                font.weight: Font.DemiBold
            }
            Text {
                id: count
                anchors.verticalCenter: parent.verticalCenter
                anchors.right: parent.right
                visible: overlayPresenter.hasCaptions
                text: overlayPresenter.countText
                color: overlayPresenter.secondaryTextColor
                font.pixelSize: Theme.smallFont
                Accessible.name: overlayPresenter.countAccessibleName
            }

            // Pressing anywhere on the title row moves the panel.
            MouseArea {
                id: dragHandle
                anchors.fill: parent
                cursorShape: Qt.OpenHandCursor
                hoverEnabled: true
                Accessible.ignored: true
                onPressed: {
                    const window = overlay.Window.window;
                    if (window)
                        window.startSystemMove();
                }
                ToolTip.visible: dragHandle.containsMouse && !dragHandle.pressed
                ToolTip.text: qsTr("Drag to move captions")
                ToolTip.delay: 600
            }
        }

        CaptionAppearanceButton {
            id: appearanceButton
            x: header.width - Theme.margin - appearanceButton.width
            anchors.verticalCenter: parent.verticalCenter
            settings: overlay.settings
            surroundingDark: overlayPresenter.dark
        }
    }

    Rectangle {
        id: divider
        y: header.height
        width: overlay.width
        height: Theme.lineWidth
        color: overlayPresenter.borderColor
    }

    Item {
        id: content
        y: divider.y + divider.height
        width: overlay.width
        height: overlay.height - content.y

        Column {
            id: emptyState
            anchors.centerIn: parent
            width: Math.max(0, content.width - 48)
            visible: !overlayPresenter.hasCaptions
            spacing: Theme.largeSpacing

            CaptionSymbol {
                anchors.horizontalCenter: parent.horizontalCenter
                name: "waveform"
                color: overlayPresenter.accentColor
                size: 26
            }
            Text {
                width: emptyState.width
                horizontalAlignment: Text.AlignHCenter
                text: qsTr("Ready for the conversation")
                color: overlayPresenter.primaryTextColor
                font.pixelSize: 15
                font.weight: Font.Medium
                wrapMode: Text.Wrap
            }
            Text {
                width: emptyState.width
                horizontalAlignment: Text.AlignHCenter
                text: qsTr("Spoken words and their translations appear here.")
                color: overlayPresenter.secondaryTextColor
                font.pixelSize: Theme.bodyFont
                wrapMode: Text.Wrap
            }
        }

        Item {
            id: listArea
            anchors.fill: parent
            visible: overlayPresenter.hasCaptions

            // The list appears in place of the empty state: it opens at its bottom.
            onVisibleChanged: {
                if (listArea.visible)
                    listArea.appeared();
            }
            Component.onCompleted: {
                if (listArea.visible)
                    listArea.appeared();
            }
            function appeared() {
                list.pinToBottom();
                overlayPresenter.captionListAppeared();
            }

            // Beneath the list: each newly settled caption for screen readers.
            CaptionAnnouncer {
                model: overlayPresenter.captions
            }

            ListView {
                id: list

                property bool pinning: false

                function distanceFromBottom(): real {
                    return list.originY + list.contentHeight + list.bottomMargin - (list.contentY + list.height);
                }
                function bottomY(): real {
                    return Math.max(list.originY - list.topMargin, list.originY + list.contentHeight + list.bottomMargin - list.height);
                }
                // Builds the last rows first, so the content height is measured rather than estimated there.
                function pinToBottom() {
                    // Building rows while pinning changes the content height again: that pass pins too.
                    if (list.pinning)
                        return;
                    list.pinning = true;
                    list.positionViewAtEnd();
                    list.contentY = list.bottomY();
                    list.pinning = false;
                }
                function cameToRest() {
                    if (scrollFollow.scrollCameToRest(list.distanceFromBottom()))
                        list.pinToBottom();
                }
                function jumpToLatest() {
                    if (!scrollFollow.latestCaptionsPressed(overlay.reduceMotion)) {
                        list.pinToBottom();
                        return;
                    }
                    jump.from = list.contentY;
                    jump.to = list.bottomY();
                    jump.restart();
                }

                anchors.fill: parent
                clip: true
                model: overlayPresenter.captions
                spacing: 14
                topMargin: 14
                bottomMargin: 14
                boundsBehavior: Flickable.StopAtBounds
                // While following, growth at the end (a new caption, a longer draft) keeps the bottom in view.
                onContentHeightChanged: {
                    if (scrollFollow.pinsToBottom && !jump.running)
                        list.pinToBottom();
                }
                onHeightChanged: {
                    if (scrollFollow.pinsToBottom && !jump.running)
                        list.pinToBottom();
                }
                onMovementStarted: scrollFollow.userScrollBegan()
                onMovementEnded: list.cameToRest()

                ScrollBar.vertical: ScrollBar {
                    policy: ScrollBar.AsNeeded
                    onPressedChanged: {
                        if (pressed)
                            scrollFollow.userScrollBegan();
                        else
                            list.cameToRest();
                    }
                }

                NumberAnimation {
                    id: jump
                    target: list
                    property: "contentY"
                    duration: 180
                    easing.type: Easing.OutQuad
                    onFinished: list.pinToBottom()
                }

                // A row reads the view's presenter and settings across its delegate boundary, which
                // Qt 6.4's linter cannot follow (bound components come with Qt 6.5).
                // qmllint disable unqualified
                delegate: Item {
                    id: row

                    required property TranscriptionItem item

                    width: list.width
                    height: turn.implicitHeight

                    CaptionTranslationVisibility {
                        id: visibility
                        item: row.item
                        settings: overlay.settings
                        translationChoices: overlay.viewModel ? overlay.viewModel.translationChoices : undefined
                    }
                    CaptionTurnView {
                        id: turn
                        objectName: "captionRow"
                        x: 20
                        width: row.width - 40
                        item: row.item
                        fontSize: overlayPresenter.fontSize
                        translationEnabled: visibility.showsTranslation
                        reserveSpeakerSpace: overlayPresenter.reserveSpeakerSpace
                        dark: overlayPresenter.dark
                    }
                }
                // qmllint enable unqualified
            }

            Button {
                id: latestButton
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.margins: Theme.margin
                visible: scrollFollow.showsLatestButton
                focusPolicy: Qt.NoFocus
                text: qsTr("Latest captions")
                padding: 6
                leftPadding: 10
                rightPadding: 10
                contentItem: Row {
                    spacing: 5
                    CaptionSymbol {
                        anchors.verticalCenter: parent.verticalCenter
                        name: "arrow.down"
                        color: Theme.textOnTone
                        size: Theme.smallFont
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: latestButton.text
                        color: Theme.textOnTone
                        font.pixelSize: Theme.smallFont
                        font.weight: Font.Medium
                    }
                }
                background: Rectangle {
                    radius: 6
                    color: latestButton.down ? Qt.darker(overlayPresenter.accentColor, 1.15) : overlayPresenter.accentColor
                }
                onClicked: list.jumpToLatest()
            }
        }
    }

    Rectangle {
        id: outline
        anchors.fill: parent
        radius: Theme.largeRadius
        color: "transparent"
        border.width: Theme.lineWidth
        border.color: overlayPresenter.borderColor
    }
}
