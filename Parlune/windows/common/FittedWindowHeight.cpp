#include "Parlune/windows/common/FittedWindowHeight.h"

#include <QScreen>

#include <algorithm>

namespace parlune::windows::common {

namespace {

// A window never shrinks below this, however small the screen says it is.
constexpr int kSmallestHeight = 120;
// Qt's largest window size, an unlimited maximum.
constexpr int kLargestHeight = (1 << 24) - 1;

} // namespace

int fittedWindowHeight(int contentHeight, const QRect& available, int frameHeight)
{
    const int room = available.isValid() ? available.height() - frameHeight : contentHeight;
    return std::max(std::min(contentHeight, room), std::min(contentHeight, kSmallestHeight));
}

FittedWindowHeight::FittedWindowHeight(QObject* parent) : QObject(parent) {}

void FittedWindowHeight::setWindow(QQuickWindow* window)
{
    if (m_window == window)
        return;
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
    const QRect available = screen ? screen->availableGeometry() : QRect();
    const QMargins frame = window.frameMargins();
    const int height = fittedWindowHeight(m_contentHeight, available, frame.top() + frame.bottom());

    if (height != window.height() || window.minimumHeight() != height || window.maximumHeight() != height) {
        window.setMinimumHeight(0);
        window.setMaximumHeight(kLargestHeight);
        window.resize(window.width(), height);
        window.setMinimumHeight(height);
        window.setMaximumHeight(height);
    }
    if (window.isVisible() && available.isValid()) {
        const int bottom = window.y() + height + frame.bottom();
        if (bottom > available.bottom() + 1)
            window.setY(std::max(available.top() + frame.top(), available.bottom() + 1 - height - frame.bottom()));
    }
    if (m_height != height) {
        m_height = height;
        emit heightChanged();
    }
}

} // namespace parlune::windows::common
