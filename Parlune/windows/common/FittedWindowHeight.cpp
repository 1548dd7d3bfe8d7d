/*
 * Gives a window the height its content asks for, as far as its screen has room. Free functions do
 * the geometry, while the object keeps the window, the content height and the icon's rectangle.
 * Changes to these, to the screen or to visibility lead to fit(), which works everything out again
 * from the current state. It does nothing until there is a window and a positive content height,
 * so the setters can be called in any order.
 */
#include "Parlune/windows/common/FittedWindowHeight.h"

#include <QScreen>

#include <algorithm>

#include "core/PropertyUpdate.h"

namespace parlune::windows::common {

namespace {

// A window never shrinks below this, however small the screen says it is.
constexpr int kSmallestHeight = 120;
// Qt's largest window size, an unlimited maximum.
constexpr int kLargestHeight = (1 << 24) - 1;

} // namespace

QPoint centredFramePosition(const QSize& size, const QRect& available, const QMargins& frame)
{
    const QSize framed = size.grownBy(frame);
    const QPoint centred = available.center() - QPoint(framed.width() / 2, framed.height() / 2);
    // QRect::right() is the last column inside the area, hence the + 1 for the edge. The left and
    // top limits are applied last, so they win when the frame is larger than the area.
    const int right = available.right() + 1 - framed.width();
    const int bottom = available.bottom() + 1 - framed.height();
    return {std::max(available.left(), std::min(centred.x(), right)),
            std::max(available.top(), std::min(centred.y(), bottom))};
}

int fittedWindowHeight(int contentHeight, const QRect& available, int frameHeight)
{
    const int room = available.isValid() ? available.height() - frameHeight : contentHeight;
    // Content of 900 in a room of 700 gets 700, and in a room of 50 it gets 120. Content of 80
    // stays at 80, since the lower limit never stretches a window.
    return std::max(std::min(contentHeight, room), std::min(contentHeight, kSmallestHeight));
}

QRect roomBeside(const QRect& available, const QRect& icon)
{
    if (icon.isEmpty() || !available.intersects(icon))
        return available;
    QRect room = available;
    if (icon.center().y() < available.center().y())
        room.setTop(icon.bottom() + 1);
    else
        room.setBottom(icon.top() - 1);
    return room;
}

FittedWindowHeight::FittedWindowHeight(QObject* parent) : QObject(parent) {}

void FittedWindowHeight::keepClearOf(const QRect& icon)
{
    if (m_clearOf == icon)
        return;
    m_clearOf = icon;
    fit();
}

void FittedWindowHeight::setWindow(QQuickWindow* window)
{
    if (m_window == window)
        return;
    // Signals of the former window must stop here, or it would go on triggering fits of the new
    // one.
    if (m_window)
        disconnect(m_window, nullptr, this, nullptr);
    m_window = window;
    if (window) {
        connect(window, &QWindow::screenChanged, this, [this](QScreen* screen) {
            watchScreen(screen);
            fit();
        });
        connect(window, &QWindow::visibleChanged, this, &FittedWindowHeight::fit);
        watchScreen(window->screen());
    }
    emit windowChanged();
    fit();
}

void FittedWindowHeight::setContentHeight(int height)
{
    if (m_contentHeight == height)
        return;
    m_contentHeight = height;
    emit contentHeightChanged();
    fit();
}

void FittedWindowHeight::watchScreen(QScreen* screen)
{
    disconnect(m_screenConnection);
    if (screen)
        m_screenConnection = connect(screen, &QScreen::availableGeometryChanged, this, &FittedWindowHeight::fit);
}

void FittedWindowHeight::fit()
{
    if (!m_window || m_contentHeight <= 0)
        return;
    QWindow& window = *m_window;
    const QScreen* screen = window.screen();
    const QRect available = screen ? roomBeside(screen->availableGeometry(), m_clearOf) : QRect();
    const QMargins frame = window.frameMargins();
    const int height = fittedWindowHeight(m_contentHeight, available, frame.top() + frame.bottom());
    // Asking for the largest possible height leaves the room itself as the result.
    updateProperty(*this, m_room, fittedWindowHeight(kLargestHeight, available, frame.top() + frame.bottom()),
                   &FittedWindowHeight::roomChanged);

    if (height != window.height() || window.minimumHeight() != height || window.maximumHeight() != height) {
        window.setMinimumHeight(0);
        window.setMaximumHeight(kLargestHeight);
        window.resize(window.width(), height);
        window.setMinimumHeight(height);
        window.setMaximumHeight(height);
    }
    if (window.isVisible() && available.isValid()) {
        const int bottom = window.y() + height + frame.bottom();
        // With the area ending at 1040, a height of 600, a lower border of 8 and y at 500, the
        // frame would end at 1108, so y becomes 432, or lower down if the title bar needs it.
        if (bottom > available.bottom() + 1)
            window.setY(std::max(available.top() + frame.top(), available.bottom() + 1 - height - frame.bottom()));
        else if (window.y() - frame.top() < available.top())
            window.setY(available.top() + frame.top());
    }
    if (m_height != height) {
        m_height = height;
        emit heightChanged();
    }
}

} // namespace parlune::windows::common
