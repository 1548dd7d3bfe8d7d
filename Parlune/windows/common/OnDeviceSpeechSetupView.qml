import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.style
import Parlune.windows.common
import Parlune.session

// The on-device recognizer's state for the spoken language and its prepare button; every text
// and flag comes from OnDeviceSpeechSetup.
ColumnLayout {
    id: view

    required property AppViewModel appViewModel
    property bool showsPrepareButton: true
    property bool compact: false

    spacing: Theme.spacing

    OnDeviceSpeechSetup {
        id: setup
        appViewModel: view.appViewModel
    }

    TranslationLanguagePicker {
        Layout.fillWidth: true
        appViewModel: view.appViewModel
        direction: TranslationLanguagePicker.Source
        title: qsTr("Spoken language")
    }

    Label {
        Layout.fillWidth: true
        visible: !view.compact
        text: setup.languageCaption
        wrapMode: Text.Wrap
        font.pixelSize: Theme.bodyFont
        opacity: 0.7
    }

    Label {
        Layout.fillWidth: true
        visible: setup.availabilityNotice.length > 0
        text: setup.availabilityNotice
        wrapMode: Text.Wrap
        font.pixelSize: Theme.bodyFont
        opacity: 0.7
    }

    Label {
        objectName: "apple-speech.status"
        Accessible.name: text
        Layout.fillWidth: true
        // The recognizer's status often repeats the availability notice word for word; show it once.
        visible: setup.statusText.length > 0 && setup.statusText !== setup.availabilityNotice
        text: setup.statusText
        wrapMode: Text.Wrap
        font.pixelSize: Theme.bodyFont
        opacity: 0.7
    }

    BusyIndicator {
        visible: setup.showsProgress && setup.progressIndeterminate
        running: visible
        implicitWidth: 24
        implicitHeight: 24
    }

    ProgressBar {
        Layout.fillWidth: true
        visible: setup.showsProgress && !setup.progressIndeterminate
        from: 0
        to: 1
        value: setup.progressValue
    }

    TextEdit {
        Layout.fillWidth: true
        visible: setup.errorText.length > 0
        text: setup.errorText
        readOnly: true
        selectByMouse: true
        wrapMode: Text.Wrap
        color: Theme.negativeOn(palette.window)
        font.pixelSize: Theme.bodyFont
    }

    Button {
        objectName: "apple-speech.prepare"
        Accessible.name: text
        visible: view.showsPrepareButton
        text: setup.prepareTitle
        enabled: setup.prepareEnabled
        onClicked: setup.prepare()
    }

    Label {
        Layout.fillWidth: true
        visible: !view.compact
        text: setup.scopeCaption
        wrapMode: Text.Wrap
        font.pixelSize: Theme.bodyFont
        opacity: 0.7
    }
}
