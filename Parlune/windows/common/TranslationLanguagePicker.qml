import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.windows.common
import Parlune.session

// A menu of source or target languages under the title its host gives it. The source picker also
// refreshes the on-device recognizer's report while it is shown, since its rows come from there.
RowLayout {
    id: picker

    enum Direction {
        Source,
        Target
    }

    required property AppViewModel appViewModel
    property int direction: TranslationLanguagePicker.Source
    property string title: ""
    // Pickers stacked in one host line up their menus by giving their titles one width.
    property real titleWidth: -1
    readonly property bool isSource: picker.direction === TranslationLanguagePicker.Source

    TranslationSettingsSelection {
        id: selection
        appViewModel: picker.appViewModel
        task: picker.isSource ? TranslationSettingsSelection.SpokenLanguageStatus : TranslationSettingsSelection.NoTask
        active: picker.visible
    }

    Label {
        visible: picker.title.length > 0
        text: picker.title
        Layout.preferredWidth: picker.titleWidth
    }

    ComboBox {
        objectName: picker.isSource ? "translation.source" : "translation.target"
        Accessible.name: picker.title.length > 0 ? picker.title : (picker.isSource ? qsTr("Spoken language") : qsTr("Translation language"))
        Layout.fillWidth: true
        enabled: !selection.locked
        model: picker.isSource ? selection.sourceRows : selection.targetRows
        textRole: "name"
        valueRole: "code"
        currentIndex: picker.isSource ? selection.sourceIndex : selection.targetIndex
        onActivated: index => {
            if (picker.isSource)
                selection.chooseSourceLanguage(selection.sourceRows[index].code);
            else
                selection.chooseTargetLanguage(selection.targetRows[index].code);
        }
    }
}
