import QtQuick
import QtQuick.Controls
import Parlune.style

// A tab of a TabBar, drawn as the theme reads "selected" and "disabled": the current tab in the
// highlight colour, like the chosen ChoiceButton of a row.
TabButton {
    id: control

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
        implicitHeight: 28
        color: Qt.darker(Theme.selectedFill(control.palette, control.checked, control.enabled), control.down ? 1.12 : (control.hovered ? 1.04 : 1))
        border.color: control.checked ? control.palette.active.highlight : control.palette.mid
        border.width: Theme.lineWidth
    }
}
