import QtQuick
import Parlune.captions

// The few symbols the caption views draw, by name: "waveform", "sun.max", "moon", "arrow.down",
// "person.fill" and "person.2.fill". `size` is the font size the symbol stands beside.
Item {
    id: symbol

    property string name
    property color color: "black"
    property real size: 14

    readonly property real box: Math.ceil(symbol.size * 1.2)

    implicitWidth: symbol.box
    implicitHeight: symbol.box
    Accessible.ignored: true

    // Sun, moon and arrow are font glyphs.
    Text {
        anchors.centerIn: parent
        visible: glyph.length > 0
        readonly property string glyph: symbol.name === "sun.max" ? "\u2600" : symbol.name === "moon" ? "\u263E" : symbol.name === "arrow.down" ? "\u2193" : ""
        text: glyph
        color: symbol.color
        font.family: "DejaVu Sans"
        font.pixelSize: Math.round(symbol.size * 1.15)
    }

    component Bar: Rectangle {
        required property real level
        required property real box
        width: Math.max(1.5, box / 10)
        height: Math.max(2, level * box * 0.85)
        radius: width / 2
    }

    Row {
        anchors.centerIn: parent
        visible: symbol.name === "waveform"
        spacing: Math.max(1, symbol.box / 10)

        Bar {
            anchors.verticalCenter: parent.verticalCenter
            level: 0.35
            box: symbol.box
            color: symbol.color
        }
        Bar {
            anchors.verticalCenter: parent.verticalCenter
            level: 0.7
            box: symbol.box
            color: symbol.color
        }
        Bar {
            anchors.verticalCenter: parent.verticalCenter
            level: 1
            box: symbol.box
            color: symbol.color
        }
        Bar {
            anchors.verticalCenter: parent.verticalCenter
            level: 0.55
            box: symbol.box
            color: symbol.color
        }
        Bar {
            anchors.verticalCenter: parent.verticalCenter
            level: 0.8
            box: symbol.box
            color: symbol.color
        }
        Bar {
            anchors.verticalCenter: parent.verticalCenter
            level: 0.4
            box: symbol.box
            color: symbol.color
        }
    }

    component Person: Item {
        id: person
        required property real box
        required property color tint
        property real factor: 1
        width: person.box * 0.8 * person.factor
        height: person.box * person.factor

        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: person.width * 0.48
            height: width
            radius: width / 2
            color: person.tint
        }
        // Shoulders: the upper half of a rounded block.
        Item {
            anchors.bottom: parent.bottom
            width: person.width
            height: person.height * 0.42
            clip: true
            Rectangle {
                width: parent.width
                height: parent.height * 2
                radius: width / 2
                color: person.tint
            }
        }
    }

    Person {
        anchors.centerIn: parent
        visible: symbol.name === "person.fill"
        box: symbol.box
        tint: symbol.color
    }
    Item {
        anchors.fill: parent
        visible: symbol.name === "person.2.fill"
        Person {
            x: 0
            y: symbol.box * 0.2
            factor: 0.8
            box: symbol.box
            tint: symbol.color
        }
        Person {
            x: symbol.box * 0.38
            y: symbol.box * 0.05
            factor: 0.8
            box: symbol.box
            tint: symbol.color
        }
    }
}
