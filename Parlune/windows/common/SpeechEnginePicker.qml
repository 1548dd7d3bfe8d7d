import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.style
import Parlune.windows.common
import Parlune.session

// The speech engine menu; rows, value and lock come from SpeechEngineSelection.
ColumnLayout {
    id: picker

    required property AppViewModel appViewModel
    property bool localOnly: false
    property bool showsLabel: true

    spacing: Theme.spacing

    SpeechEngineSelection {
        id: selection
        appViewModel: picker.appViewModel
        localOnly: picker.localOnly
    }

    Label {
        visible: picker.showsLabel
        text: qsTr("Speech engine")
    }

    ComboBox {
        objectName: "speech.engine"
        Accessible.name: qsTr("Speech engine")
        Layout.fillWidth: true
        enabled: !selection.locked
        model: selection.rows
        textRole: "label"
        valueRole: "tag"
        currentIndex: selection.currentIndex
        onActivated: index => selection.selectTag(selection.rows[index].tag)
    }

    Label {
        Layout.fillWidth: true
        visible: selection.realtimeCaption.length > 0
        text: selection.realtimeCaption
        wrapMode: Text.Wrap
        font.pixelSize: Theme.bodyFont
        opacity: 0.7
    }
}
