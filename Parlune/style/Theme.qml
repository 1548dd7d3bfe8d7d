pragma Singleton
import QtQuick

// The application's one appearance: text colours from the system palette, the three message tones, font
// sizes (pixels), spacings, margins and corner radii, and the light and dark window palettes, of which a
// window takes the one of the scheme it asks for (the desktop's, or the caption appearance's). Caption
// colours follow the caption appearance and live with the captions.
QtObject {
    id: theme

    readonly property SystemPalette palette: SystemPalette {
        colorGroup: SystemPalette.Active
    }

    // A colour at the given opacity, to lay over what is drawn behind it.
    function tint(c: color, alpha: real): color {
        return Qt.rgba(c.r, c.g, c.b, alpha);
    }

    readonly property color text: palette.windowText
    // Between the text and the window colour, so that it reads as secondary on light and dark palettes.
    readonly property color secondaryText: Qt.rgba(0.6 * palette.windowText.r + 0.4 * palette.window.r, 0.6 * palette.windowText.g + 0.4 * palette.window.g, 0.6 * palette.windowText.b + 0.4 * palette.window.b, 1)

    // The three message tones (red, amber, green) for text and symbols, each in a deep shade for light
    // backgrounds and a bright one for dark backgrounds. A window may be dark on a light desktop, so a
    // tone is asked for on the colour it is drawn on (the item's palette.window, .base or .button):
    // the shade that reads better there, taken further towards black or white when a desktop's
    // background is so mid-grey that it reads at less than 4.5:1.
    readonly property color negativeDeep: "#b71c1c"
    readonly property color negativeBright: "#ff8a80"
    readonly property color neutralDeep: "#8f5500"
    readonly property color neutralBright: "#ffa94d"
    readonly property color positiveDeep: "#1b6b2e"
    readonly property color positiveBright: "#6cc674"
    function negativeOn(background: color): color {
        return toneOn(negativeDeep, negativeBright, background);
    }
    function neutralOn(background: color): color {
        return toneOn(neutralDeep, neutralBright, background);
    }
    function positiveOn(background: color): color {
        return toneOn(positiveDeep, positiveBright, background);
    }
    // A tone as a button's text (Delete, Forget), given the palette of what holds the button (the
    // button's own would make its text depend on itself). It reads on the lightest part of the face
    // the Fusion style draws: the palette's button colour lightened, the more the darker it is, and
    // lightened again at the top of its gradient.
    function negativeOnButton(colors: Palette): color {
        return negativeOn(buttonFace(colors));
    }
    function buttonFace(colors: Palette): color {
        const button = colors.button;
        const grey = (11 * button.r + 16 * button.g + 5 * button.b) / 32 * 255;
        return Qt.lighter(Qt.lighter(button, 1 + Math.max(1, (180 - grey) / 6) / 100), 1.24);
    }
    readonly property real toneContrast: 4.5
    function toneOn(deep: color, bright: color, background: color): color {
        const onDark = contrast(bright, background) > contrast(deep, background);
        const shade = onDark ? bright : deep;
        const end = onDark ? Qt.rgba(1, 1, 1, 1) : Qt.rgba(0, 0, 0, 1);
        let drawn = shade;
        for (let step = 1; step <= 10 && contrast(drawn, background) < toneContrast; ++step)
            drawn = Qt.tint(shade, tint(end, step / 10));
        return drawn;
    }
    // The negative tone as a fill behind textOnTone (the recording symbol): white reads on it at 5:1,
    // and it stands apart from light and dark buttons alike.
    readonly property color negativeFill: "#d32f2f"
    // Symbols drawn on a tone fill or on the accent colour, and the tone of something switched off.
    readonly property color textOnTone: "white"
    readonly property color inactive: "grey"
    // A mid grey that, laid thinly over a window (tint), marks an area on light and dark windows alike.
    readonly property color shade: Qt.rgba(0.5, 0.5, 0.5, 1)

    // The small capitals and badges beside captions ("TRANSLATION", "Draft", a language code).
    readonly property int labelFont: 10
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
    // The caption panel's corners and the guide's step cards.
    readonly property int largeRadius: 14
    // A border or a line between sections.
    readonly property int lineWidth: 1

    // What a window manager's frame takes beyond a window (its title bar above, its borders), kept
    // free when a window is sized to the screen, so that the title bar stays on screen too. A window
    // is at most the screen's available size less these (`Screen.desktopAvailableWidth/Height`).
    readonly property int frameWidth: 16
    readonly property int frameHeight: 48
    function fittedWidth(wanted: int, available: int): int {
        return Math.max(160, Math.min(wanted, available - frameWidth));
    }
    function fittedHeight(wanted: int, available: int): int {
        return Math.max(120, Math.min(wanted, available - frameHeight));
    }

    // Whether the palette Qt has from the platform is a dark one.
    readonly property bool platformDark: palette.window.hslLightness < 0.5

    // The theme's light or dark palette.
    function windowPalette(dark: bool): Palette {
        return dark ? darkWindowPalette : lightWindowPalette;
    }
    // Paints a window with the palette of the scheme it asks for (WindowColors does, when it is made
    // and on every change): the desktop's own palette while it is of that scheme, else the theme's.
    // Role by role: on Qt 6.4 a window given a second Palette object keeps roles of the first, and
    // resetting a window's palette crashes.
    readonly property var paletteRoles: ["alternateBase", "base", "button", "buttonText", "dark", "highlight", "highlightedText", "light", "mid", "midlight", "placeholderText", "shadow", "text", "window", "windowText"]
    readonly property var disabledPaletteRoles: ["buttonText", "highlight", "highlightedText", "text", "windowText"]
    readonly property SystemPalette disabledSystemPalette: SystemPalette {
        colorGroup: SystemPalette.Disabled
    }
    function paint(target: var, dark: bool) {
        const desktop = dark === platformDark;
        const chosen = windowPalette(dark);
        const source = desktop ? palette : chosen;
        const disabled = desktop ? disabledSystemPalette : chosen.disabled;
        for (const role of paletteRoles)
            target.palette[role] = source[role];
        for (const role of disabledPaletteRoles)
            target.palette.disabled[role] = disabled[role];
    }

    // One reading of "selected" across the windows: the chosen tab, segment or row is drawn in the
    // palette's highlight with its highlighted text, the others in the button colour. A chosen control
    // that cannot be used keeps its choice readable: the highlight muted towards the window colour,
    // under whichever of the window's text and window colour reads better on it, at full opacity.
    function selectedFill(colors: Palette, selected: bool, enabled: bool): color {
        if (!selected)
            return colors.button;
        if (enabled)
            return colors.highlight;
        return Qt.tint(colors.active.highlight, tint(colors.active.window, 0.55));
    }
    function selectedText(colors: Palette, selected: bool, enabled: bool): color {
        if (!selected)
            return colors.buttonText;
        if (enabled)
            return colors.highlightedText;
        return readableOn(selectedFill(colors, true, false), colors.active.windowText, colors.active.window);
    }
    // And of "disabled": a control that cannot be used is drawn at this opacity, whatever its tone,
    // unless it is the chosen one of its row.
    readonly property real disabledOpacity: 0.45
    function choiceOpacity(selected: bool, enabled: bool): real {
        return enabled || selected ? 1 : disabledOpacity;
    }

    // The relative luminance of a colour and the contrast ratio of two, as the web's accessibility
    // guidelines define them (text reads at 4.5 and more), and of two colours the one that reads
    // better on a fill.
    function luminance(c: color): real {
        const channel = v => v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4);
        return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
    }
    function contrast(a: color, b: color): real {
        const first = luminance(a);
        const second = luminance(b);
        return (Math.max(first, second) + 0.05) / (Math.min(first, second) + 0.05);
    }
    function readableOn(fill: color, first: color, second: color): color {
        return contrast(first, fill) >= contrast(second, fill) ? first : second;
    }

    // Neutral light and dark palettes of the same build as the desktops' own (grey windows, a blue
    // highlight).
    readonly property Palette lightWindowPalette: Palette {
        alternateBase: "#f7f7f7"
        base: "#ffffff"
        button: "#efefef"
        buttonText: "#1c1c1c"
        dark: "#a0a0a0"
        highlight: "#2f65b9"
        highlightedText: "#ffffff"
        light: "#ffffff"
        mid: "#c4c4c4"
        midlight: "#e3e3e3"
        placeholderText: "#767676"
        shadow: "#696969"
        text: "#1c1c1c"
        window: "#efefef"
        windowText: "#1c1c1c"
        toolTipBase: "#ffffdc"
        toolTipText: "#1c1c1c"
        disabled.buttonText: "#9a9a9a"
        disabled.highlight: "#b8b8b8"
        disabled.highlightedText: "#eeeeee"
        disabled.text: "#9a9a9a"
        disabled.windowText: "#9a9a9a"
    }

    readonly property Palette darkWindowPalette: Palette {
        alternateBase: "#3a3a3a"
        base: "#2a2a2a"
        button: "#3c3c3c"
        buttonText: "#eeeeee"
        dark: "#1e1e1e"
        highlight: "#3a76c4"
        highlightedText: "#ffffff"
        light: "#505050"
        mid: "#4a4a4a"
        midlight: "#444444"
        placeholderText: "#9a9a9a"
        shadow: "#141414"
        text: "#eeeeee"
        window: "#303030"
        windowText: "#eeeeee"
        toolTipBase: "#3c3c3c"
        toolTipText: "#eeeeee"
        disabled.buttonText: "#7a7a7a"
        disabled.highlight: "#4a4a4a"
        disabled.highlightedText: "#9a9a9a"
        disabled.text: "#7a7a7a"
        disabled.windowText: "#7a7a7a"
    }
}
