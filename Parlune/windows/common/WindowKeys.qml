import QtQuick
import QtQuick.Controls
import Parlune.style
import Parlune.windows.common

// The keys every window answers as desktop windows do, and where the keyboard is: Escape closes the
// window (while `closesOnEscape`), Ctrl+W closes it and Ctrl+Q quits through the application's quit
// prompt; a dialog or a list open in the window takes its keys first. The control that the keyboard
// moved to is framed in the palette's highlight and scrolled into view. Place one in each window.
Item {
    id: keys

    required property ApplicationWindow window
    required property Navigator navigator
    property bool closesOnEscape: true

    // The item the frame is drawn around, or null.
    readonly property Item framed: framedItem(window.activeFocusItem)

    function framedItem(item: Item): Item {
        if (!item || item === keys.window.contentItem || !item.visible)
            return null;
        // In a list that the Tab key stops at and the arrows move through, the current row.
        for (let at = item; at; at = at.parent) {
            if (at instanceof ListView && at.activeFocusOnTab)
                return at.currentItem;
        }
        // Fields, editable lists and spin boxes draw their own frame while focused.
        if (item instanceof TextField || item instanceof TextArea || item instanceof ComboBox || item instanceof SpinBox)
            return null;
        // A control frames focus given by the keyboard, not by a click; other items only those the
        // Tab key stops at.
        const visual = item.visualFocus;
        if (visual === undefined ? !item.activeFocusOnTab : !visual)
            return null;
        return item;
    }

    // Where the frame goes: around the item, cut to what its clipping ancestors show.
    function place() {
        const item = keys.framed;
        if (!item) {
            frame.visible = false;
            return;
        }
        let box = item.mapToItem(frame.parent, -frame.gap, -frame.gap, item.width + 2 * frame.gap, item.height + 2 * frame.gap);
        for (let at = item.parent; at; at = at.parent) {
            if (!at.clip)
                continue;
            const cut = at.mapToItem(frame.parent, 0, 0, at.width, at.height);
            const left = Math.max(box.x, cut.x), top = Math.max(box.y, cut.y);
            const right = Math.min(box.x + box.width, cut.x + cut.width), bottom = Math.min(box.y + box.height, cut.y + cut.height);
            box = Qt.rect(left, top, Math.max(0, right - left), Math.max(0, bottom - top));
        }
        frame.x = box.x;
        frame.y = box.y;
        frame.width = box.width;
        frame.height = box.height;
        frame.visible = box.width > 2 * frame.border.width && box.height > 2 * frame.border.width;
    }

    // Scrolls each view around the item so that it shows whole, or its top when it is taller.
    function reveal(item: Item) {
        for (let at = item.parent; at; at = at.parent) {
            if (!(at instanceof Flickable) || at.contentHeight <= at.height)
                continue;
            const box = item.mapToItem(at.contentItem, 0, 0, item.width, item.height);
            const margin = Theme.spacing;
            let y = at.contentY;
            if (box.y + box.height + margin > y + at.height)
                y = box.y + box.height + margin - at.height;
            if (box.y - margin < y)
                y = box.y - margin;
            const first = at.originY - at.topMargin;
            const last = at.originY + at.contentHeight + at.bottomMargin - at.height;
            at.contentY = Math.max(first, Math.min(last, y));
        }
    }

    onFramedChanged: {
        if (keys.framed)
            keys.reveal(keys.framed);
        keys.place();
    }

    // Layouts and scrolling move the item: the frame follows before each frame is drawn.
    Connections {
        target: keys.window

        function onAfterAnimating() {
            keys.place();
        }
    }

    Rectangle {
        id: frame

        readonly property int gap: 3 // a line of the background between the control and the frame

        objectName: "focusFrame"
        parent: keys.Overlay.overlay // above the content and the dialogs
        z: 1000
        visible: false
        color: "transparent"
        radius: Theme.smallRadius
        border.width: 2
        border.color: keys.window.palette.highlight
    }

    Shortcut {
        sequence: "Escape"
        enabled: keys.closesOnEscape
        onActivated: keys.window.close()
    }

    Shortcut {
        sequence: "Ctrl+W"
        onActivated: keys.window.close()
    }

    Shortcut {
        sequence: "Ctrl+Q"
        onActivated: keys.navigator.quit()
    }
}
