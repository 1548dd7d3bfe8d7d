import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.windows.settings
import Parlune.session

// The cloud realtime translation's own language lists; a stored language they lack shows no row.
RowLayout {
    id: languageRow
    required property SettingsController controller
    required property bool isSource
    readonly property string title: languageRow.isSource ? qsTr("From") : qsTr("To")
    enabled: !languageRow.controller.isSettingsLocked
    Label {
        text: languageRow.title
        Layout.preferredWidth: 72
    }
    ComboBox {
        objectName: languageRow.isSource ? "realtime.source" : "realtime.target"
        Accessible.name: languageRow.title
        Layout.preferredWidth: 240
        textRole: "name"
        valueRole: "code"
        model: languageRow.isSource ? languageRow.controller.realtimeSourceLanguageOptions : languageRow.controller.realtimeTargetLanguageOptions
        currentIndex: languageRow.isSource ? languageRow.controller.realtimeSourceIndex : languageRow.controller.realtimeTargetIndex
        onActivated: index => {
            if (languageRow.isSource)
                languageRow.controller.chooseSourceLanguage(valueAt(index));
            else
                languageRow.controller.chooseTargetLanguage(valueAt(index));
        }
    }
}
