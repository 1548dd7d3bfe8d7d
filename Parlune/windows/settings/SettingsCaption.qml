import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.style
import Parlune.windows.settings
import Parlune.session

// A row of the settings window's pages.
Label {
    Layout.fillWidth: true
    wrapMode: Text.WordWrap
    font.pixelSize: Theme.smallFont
    opacity: 0.7
}
