import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.style
import Parlune.windows.common
import Parlune.session

// What preparing the local models will download, or how the preparation is going; the lines come
// from ModelPreparationStatus.
ColumnLayout {
    id: view

    required property LocalModelPreparation preparation

    spacing: Theme.smallSpacing

    ModelPreparationStatus {
        id: status
        preparation: view.preparation
    }

    // Preparing.
    Label {
        objectName: "preparationProgress"
        Layout.fillWidth: true
        visible: status.preparing
        text: status.progressText
        wrapMode: Text.Wrap
        font.pixelSize: Theme.smallFont
        opacity: 0.7
    }

    ProgressBar {
        objectName: "preparationBar"
        Layout.fillWidth: true
        visible: status.preparing
        indeterminate: status.progressIndeterminate
        from: 0
        to: 1
        value: status.progressValue
        Accessible.name: status.progressText
    }

    RowLayout {
        Layout.fillWidth: true
        visible: status.showsDetail

        Label {
            objectName: "preparationBytes"
            text: status.bytesText
            font.pixelSize: Theme.smallFont
            font.family: "monospace"
            opacity: 0.7
        }

        Item {
            Layout.fillWidth: true
        }

        Label {
            objectName: "preparationPercent"
            text: status.percentText
            font.pixelSize: Theme.smallFont
            font.family: "monospace"
            opacity: 0.7
        }
    }

    // Idle.
    Label {
        objectName: "preparationPlan"
        Layout.fillWidth: true
        visible: !status.preparing && status.planText.length > 0
        text: (status.planSymbol === "arrow.down.circle" ? "\u2193 " : status.planSymbol === "checkmark.circle" ? "\u2713 " : "") + status.planText
        wrapMode: Text.Wrap
        font.pixelSize: Theme.smallFont
        opacity: 0.7

        HoverHandler {
            id: planHover
        }

        ToolTip.visible: planHover.hovered && status.planHelp.length > 0
        ToolTip.text: status.planHelp
    }

    Label {
        objectName: "preparationStatus"
        Layout.fillWidth: true
        visible: status.statusText.length > 0
        text: status.statusText
        wrapMode: Text.Wrap
        font.pixelSize: Theme.smallFont
        opacity: 0.7
    }
}
