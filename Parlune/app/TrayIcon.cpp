/*
 * Paints the status icon in code for the idle and recording states and keeps the system tray entry
 * in step with the recording flag. Menu choices and clicks only leave as signals, so what they do
 * is decided by the receiver. The popup calculation touches no tray state: it works from a
 * rectangle such as the one anchor() supplies.
 */
#include "Parlune/app/TrayIcon.h"

#include <QCursor>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>

#include <algorithm>
#include <array>

namespace parlune::app {

QImage drawStatusIcon(bool recording, int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);

    // The panel's colour is not known: the idle glyph is drawn in the palette's text colour over a thin
    // outline of its window colour, so that it reads on light and dark panels alike.
    const QColor primary = QGuiApplication::palette().color(QPalette::WindowText);
    const QColor outline = QGuiApplication::palette().color(QPalette::Window);
    const QColor red(0xE5, 0x30, 0x2A);
    const qreal stroke = std::max<qreal>(1.0, size / 14.0);
    const qreal outlineWidth = std::max<qreal>(1.0, size / 21.0);
    // A pen straddles its path, so the circle is inset by a full stroke. At size 22 the stroke is
    // about 1.57 and the outline adds about 1.05; half their sum, 1.31, still fits inside the
    // image.
    const QRectF circle = QRectF(0, 0, size, size).adjusted(stroke, stroke, -stroke, -stroke);

    // Five bars of a waveform, tallest in the middle; white on the red disc.
    const std::array<qreal, 5> heights{0.22, 0.42, 0.6, 0.42, 0.22};
    const qreal barWidth = std::max<qreal>(1.0, size / 13.0);
    const qreal gap = size * 0.125;
    const QPointF centre = circle.center();
    auto drawBars = [&](const QColor& colour, qreal width) {
        painter.setPen(QPen(colour, width, Qt::SolidLine, Qt::RoundCap));
        for (int i = 0; i < 5; ++i) {
            const qreal x = centre.x() + (i - 2) * gap;
            // Heights are fractions of the full icon, halved to reach both ways from the centre.
            // At size 64 the middle bar reaches 19.2 up and down, and the bars stand 8 apart.
            const qreal half = heights[static_cast<size_t>(i)] * size / 2.0;
            painter.drawLine(QPointF(x, centre.y() - half), QPointF(x, centre.y() + half));
        }
    };
    if (recording) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(red);
        painter.drawEllipse(circle);
        drawBars(Qt::white, barWidth);
        return image;
    }
    painter.setBrush(Qt::NoBrush);
    // The wider outline must be painted first; the glyph then covers its middle and leaves a thin
    // rim on both sides.
    painter.setPen(QPen(outline, stroke + outlineWidth));
    painter.drawEllipse(circle);
    drawBars(outline, barWidth + outlineWidth);
    painter.setPen(QPen(primary, stroke));
    painter.drawEllipse(circle);
    drawBars(primary, barWidth);
    return image;
}

QIcon statusIcon(bool recording)
{
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64})
        icon.addPixmap(QPixmap::fromImage(drawStatusIcon(recording, size)));
    return icon;
}

// Centres the window on the anchor, below it in the upper half of the area and above it otherwise,
// then clamps. For a 24x24 anchor at (1800, 0), a 360x500 window and a 1920x1056 area at (0, 24),
// x goes from 1631 to 1560 and y is 24.
QPoint popupPosition(const QRect& anchor, const QSize& size, const QRect& available)
{
    const bool below = anchor.center().y() < available.center().y();
    int x = anchor.center().x() - size.width() / 2;
    int y = below ? anchor.bottom() + 1 : anchor.top() - size.height();
    // The inner max keeps the upper limit from falling under the lower one, which std::clamp
    // requires; a window larger than the area is pinned to its left or top edge.
    x = std::clamp(x, available.left(), std::max(available.left(), available.right() + 1 - size.width()));
    y = std::clamp(y, available.top(), std::max(available.top(), available.bottom() + 1 - size.height()));
    return {x, y};
}

TrayIcon::TrayIcon(QObject* parent) : QObject(parent)
{
    m_icon.setIcon(statusIcon(false));
    m_icon.setToolTip(QStringLiteral("Parlune"));
    connect(m_menu.addAction(QStringLiteral("Open Parlune")), &QAction::triggered, this, &TrayIcon::openRequested);
    m_menu.addSeparator();
    connect(m_menu.addAction(QStringLiteral("Quit Parlune")), &QAction::triggered, this, &TrayIcon::quitRequested);
    m_icon.setContextMenu(&m_menu);
    connect(&m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Other reasons, such as the context click that opens the menu, are ignored.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            emit activated();
    });
}

void TrayIcon::setRecording(bool recording)
{
    if (recording == m_recording)
        return;
    m_recording = recording;
    m_icon.setIcon(statusIcon(recording));
    m_icon.setToolTip(recording ? QStringLiteral("Parlune — recording") : QStringLiteral("Parlune"));
}

QRect TrayIcon::anchor() const
{
    const QRect geometry = m_icon.geometry();
    // Where the platform reports no icon geometry, a single pixel at the pointer stands in, so a
    // popup still opens near the click.
    return geometry.isValid() && !geometry.isEmpty() ? geometry : QRect(QCursor::pos(), QSize(1, 1));
}

} // namespace parlune::app
