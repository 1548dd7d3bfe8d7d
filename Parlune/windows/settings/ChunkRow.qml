import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.windows.settings
import Parlune.session

// A row of the settings window's pages.
RowLayout {
    id: chunk
    required property SettingsController controller
    property double value: 1
    property string label: ""
    signal moved(double seconds)
    enabled: !chunk.controller.isSettingsLocked
    Label {
        text: qsTr("Audio chunk")
        Layout.preferredWidth: 88
    }
    Slider {
        Accessible.name: qsTr("Audio chunk")
        Layout.fillWidth: true
        from: 0.5
        to: 2.0
        stepSize: 0.25
        value: chunk.value
        onMoved: chunk.moved(value)
    }
    Label {
        text: chunk.label
        Layout.preferredWidth: 44
        horizontalAlignment: Text.AlignRight
    }
}
