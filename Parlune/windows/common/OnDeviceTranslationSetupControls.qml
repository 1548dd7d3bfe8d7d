import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.style
import Parlune.windows.common
import Parlune.session

// The on-device translator's status for the chosen pair and the button that prepares it; the pair
// is checked again whenever either language changes while this is shown.
ColumnLayout {
    id: controls

    required property AppViewModel appViewModel

    spacing: Theme.spacing

    TranslationSettingsSelection {
        id: selection
        appViewModel: controls.appViewModel
        task: TranslationSettingsSelection.TranslationAvailability
        active: controls.visible
    }

    Label {
        objectName: "translation.status"
        Accessible.name: text
        Layout.fillWidth: true
        visible: selection.languageStatus.length > 0
        text: selection.languageStatus
        wrapMode: Text.Wrap
        font.pixelSize: Theme.bodyFont
        opacity: 0.7
    }

    Button {
        objectName: "translation.prepare"
        Accessible.name: text
        Accessible.description: toolTipText
        readonly property string toolTipText: qsTr("Checks that Apertium has this language pair installed. A missing pair names the system package to install; Parlune does not install packages itself.")
        text: qsTr("Prepare Translation Languages…")
        font.pixelSize: Theme.bodyFont
        enabled: !selection.locked
        hoverEnabled: true
        ToolTip.visible: hovered
        ToolTip.text: toolTipText
        onClicked: selection.prepareTranslationLanguages()
    }
}
