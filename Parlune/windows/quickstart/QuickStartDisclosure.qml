import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Parlune.style

// A section that opens and closes by its header: the title, optionally a detail text at the far
// end, and the content (the children given to it) while expanded.
Control {
    id: disclosure

    property string title
    property string detail
    property bool expanded: false
    // Without a background of its own (the tips), or on a light fill (the consent card).
    property bool plain: false
    default property alias content: body.data

    signal toggled

    readonly property real inset: disclosure.plain ? 0 : 14

    implicitHeight: sections.implicitHeight + 2 * disclosure.inset

    background: Rectangle {
        visible: !disclosure.plain
        radius: Theme.radius
        color: Theme.tint(disclosure.palette.text, 0.06)
    }

    ColumnLayout {
        id: sections
        x: disclosure.inset
        y: disclosure.inset
        width: disclosure.width - 2 * disclosure.inset
        spacing: 0

        AbstractButton {
            id: header
            objectName: "header"
            Layout.fillWidth: true
            Accessible.name: disclosure.title
            Accessible.role: Accessible.Button
            onClicked: disclosure.toggled()

            contentItem: RowLayout {
                Label {
                    text: disclosure.expanded ? "\u25BE" : "\u25B8"
                    font.family: "DejaVu Sans"
                    Accessible.ignored: true
                }
                Label {
                    text: disclosure.title
                    font.bold: true
                }
                Item {
                    Layout.fillWidth: true
                }
                Label {
                    objectName: "detail"
                    visible: disclosure.detail.length > 0
                    text: disclosure.detail
                    font.pixelSize: Theme.bodyFont
                    opacity: 0.7
                }
            }
        }

        ColumnLayout {
            id: body
            Layout.fillWidth: true
            Layout.topMargin: disclosure.plain ? 10 : Theme.spacing
            visible: disclosure.expanded
            spacing: disclosure.plain ? 10 : Theme.spacing
        }
    }
}
