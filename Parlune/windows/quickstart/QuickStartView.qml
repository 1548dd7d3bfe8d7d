import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.style
import Parlune.windows.quickstart
import Parlune.windows.common
import Parlune.captions
import Parlune.session

// The quick-start guide: the header, the three step cards with the consent card between the first
// two, the tips, and the footer. What each part shows comes from QuickStartPresenter.
Pane {
    id: view

    required property AppViewModel appViewModel
    required property Navigator navigator

    // Open sections; each new guide starts with both closed.
    property bool showsTips: false
    property bool showsPrivacyChoice: false
    readonly property QuickStartPresenter presenter: guide

    signal closeRequested

    // The guide came on screen.
    function appeared() {
        guide.appeared();
    }

    padding: 0

    QuickStartPresenter {
        id: guide
        appViewModel: view.appViewModel
        navigator: view.navigator
        // A step change lays the cards out anew first; the scroll then takes the newest target only.
        onCurrentStepChanged: {
            scrollSettling.restart();
            scrollAfterLayout.restart();
        }
    }

    // The cards take their new content over the next layout passes; until they settle, each change
    // of the content's height scrolls again, to the newest step only.
    Timer {
        id: scrollAfterLayout
        interval: 0
        onTriggered: view.scrollToCurrentStep()
    }
    Timer {
        id: scrollSettling
        interval: 300
    }

    function scrollToCurrentStep() {
        const target = guide.scrollTarget === "permission" ? permissionCard : guide.scrollTarget === "caption" ? captionCard : null;
        if (target === null)
            return;
        const top = target.mapToItem(column, 0, 0).y + column.y;
        scroller.contentY = Math.max(0, Math.min(top, scroller.contentHeight - scroller.height));
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Flickable {
            id: scroller
            objectName: "quick-start.scroller"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            contentWidth: width
            contentHeight: column.implicitHeight + 56
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {
                policy: ScrollBar.AlwaysOn
            }

            ColumnLayout {
                id: column
                x: 28
                y: 28
                width: scroller.width - 56
                spacing: Theme.largeMargin
                onImplicitHeightChanged: {
                    if (scrollSettling.running)
                        scrollAfterLayout.restart();
                }

                RowLayout {
                    Layout.fillWidth: true
                    spacing: Theme.largeMargin

                    Rectangle {
                        Layout.alignment: Qt.AlignTop
                        implicitWidth: 64
                        implicitHeight: 64
                        radius: 17
                        Accessible.ignored: true
                        gradient: Gradient {
                            GradientStop {
                                position: 0
                                color: Qt.lighter(view.palette.highlight, 1.25)
                            }
                            GradientStop {
                                position: 1
                                color: view.palette.highlight
                            }
                        }
                        Label {
                            anchors.centerIn: parent
                            visible: guide.isComplete
                            text: "\u2713"
                            color: Theme.textOnTone
                            font.family: "DejaVu Sans"
                            font.pixelSize: 34
                            font.weight: Font.Medium
                        }
                        CaptionSymbol {
                            anchors.centerIn: parent
                            visible: !guide.isComplete
                            name: "waveform"
                            color: Theme.textOnTone
                            size: 32
                        }
                    }

                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: Theme.spacing

                        Label {
                            objectName: "quick-start.headline"
                            Layout.fillWidth: true
                            text: guide.headline
                            font.pixelSize: 26
                            font.bold: true
                            wrapMode: Text.Wrap
                            Accessible.role: Accessible.Heading
                        }
                        Label {
                            Layout.fillWidth: true
                            text: qsTr("Live captions and optional translation for audio playing on this computer.")
                            font.pixelSize: Theme.titleFont
                            wrapMode: Text.Wrap
                        }
                        Label {
                            Layout.fillWidth: true
                            text: guide.placementText
                            wrapMode: Text.Wrap
                            opacity: 0.7
                        }
                    }
                }

                QuickStartStepCard {
                    id: modelsCard
                    objectName: "quick-start.card.models"
                    Layout.fillWidth: true
                    step: guide.cards[0]
                    symbol: "waveform"

                    QuickStartModelsStep {
                        Layout.fillWidth: true
                        guide: guide
                        appViewModel: view.appViewModel
                    }
                }

                QuickStartConsentCard {
                    objectName: "quick-start.consent"
                    Layout.fillWidth: true
                    guide: guide
                    expanded: view.showsPrivacyChoice
                    onToggled: view.showsPrivacyChoice = !view.showsPrivacyChoice
                }

                QuickStartStepCard {
                    id: permissionCard
                    objectName: "quick-start.card.permission"
                    Layout.fillWidth: true
                    step: guide.cards[1]
                    symbol: "speaker"

                    QuickStartPermissionStep {
                        Layout.fillWidth: true
                        guide: guide
                    }
                }

                QuickStartStepCard {
                    id: captionCard
                    objectName: "quick-start.card.caption"
                    Layout.fillWidth: true
                    step: guide.cards[2]
                    symbol: "waveform"

                    QuickStartCaptionStep {
                        Layout.fillWidth: true
                        guide: guide
                    }
                }

                QuickStartDisclosure {
                    objectName: "quick-start.tips"
                    Layout.fillWidth: true
                    Layout.leftMargin: Theme.smallSpacing
                    Layout.rightMargin: Theme.smallSpacing
                    title: qsTr("Translation and more tips")
                    plain: true
                    expanded: view.showsTips
                    onToggled: view.showsTips = !view.showsTips

                    QuickStartTips {
                        Layout.fillWidth: true
                        guide: guide
                    }
                }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: Theme.lineWidth
            color: view.palette.mid
        }

        Pane {
            Layout.fillWidth: true
            leftPadding: 28
            rightPadding: 28
            topPadding: Theme.largeMargin
            bottomPadding: Theme.largeMargin
            background: Rectangle {
                color: view.palette.alternateBase
            }

            contentItem: RowLayout {
                CheckBox {
                    objectName: "quick-start.showAtStartup"
                    text: qsTr("Show this guide at startup")
                    checked: guide.showsAtStartup
                    onToggled: guide.showsAtStartup = checked
                }
                Item {
                    Layout.fillWidth: true
                }
                Button {
                    objectName: "quick-start.close"
                    text: guide.closeTitle
                    onClicked: view.closeRequested()
                }
            }
        }
    }
}
