import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.style
import Parlune.windows.intelligence

// One saved folder of the Context tab: its switch and buttons, where it lies, the coverage of its
// file summaries, and its overview with links to its sources.
Rectangle {
    id: memoryCard

    required property var card
    required property ContextFoldersController controller

    implicitHeight: content.implicitHeight + 2 * Theme.margin
    radius: Theme.radius
    color: Theme.tint(palette.windowText, 0.05)

    ColumnLayout {
        id: content

        anchors.fill: parent
        anchors.margins: Theme.margin
        spacing: Theme.spacing

        RowLayout {
            Layout.fillWidth: true

            Switch {
                objectName: "memorySwitch"
                Layout.fillWidth: true
                text: memoryCard.card.name
                font.bold: true
                checked: memoryCard.card.isEnabled
                enabled: memoryCard.card.toggleEnabled
                onToggled: memoryCard.controller.setMemoryEnabled(memoryCard.card.id, checked)
            }

            Button {
                objectName: "indexButton"
                text: memoryCard.card.indexTitle
                enabled: memoryCard.card.indexEnabled
                onClicked: memoryCard.controller.indexMemory(memoryCard.card.id)
            }

            Button {
                objectName: "forgetButton"
                text: qsTr("Forget")
                palette.buttonText: Theme.negativeOnButton(memoryCard.palette)
                enabled: memoryCard.card.forgetEnabled
                onClicked: memoryCard.controller.requestForget(memoryCard.card.id)
            }
        }

        TextEdit {
            Layout.fillWidth: true
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            textFormat: TextEdit.PlainText
            font.pixelSize: Theme.smallFont
            color: Theme.secondaryText
            text: memoryCard.card.folderPath
        }

        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            font.pixelSize: Theme.smallFont
            color: Theme.secondaryText
            text: memoryCard.card.updatedLine
        }

        Label {
            objectName: "partialNote"
            Layout.fillWidth: true
            visible: !memoryCard.card.hasIndexState
            wrapMode: Text.Wrap
            font.pixelSize: Theme.smallFont
            color: Theme.secondaryText
            text: memoryCard.card.partialNote
        }

        ColumnLayout {
            objectName: "coverage"
            Layout.fillWidth: true
            visible: memoryCard.card.hasIndexState
            spacing: Theme.smallSpacing

            Rectangle {
                objectName: "coverageBar"
                Layout.fillWidth: true
                Layout.preferredHeight: 6
                radius: Theme.smallRadius
                color: palette.mid
                Accessible.role: Accessible.ProgressBar
                Accessible.name: qsTr("Saved context coverage")
                Accessible.description: memoryCard.card.savedText

                Rectangle {
                    width: parent.width * memoryCard.card.coverage
                    height: parent.height
                    radius: Theme.smallRadius
                    color: memoryCard.card.coverageWarning ? Theme.neutralOn(palette.window) : palette.highlight
                }
            }

            Label {
                font.pixelSize: Theme.smallFont
                text: memoryCard.card.savedText
            }

            Label {
                objectName: "processedLine"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                font.pixelSize: Theme.smallFont
                color: Theme.secondaryText
                text: memoryCard.card.processedLine
            }

            Label {
                Layout.fillWidth: true
                visible: text !== ""
                wrapMode: Text.Wrap
                font.pixelSize: Theme.smallFont
                color: Theme.neutralOn(palette.window)
                text: memoryCard.card.failedLine
            }

            Label {
                Layout.fillWidth: true
                visible: text !== ""
                wrapMode: Text.Wrap
                font.pixelSize: Theme.smallFont
                color: Theme.secondaryText
                text: memoryCard.card.skippedLine
            }

            Label {
                Layout.fillWidth: true
                visible: text !== ""
                wrapMode: Text.Wrap
                font.pixelSize: Theme.smallFont
                color: Theme.secondaryText
                text: memoryCard.card.reusedLine
            }
        }

        ToolButton {
            objectName: "overviewDisclosure"
            text: (memoryCard.card.expanded ? "▾ " : "▸ ") + qsTr("Overview and source links")
            onClicked: memoryCard.controller.setExpanded(memoryCard.card.id, !memoryCard.card.expanded)
        }

        ColumnLayout {
            objectName: "memoryDetails"
            Layout.fillWidth: true
            Layout.topMargin: Theme.spacing
            visible: memoryCard.card.expanded
            spacing: Theme.spacing

            TextEdit {
                Layout.fillWidth: true
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                textFormat: TextEdit.PlainText
                color: palette.windowText
                text: memoryCard.card.summary
            }

            Repeater {
                model: memoryCard.card.expanded ? memoryCard.card.sources : []

                // Each link reaches the card's controller across the delegate boundary.
                // qmllint disable unqualified
                delegate: Label {
                    id: sourceLink

                    required property string modelData

                    Layout.fillWidth: true
                    maximumLineCount: 2
                    wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                    elide: Text.ElideRight
                    color: palette.link
                    font.underline: linkHover.hovered
                    text: sourceLink.modelData
                    Accessible.role: Accessible.Link
                    Accessible.name: text
                    Accessible.onPressAction: memoryCard.controller.revealSource(memoryCard.card.id, sourceLink.modelData)
                    activeFocusOnTab: true
                    Keys.onReturnPressed: memoryCard.controller.revealSource(memoryCard.card.id, sourceLink.modelData)
                    Keys.onEnterPressed: memoryCard.controller.revealSource(memoryCard.card.id, sourceLink.modelData)
                    Keys.onSpacePressed: memoryCard.controller.revealSource(memoryCard.card.id, sourceLink.modelData)

                    HoverHandler {
                        id: linkHover

                        cursorShape: Qt.PointingHandCursor
                    }

                    TapHandler {
                        onTapped: memoryCard.controller.revealSource(memoryCard.card.id, sourceLink.modelData)
                    }
                }
                // qmllint enable unqualified
            }

            Button {
                objectName: "showMoreSources"
                visible: memoryCard.card.showsMoreSources
                flat: true
                text: qsTr("Show more source links")
                onClicked: memoryCard.controller.showMoreSources(memoryCard.card.id)
            }
        }
    }
}
