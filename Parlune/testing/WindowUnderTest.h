#pragma once

// A window of the application loaded offscreen in its own QmlHarness the way the application makes
// it (its qrc:/ URL with the required `appViewModel` and `navigator`), and the lookups view tests make
// in what a window draws. Screenshots are saved when PARLUNE_SCREENSHOT_DIR names a folder.

#include <QColor>
#include <QList>
#include <QObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QVariant>

#include <memory>

#include "Parlune/testing/QmlHarness.h"

namespace parlune::testing {

// The items of `root`'s tree that are a T, `root` first, in tree order.
template <typename T>
QList<T*> allOf(QQuickItem* root)
{
    QList<T*> found;
    if (auto* self = qobject_cast<T*>(root))
        found.append(self);
    for (QQuickItem* child : root->childItems())
        found.append(allOf<T>(child));
    return found;
}

// The first item of `root`'s tree called `name`, or null. Items made by a Repeater or a view are
// found too, which QObject::findChild misses.
QQuickItem* named(QQuickItem* root, const QString& name);
// Whether the item and all its ancestors are visible.
bool shown(QQuickItem* item);
// The relative luminance of a colour, and the contrast ratio of two (1 to 21; text reads at 4.5 and
// more), as the web's accessibility guidelines define them.
double luminance(const QColor& color);
double contrast(const QColor& a, const QColor& b);
// Saves what the window draws as <name>.png in PARLUNE_SCREENSHOT_DIR, when it names a folder.
void saveScreenshot(QQuickWindow* window, const QString& name);

class WindowUnderTest {
public:
    QmlHarness harness;
    std::unique_ptr<QObject> object;

    // Makes the window, not yet shown; false when it failed, with the reason in harness.warnings().
    // Both go in as their own types, the ones the windows declare.
    template <typename ViewModel, typename Navigator>
    bool create(const QString& url, ViewModel* appViewModel, Navigator* navigator)
    {
        return create(url, QVariant::fromValue(appViewModel), QVariant::fromValue(navigator));
    }
    // Shows the window and waits for its first frame.
    bool showFirstFrame();
    // Lets the window draw what changed since its last frame.
    void nextFrame();

    QQuickWindow* window() const { return qobject_cast<QQuickWindow*>(object.get()); }
    QQuickItem* root() const { return window()->contentItem(); }
    QString warningText() const { return harness.warnings().join(QLatin1Char('\n')); }

private:
    bool create(const QString& url, const QVariant& appViewModel, const QVariant& navigator);
};

} // namespace parlune::testing
