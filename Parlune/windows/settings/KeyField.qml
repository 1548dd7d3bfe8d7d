import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.windows.settings
import Parlune.session

// A row of the settings window's pages.
TextField {
    id: keyField
    required property SettingsController controller
    placeholderText: qsTr("API key")
    Accessible.name: qsTr("API key")
    echoMode: TextInput.Password
    text: keyField.controller.openAIAPIKey
    enabled: !keyField.controller.isSettingsLocked && keyField.controller.apiKeyKnown
    Layout.fillWidth: true
    // Each edit is stored: there is no save step, and a key pasted just before the window
    // closes must not be lost.
    onTextEdited: keyField.controller.writeOpenAIAPIKey(text)
}
