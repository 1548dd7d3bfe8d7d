#pragma once

// A window whose height follows its content, within the screen it is on. The window manager sees a
// fixed height (minimum = maximum), so every change widens the limits first, resizes, then fixes them
// at the new height: a resize asked while the old limits stand is refused by the window manager,
// which would leave the X window at its old size while the scene is drawn at the new one (and
// clicks land away from what is drawn). A window that would reach below its screen's available
// area moves up into it. Main thread only.

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QRect>
#include <QtQml/qqmlregistration.h>

namespace parlune::windows::common {

// The height a window of this content height gets on a screen with this available area, with the
// frame the window manager adds above and below it.
int fittedWindowHeight(int contentHeight, const QRect& available, int frameHeight);

class FittedWindowHeight : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QQuickWindow* window READ window WRITE setWindow NOTIFY windowChanged)
    // The height the content asks for; the window gets it, or the screen's available height.
    Q_PROPERTY(int contentHeight READ contentHeight WRITE setContentHeight NOTIFY contentHeightChanged)
    // The window's height after the last fit.
    Q_PROPERTY(int height READ height NOTIFY heightChanged)

public:
    explicit FittedWindowHeight(QObject* parent = nullptr);

    QQuickWindow* window() const { return m_window; }
    void setWindow(QQuickWindow* window);
    int contentHeight() const { return m_contentHeight; }
    void setContentHeight(int height);
    int height() const { return m_height; }

    // Fits the window now: on a change of the content, the screen or the window's visibility.
    Q_INVOKABLE void fit();

signals:
    void windowChanged();
    void contentHeightChanged();
    void heightChanged();

private:
    void watchScreen(QScreen* screen);

    QPointer<QQuickWindow> m_window;
    QMetaObject::Connection m_screenConnection;
    int m_contentHeight = 0;
    int m_height = 0;
};

} // namespace parlune::windows::common
