pragma Singleton
import QtQuick
import Parlune.style
import Parlune.captions

// Whether the desktop asks for dark windows: what its settings portal says (GNOME states its choice
// only there), else what its palette is (KDE hands Qt its palette).
QtObject {
    readonly property bool dark: DesktopAppearance.prefersDark || (!DesktopAppearance.prefersLight && Theme.platformDark)
}
