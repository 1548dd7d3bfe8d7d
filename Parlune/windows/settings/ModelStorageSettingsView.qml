import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Parlune.style
import Parlune.windows.settings
import Parlune.windows.common
import Parlune.session

// How much disk space the downloaded model files take. It measures while it is on screen, again
// on Refresh and whenever model files may have changed; it never changes files itself.
ColumnLayout {
    id: section

    required property AppViewModel appViewModel
    required property Navigator navigator

    spacing: Theme.spacing

    ModelStorageController {
        id: storage
        appViewModel: section.appViewModel
        meetingIntelligence: section.navigator.meetingIntelligence
        // On screen: its page is the current one and its window is open.
        active: section.visible && section.Window.window !== null && section.Window.window.visible
    }

    Label {
        text: qsTr("Model Storage")
        font.bold: true
    }

    RowLayout {
        Layout.fillWidth: true
        Label {
            text: qsTr("Downloaded files")
            Layout.fillWidth: true
        }
        Label {
            objectName: "storageTotal"
            text: storage.totalText
            font.family: "monospace"
            opacity: storage.hasSnapshot ? 1 : 0.7
        }
        BusyIndicator {
            visible: storage.isScanning
            running: storage.isScanning
            Layout.preferredWidth: 20
            Layout.preferredHeight: 20
        }
        ToolButton {
            objectName: "storageRefresh"
            text: "⟳"
            enabled: !storage.isScanning
            onClicked: storage.refresh()
            ToolTip.visible: hovered
            ToolTip.text: qsTr("Measure downloaded model files again")
        }
    }

    ColumnLayout {
        visible: storage.hasSnapshot
        Layout.fillWidth: true
        spacing: Theme.smallSpacing

        ToolButton {
            text: (storage.showsDetails ? "▾ " : "▸ ") + qsTr("Storage by model")
            onClicked: storage.showsDetails = !storage.showsDetails
        }
        Repeater {
            model: storage.showsDetails ? storage.entries : []
            delegate: RowLayout {
                id: row
                required property var modelData
                Layout.fillWidth: true
                Layout.topMargin: Theme.smallSpacing
                Layout.bottomMargin: Theme.smallSpacing
                spacing: Theme.largeMargin
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignTop
                    spacing: Theme.smallSpacing
                    Label {
                        text: row.modelData.title
                    }
                    Label {
                        text: row.modelData.purpose
                        font.pixelSize: Theme.smallFont
                        opacity: 0.7
                        wrapMode: Text.WordWrap
                        Layout.fillWidth: true
                    }
                }
                ColumnLayout {
                    Layout.alignment: Qt.AlignTop | Qt.AlignRight
                    Layout.minimumWidth: 8
                    spacing: Theme.smallSpacing
                    Label {
                        text: row.modelData.sizeText
                        font.family: "monospace"
                        Layout.alignment: Qt.AlignRight
                    }
                    Label {
                        visible: row.modelData.downloadText !== ""
                        text: row.modelData.downloadText
                        font.pixelSize: Theme.smallFont
                        opacity: 0.7
                        Layout.alignment: Qt.AlignRight
                    }
                }
            }
        }
        Label {
            visible: storage.isPartial
            text: qsTr("Some files could not be measured. The total is a lower bound; try Refresh when downloads finish.")
            color: Theme.neutralOn(palette.window)
            font.pixelSize: Theme.smallFont
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
        }
    }

    Label {
        text: qsTr("Includes cached copies, older versions and unfinished downloads for these models, even when they are not selected. Shared files are counted once.")
        font.pixelSize: Theme.smallFont
        opacity: 0.7
        wrapMode: Text.WordWrap
        Layout.fillWidth: true
    }
    Label {
        text: qsTr("Translation language pairs installed as system packages are not included. File sizes are separate from memory used while models run; storage used on disk can differ.")
        font.pixelSize: Theme.smallFont
        opacity: 0.7
        wrapMode: Text.WordWrap
        Layout.fillWidth: true
    }
}
