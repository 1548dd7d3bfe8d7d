#pragma once

// A window whose height follows its content, within the screen it is on. The window manager sees a
// fixed height (minimum = maximum), so every change widens the limits first, resizes, then fixes them
// at the new height: a resize asked while the old limits stand is refused by the window manager,
// which would leave the X window at its old size while the scene is drawn at the new one (and
// clicks land away from what is drawn). A window that would reach below its screen's available
// area moves up into it. A popup beside a tray icon keeps clear of the icon: its room is the part of
// the available area on its side of the icon. Main thread only.

#include <QMargins>
#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QRect>
#include <QtQml/qqmlregistration.h>

namespace parlune::windows::common {

// The room a window manager's frame takes, assumed before a window is first shown (the title bar
// above, borders around): Theme.frameWidth and Theme.frameHeight in all.
inline constexpr QMargins kAssumedFrame{8, 40, 8, 8};

// Where the frame of a window of this size (its content's) goes to open centred on a screen of this
// available area, moved in so that the frame stays within the area (its title bar first, where it
// cannot all fit). For QWindow::setFramePosition: the window manager puts the frame there.
QPoint centredFramePosition(const QSize& size, const QRect& available, const QMargins& frame);

// The height a window of this content height gets on a screen with this available area, with the
// frame the window manager adds above and below it.
int fittedWindowHeight(int contentHeight, const QRect& available, int frameHeight);

// The part of the available area on the side of `icon` away from the nearer edge (below an icon in the
// upper half, above one in the lower half); the whole area when the icon lies outside it or is empty.
QRect roomBeside(const QRect& available, const QRect& icon);

class FittedWindowHeight : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QQuickWindow* window READ window WRITE setWindow NOTIFY windowChanged)
    // The height the content asks for; the window gets it, or the screen's available height.
    Q_PROPERTY(int contentHeight READ contentHeight WRITE setContentHeight NOTIFY contentHeightChanged)
    // The window's height after the last fit.
    Q_PROPERTY(int height READ height NOTIFY heightChanged)
    // The tallest the window may be where it is: the room on its screen (beside the icon it keeps clear
    // of), less its frame.
    Q_PROPERTY(int room READ room NOTIFY roomChanged)

public:
    explicit FittedWindowHeight(QObject* parent = nullptr);

    QQuickWindow* window() const { return m_window; }
    void setWindow(QQuickWindow* window);
    int contentHeight() const { return m_contentHeight; }
    void setContentHeight(int height);
    int height() const { return m_height; }
    int room() const { return m_room; }
    // The tray icon the window opens beside, in screen coordinates; an empty one for none.
    void keepClearOf(const QRect& icon);

    // Fits the window now: on a change of the content, the screen or the window's visibility.
    Q_INVOKABLE void fit();

signals:
    void windowChanged();
    void contentHeightChanged();
    void heightChanged();
    void roomChanged();

private:
    void watchScreen(QScreen* screen);

    QPointer<QQuickWindow> m_window;
    QMetaObject::Connection m_screenConnection;
    int m_contentHeight = 0;
    int m_height = 0;
    int m_room = 0;
    QRect m_clearOf;
};

} // namespace parlune::windows::common
