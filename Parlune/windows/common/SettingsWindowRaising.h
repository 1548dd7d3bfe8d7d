#pragma once

// Bringing the settings window forward when it is opened from the tray menu or the guide: every
// visible top-level window whose title names the settings ("settings", else "preferences", in any
// case) is restored, raised and asked to become the active window.

#include <QList>
#include <QStringList>

class QWindow;

namespace parlune::windows::common {

// The positions, in order, of the titles that name the settings.
QList<int> settingsWindowIndexes(const QStringList& titles);

// Main thread; does nothing when no settings window is on screen.
void bringSettingsWindowToFront();

} // namespace parlune::windows::common
