import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.windows.common
import Parlune.session

// The translation method menu; rows, value and lock come from TranslationSettingsSelection.
RowLayout {
    id: picker

    required property AppViewModel appViewModel

    TranslationSettingsSelection {
        id: selection
        appViewModel: picker.appViewModel
    }

    Label {
        text: qsTr("Method")
    }

    ComboBox {
        objectName: "translation.method"
        Accessible.name: qsTr("Translation method")
        Layout.fillWidth: true
        enabled: !selection.locked
        model: selection.methodRows
        textRole: "label"
        valueRole: "tag"
        currentIndex: selection.methodIndex
        onActivated: index => selection.chooseMethod(selection.methodRows[index].tag)
    }
}
