#pragma once

// The floating caption panel: a frameless tool window that stays above other windows, takes no
// keyboard focus (clicking it leaves the user's application in front) and hosts the overlay view.
// Made once, on the first show; closing hides it, and the next show brings back the same window
// with its frame and its view state. Main thread only.
//
// On Wayland the compositor decides where a window goes and whether it stays on top: placement and
// stacking are requests there.

#include <QObject>
#include <QRect>

#include <memory>
#include <optional>

class QQuickView;

namespace parlune {
class AppSettings;
}

namespace parlune::captions {

class OverlayViewModel;

// The panel's first frame on a screen with this geometry: 480 × 360, 20 px from its right edge and
// 80 px above its bottom edge.
QRect overlayInitialFrame(const QRect& screenGeometry);

// The title of the panel's window, by which the application finds it among its windows.
inline constexpr char kOverlayWindowTitle[] = "Live captions";

// Where a panel with this frame goes so that it leaves `keepClear` (the tray icon) uncovered: the frame
// itself when it does; else moved just past the area, below it when the area lies in the upper half of
// the screen and above it otherwise, within the screen.
QRect overlayFrameClearOf(const QRect& frame, const QRect& keepClear, const QRect& screenGeometry);

class OverlayWindowController : public QObject {
    Q_OBJECT

public:
    static constexpr QSize initialSize{480, 360};
    static constexpr QSize minimumSize{340, 220};

    // Copies the overlay font size and opacity settings into the model, then builds the panel.
    OverlayWindowController(OverlayViewModel& viewModel, AppSettings& settings, QObject* parent = nullptr);
    ~OverlayWindowController() override;

    // Shows the panel and raises it, whether or not the application is active.
    void showWindow();
    // Takes the panel off the screen; it keeps its frame and view state.
    void close();

    // The panel, for tests and screenshots.
    QQuickView* window() const { return m_window.get(); }

private:
    std::unique_ptr<QQuickView> m_window;
};

} // namespace parlune::captions
