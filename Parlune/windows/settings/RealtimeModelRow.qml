import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.windows.settings
import Parlune.session

// A row of the settings window's pages.
RowLayout {
    id: modelRow
    required property SettingsController controller
    enabled: !modelRow.controller.isSettingsLocked
    Label {
        text: qsTr("Model")
        Layout.preferredWidth: 88
    }
    ComboBox {
        objectName: "realtime.model"
        Accessible.name: qsTr("Model")
        Layout.preferredWidth: 240
        model: ["gpt-realtime-translate"]
        currentIndex: Math.max(0, indexOfValue(modelRow.controller.openAIRealtimeModel))
        onActivated: index => modelRow.controller.writeOpenAIRealtimeModel(valueAt(index))
    }
}
