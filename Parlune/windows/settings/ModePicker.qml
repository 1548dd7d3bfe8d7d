import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.style
import Parlune.windows.settings
import Parlune.session

// A row of the settings window's pages.
RowLayout {
    id: picker
    required property SettingsController controller
    enabled: !picker.controller.isSettingsLocked
    Label {
        text: qsTr("Mode")
    }
    Repeater {
        model: [["live", qsTr("Live")], ["accurate", qsTr("Accurate")], ["realtimeTranslation", qsTr("Translate")]]
        // qmllint disable unqualified
        // (Qt 6.4's linter cannot follow the picker's id into the delegate.)
        delegate: ChoiceButton {
            required property var modelData
            objectName: "mode-" + modelData[0]
            text: modelData[1]
            checked: picker.controller.modeTag === modelData[0]
            onClicked: picker.controller.chooseModeTag(modelData[0])
        }
        // qmllint enable unqualified
    }
}
