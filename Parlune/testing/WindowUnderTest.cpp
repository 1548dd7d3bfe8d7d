/*
 * Loads a window through the harness, drives its frames, and looks up and measures what it draws.
 * create has to succeed first: showFirstFrame and nextFrame use window(), which stays null until
 * object holds a QQuickWindow. Both start listening for frameSwapped before they cause a frame, so
 * a quick one still counts.
 */
#include "Parlune/testing/WindowUnderTest.h"

#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <cmath>

namespace parlune::testing {

QQuickItem* named(QQuickItem* root, const QString& name)
{
    for (QQuickItem* item : allOf<QQuickItem>(root))
        if (item->objectName() == name)
            return item;
    return nullptr;
}

bool shown(QQuickItem* item)
{
    for (; item; item = item->parentItem())
        if (!item->isVisible())
            return false;
    return true;
}

double luminance(const QColor& color)
{
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
}

double contrast(const QColor& a, const QColor& b)
{
    const double la = luminance(a), lb = luminance(b);
    // The lighter colour goes on top, so argument order does not matter: white and black give 1.05
    // / 0.05 = 21, equal colours 1.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

void saveScreenshot(QQuickWindow* window, const QString& name)
{
    const QString folder = qEnvironmentVariable("PARLUNE_SCREENSHOT_DIR");
    if (!folder.isEmpty())
        window->grabWindow().save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
}

bool WindowUnderTest::create(const QString& url, const QVariant& appViewModel, const QVariant& navigator)
{
    object = harness.create(QUrl(url),
                            {{QStringLiteral("appViewModel"), appViewModel}, {QStringLiteral("navigator"), navigator}});
    return window() != nullptr;
}

bool WindowUnderTest::showFirstFrame()
{
    QSignalSpy frames(window(), &QQuickWindow::frameSwapped);
    window()->show();
    // The first frame may be swapped during the wait for exposure, so the count is checked before
    // waiting for another.
    return QTest::qWaitForWindowExposed(window()) && (frames.count() > 0 || frames.wait(5000));
}

void WindowUnderTest::nextFrame()
{
    QSignalSpy frames(window(), &QQuickWindow::frameSwapped);
    window()->requestUpdate();
    frames.wait(2000);
}

} // namespace parlune::testing
