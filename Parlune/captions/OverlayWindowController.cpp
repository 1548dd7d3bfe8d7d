/*
 * Builds the caption panel's window once and works out where it goes. The constructor seeds the
 * model from the settings, prepares the window, loads the QML and places the panel; after that,
 * showing and hiding act on the same window. The two free functions are pure geometry on the
 * rectangles passed in, so they need no window.
 */
#include "Parlune/captions/OverlayWindowController.h"

#include "Parlune/captions/OverlayViewModel.h"
#include "Parlune/settings/AppSettings.h"
#include "core/Console.h"

#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickView>
#include <QScreen>

namespace parlune::captions {

QRect overlayInitialFrame(const QRect& screenGeometry)
{
    // On a 1920 × 1080 screen at the origin this gives x = 1920 - 480 - 20 = 1420 and y = 1080 -
    // 80 - 360 = 640. Adding the screen's own origin keeps it right on a screen placed elsewhere.
    const QSize size = OverlayWindowController::initialSize;
    const int x = screenGeometry.x() + screenGeometry.width() - size.width() - 20;
    const int y = screenGeometry.y() + screenGeometry.height() - 80 - size.height();
    return {QPoint(x, y), size};
}

QRect overlayFrameClearOf(const QRect& frame, const QRect& keepClear, const QRect& screenGeometry)
{
    if (!frame.intersects(keepClear))
        return frame;
    constexpr int gap = 8;
    QRect moved = frame;
    // QRect::bottom() is the last row inside the rectangle, hence the extra 1. An area covering
    // rows 0 to 23 puts the panel's top at 32, leaving 8 free rows. The horizontal position never
    // changes.
    if (keepClear.center().y() < screenGeometry.center().y())
        moved.moveTop(keepClear.bottom() + 1 + gap);
    else
        moved.moveBottom(keepClear.top() - 1 - gap);
    if (moved.bottom() > screenGeometry.bottom())
        moved.moveBottom(screenGeometry.bottom());
    // Tested after the bottom edge, so a panel taller than the screen keeps its top visible.
    if (moved.top() < screenGeometry.top())
        moved.moveTop(screenGeometry.top());
    return moved;
}

OverlayWindowController::OverlayWindowController(OverlayViewModel& viewModel, AppSettings& settings, QObject* parent)
    : QObject(parent), m_window(std::make_unique<QQuickView>())
{
    viewModel.setFontSize(settings.overlayFontSize());
    viewModel.setOpacity(settings.overlayOpacity());

    QQuickView& window = *m_window;
    window.engine()->addImportPath(QStringLiteral("qrc:/"));
    window.setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
    window.setTitle(QString::fromLatin1(kOverlayWindowTitle));
    // The panel draws its own rounded body; outside it the window is clear.
    QSurfaceFormat format = window.format();
    // A transparent colour needs an alpha channel, and the format must be set before the native
    // window is created.
    format.setAlphaBufferSize(8);
    window.setFormat(format);
    window.setColor(Qt::transparent);
    window.setResizeMode(QQuickView::SizeRootObjectToView);
    window.setMinimumSize(minimumSize);
    // Initial properties must be set before setSource(), which creates the root object. Both
    // objects stay owned by the caller.
    window.setInitialProperties({{QStringLiteral("viewModel"), QVariant::fromValue(&viewModel)},
                                 {QStringLiteral("settings"), QVariant::fromValue(static_cast<QObject*>(&settings))}});
    window.setSource(QUrl(QStringLiteral("qrc:/Parlune/captions/OverlayPanel.qml")));
    // This size stands when there is no primary screen to place the panel on.
    window.resize(initialSize);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        window.setGeometry(overlayInitialFrame(screen->geometry()));
}

// Defined here because the header only forward-declares QQuickView, and unique_ptr needs the
// complete type to delete it.
OverlayWindowController::~OverlayWindowController() = default;

void OverlayWindowController::showWindow()
{
    m_window->show();
    m_window->raise();
    console::write(std::string(console::kOverlay) + "Window shown");
}

void OverlayWindowController::close()
{
    m_window->hide();
}

} // namespace parlune::captions
