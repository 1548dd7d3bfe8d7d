import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.style
import Parlune.windows.quickstart

// The tips section: translation, saving and history, and where to find the guide again.
ColumnLayout {
    id: tips

    required property QuickStartPresenter guide

    spacing: Theme.largeSpacing

    Label {
        Layout.fillWidth: true
        text: qsTr("Choose Translate in the Parlune window for original and translated captions. Local TranslateGemma works after a model download. System translation uses the installed Apertium language pairs.")
        wrapMode: Text.Wrap
    }
    Button {
        objectName: "quick-start.tips.translation"
        text: qsTr("Translation Settings")
        enabled: !tips.guide.isBusy
        onClicked: tips.guide.openSettingsTab("model/translation")
    }
    Label {
        Layout.fillWidth: true
        text: qsTr("Stop Recording finishes pending captions and translation. Automatic saving, when enabled, keeps your transcript in History.")
        wrapMode: Text.Wrap
    }
    RowLayout {
        Button {
            objectName: "quick-start.tips.history"
            text: qsTr("History")
            onClicked: tips.guide.openHistory()
        }
        Button {
            objectName: "quick-start.tips.display"
            text: qsTr("Save && Display Settings")
            onClicked: tips.guide.openSettingsTab("display")
        }
    }
    Label {
        Layout.fillWidth: true
        text: qsTr("Reopen this guide from the Parlune window → Quick Start Guide.")
        font.pixelSize: Theme.bodyFont
        opacity: 0.7
        wrapMode: Text.Wrap
    }
}
