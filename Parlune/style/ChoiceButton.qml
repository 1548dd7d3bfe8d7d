import QtQuick
import QtQuick.Controls
import Parlune.style

// One of a row of choices (a mode, a quality, an appearance), drawn as the theme reads "selected" and
// "disabled", the same as a ChoiceTabButton.
Button {
    id: control

    checkable: true
    opacity: Theme.choiceOpacity(checked, enabled)

    contentItem: Label {
        text: control.text
        font: control.font
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        color: Theme.selectedText(control.palette, control.checked, control.enabled)
    }

    background: Rectangle {
        implicitWidth: 64
        implicitHeight: 28
        radius: Theme.smallRadius
        color: Qt.darker(Theme.selectedFill(control.palette, control.checked, control.enabled), control.down ? 1.12 : (control.hovered ? 1.04 : 1))
        border.color: control.checked ? control.palette.active.highlight : control.palette.mid
        border.width: Theme.lineWidth
    }
}
