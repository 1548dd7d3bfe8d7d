import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.style
import Parlune.windows.quickstart

// The last card: start a recording from the guide and watch the live caption until the first one
// arrives.
ColumnLayout {
    id: step

    required property QuickStartPresenter guide

    spacing: Theme.largeSpacing

    Label {
        objectName: "quick-start.caption.done"
        visible: step.guide.isComplete
        text: "\u2713 " + qsTr("Your first caption appeared")
        color: Theme.positiveOn(palette.base)
        font.family: "DejaVu Sans"
    }
    Label {
        Layout.fillWidth: true
        text: qsTr("Play speech from a video or meeting on this computer, then start recording here. Captions will appear below and in the floating overlay. Parlune captures system audio, not your microphone.")
        wrapMode: Text.Wrap
    }

    RowLayout {
        Button {
            objectName: "quick-start.record"
            highlighted: true
            opacity: enabled ? 1 : Theme.disabledOpacity // a disabled highlighted button must not look enabled
            text: step.guide.recordTitle
            enabled: step.guide.recordEnabled
            onClicked: step.guide.toggleRecording()
        }
        Button {
            objectName: "quick-start.overlay"
            text: step.guide.overlayTitle
            onClicked: step.guide.toggleOverlay()
        }
    }

    Label {
        objectName: "quick-start.status"
        Layout.fillWidth: true
        text: step.guide.statusMessage
        font.pixelSize: Theme.bodyFont
        opacity: 0.7
        wrapMode: Text.Wrap
    }

    Rectangle {
        objectName: "quick-start.liveCaption"
        Layout.fillWidth: true
        visible: step.guide.showsCaptionBox
        implicitHeight: captionText.implicitHeight + 2 * Theme.margin
        radius: Theme.radius
        color: Theme.tint(step.palette.text, 0.08)

        TextEdit {
            id: captionText
            objectName: "quick-start.liveCaption.text"
            x: Theme.margin
            y: Theme.margin
            width: parent.width - 2 * Theme.margin
            text: step.guide.captionText
            readOnly: true
            selectByMouse: true
            wrapMode: Text.Wrap
            color: step.palette.text
            font.pixelSize: Theme.titleFont
        }
    }

    // The fallback advice, until the first caption has come; Linux asks no access for capture.
    Label {
        objectName: "quick-start.caption.advice"
        Layout.fillWidth: true
        visible: !step.guide.isComplete
        text: qsTr("No caption yet? Check that speech is playing and this computer's sound is audible.")
        font.pixelSize: Theme.bodyFont
        opacity: 0.7
        wrapMode: Text.Wrap
    }
}
