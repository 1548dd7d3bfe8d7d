import QtQuick
import QtQuick.Controls
import Parlune.captions

// A small icon button that switches the captions between light and dark.
AbstractButton {
    id: button

    // The application's AppSettings.
    required property QtObject settings
    // The colour scheme around the button.
    required property bool surroundingDark

    readonly property CaptionAppearanceToggle toggle: appearanceToggle

    implicitWidth: 30
    implicitHeight: 30
    hoverEnabled: true
    focusPolicy: Qt.TabFocus // reached with Tab; a click leaves the keyboard where it was
    Accessible.name: appearanceToggle.helpText
    ToolTip.visible: button.hovered
    ToolTip.text: appearanceToggle.helpText
    ToolTip.delay: 600

    CaptionAppearanceToggle {
        id: appearanceToggle
        settings: button.settings
        surroundingDark: button.surroundingDark
    }

    background: Rectangle {
        radius: 7
        color: "transparent"
    }
    contentItem: Item {
        CaptionSymbol {
            anchors.centerIn: parent
            name: appearanceToggle.symbolName
            color: appearanceToggle.foregroundColor
            size: 14
        }
    }
    onClicked: appearanceToggle.toggleAppearance()
}
