pragma Singleton
import QtQuick

// The windows' one appearance: text colours from the system palette, the three message tones, three font
// sizes (pixels), spacings, margins and corner radii, and the window palettes that follow the caption
// appearance. Caption colours follow the caption appearance and live with the captions.
QtObject {
    id: theme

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

    // Whether the desktop's palette is a dark one.
    readonly property bool desktopDark: palette.window.hslLightness < 0.5

    // The palette of a window whose colours follow the caption appearance (light or dark captions, or
    // the desktop's when the captions follow the desktop). Bind a window's `palette` to it; the controls
    // in it follow.
    function windowPalette(dark: bool): Palette {
        return dark ? darkWindowPalette : lightWindowPalette;
    }

    // One reading of "selected" across the windows: the chosen tab, segment or row is drawn in the
    // palette's highlight with its highlighted text, the others in the button colour.
    function selectedFill(colors: Palette, selected: bool): color {
        return selected ? colors.highlight : colors.button;
    }
    function selectedText(colors: Palette, selected: bool): color {
        return selected ? colors.highlightedText : colors.buttonText;
    }
    // And of "disabled": a control that cannot be used is drawn at this opacity, whatever its tone.
    readonly property real disabledOpacity: 0.45

    readonly property Palette lightWindowPalette: Palette {
        alternateBase: "#f3f5f9"
        base: "#ffffff"
        button: "#eceef2"
        buttonText: "#1e2430"
        dark: "#9da3ad"
        highlight: "#3d5eb5"
        highlightedText: "#ffffff"
        light: "#ffffff"
        mid: "#c4c8d0"
        midlight: "#e2e5ea"
        placeholderText: "#7c8494"
        shadow: "#6b7080"
        text: "#1e2430"
        window: "#f7f8fb"
        windowText: "#1e2430"
        toolTipBase: "#ffffdc"
        toolTipText: "#1e2430"
        disabled.buttonText: "#9aa0ab"
        disabled.highlight: "#b8bcc4"
        disabled.highlightedText: "#eceef2"
        disabled.text: "#9aa0ab"
        disabled.windowText: "#9aa0ab"
    }

    readonly property Palette darkWindowPalette: Palette {
        alternateBase: "#1d2636"
        base: "#141b28"
        button: "#263043"
        buttonText: "#eaeef6"
        dark: "#0c111a"
        highlight: "#6f93e8"
        highlightedText: "#0f1522"
        light: "#3a465e"
        mid: "#3a4760"
        midlight: "#303b52"
        placeholderText: "#8a94a8"
        shadow: "#05080d"
        text: "#eaeef6"
        window: "#182030"
        windowText: "#eaeef6"
        toolTipBase: "#263043"
        toolTipText: "#eaeef6"
        disabled.buttonText: "#6b7488"
        disabled.highlight: "#3a4458"
        disabled.highlightedText: "#8a94a8"
        disabled.text: "#6b7488"
        disabled.windowText: "#6b7488"
    }
}
