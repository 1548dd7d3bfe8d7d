#pragma once

// The application's permanent presence: an icon in the desktop's tray (StatusNotifier on current
// desktops) that opens the menu-bar window when clicked, with a small menu to open it or quit.
// The icon is an outline waveform while idle and a red filled one while recording.

#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QSystemTrayIcon>

namespace parlune::app {

// The status icon drawn at `size` pixels square.
QImage drawStatusIcon(bool recording, int size);
QIcon statusIcon(bool recording);

// Where a popup of `size` goes next to `anchor` (the tray icon, or the pointer when the tray does
// not say where its icon is): below an anchor in the upper half of the screen, above one in the
// lower half, centred on it and kept inside `available`.
QPoint popupPosition(const QRect& anchor, const QSize& size, const QRect& available);

class TrayIcon : public QObject {
    Q_OBJECT

public:
    explicit TrayIcon(QObject* parent = nullptr);

    void show() { m_icon.show(); }
    void setRecording(bool recording);
    // The icon's place on screen; a one-pixel rectangle at the pointer when the tray keeps it.
    QRect anchor() const;

signals:
    void activated(); // clicked: show or hide the menu-bar window
    void openRequested();
    void quitRequested();

private:
    QSystemTrayIcon m_icon;
    QMenu m_menu;
    bool m_recording = false;
};

} // namespace parlune::app
