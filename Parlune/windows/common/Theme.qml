pragma Singleton
import QtQuick

// The windows' one appearance: text colours from the system palette, the three message tones, three font
// sizes (pixels), spacings, margins and corner radii. Caption colours follow the caption appearance and
// live with the captions.
QtObject {
    readonly property SystemPalette palette: SystemPalette {
        colorGroup: SystemPalette.Active
    }

    readonly property color text: palette.windowText
    // Between the text and the window colour, so that it reads as secondary on light and dark palettes.
    readonly property color secondaryText: Qt.rgba(0.6 * palette.windowText.r + 0.4 * palette.window.r, 0.6 * palette.windowText.g + 0.4 * palette.window.g, 0.6 * palette.windowText.b + 0.4 * palette.window.b, 1)

    readonly property color negative: "red"
    readonly property color neutral: "orange"
    readonly property color positive: "green"
    // Symbols drawn on a tone or on the accent colour, and the tone of something switched off.
    readonly property color textOnTone: "white"
    readonly property color inactive: "grey"

    readonly property int smallFont: 11
    readonly property int bodyFont: 12
    readonly property int titleFont: 16

    readonly property int smallSpacing: 4
    readonly property int spacing: 8
    readonly property int largeSpacing: 12
    readonly property int margin: 12
    readonly property int largeMargin: 16
    readonly property int smallRadius: 3
    readonly property int radius: 10
}
