import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.style
import Parlune.windows.settings
import Parlune.windows.common
import Parlune.session

// The settings window: four pages over one working copy of the stored settings. Every control
// writes through SettingsController; the page chosen is shared with the guide that opens it.
ColumnLayout {
    id: view

    required property AppViewModel appViewModel
    required property Navigator navigator
    // "model/translation" is the Model page scrolled to its translation section.
    readonly property string selectedTab: navigator.settingsTab.split("/")[0]
    readonly property var tabs: ["audio", "model", "openAI", "display"]

    SettingsController {
        id: controller
        appViewModel: view.appViewModel
    }

    Component.onCompleted: controller.reloadFromSettings()

    function windowAppeared() {
        controller.windowAppeared();
    }

    TabBar {
        Layout.fillWidth: true
        currentIndex: Math.max(0, view.tabs.indexOf(view.selectedTab))
        onCurrentIndexChanged: {
            if (view.tabs[currentIndex] !== view.selectedTab)
                view.navigator.settingsTab = view.tabs[currentIndex];
        }

        ChoiceTabButton {
            text: qsTr("Audio")
        }
        ChoiceTabButton {
            text: qsTr("Model")
        }
        ChoiceTabButton {
            text: qsTr("OpenAI")
        }
        ChoiceTabButton {
            text: qsTr("Display")
        }
    }

    StackLayout {
        Layout.fillWidth: true
        Layout.fillHeight: true
        currentIndex: Math.max(0, view.tabs.indexOf(view.selectedTab))

        SettingsAudioTab {
            appViewModel: view.appViewModel
            navigator: view.navigator
            settings: controller
        }

        SettingsModelTab {
            appViewModel: view.appViewModel
            navigator: view.navigator
            settings: controller
        }

        SettingsEnginesTab {
            appViewModel: view.appViewModel
            navigator: view.navigator
            settings: controller
        }

        SettingsDisplayTab {
            appViewModel: view.appViewModel
            navigator: view.navigator
            settings: controller
        }
    }
}
