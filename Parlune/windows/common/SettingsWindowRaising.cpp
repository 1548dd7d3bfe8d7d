/*
 * Finds the settings windows by their titles and brings them forward. Titles and windows are
 * collected in two lists filled in step, so an index found in one is valid in the other.
 */
#include "Parlune/windows/common/SettingsWindowRaising.h"

#include <QGuiApplication>
#include <QWindow>

namespace parlune::windows::common {

QList<int> settingsWindowIndexes(const QStringList& titles)
{
    // "preferences" counts only if no title has "settings": titles "Preferences", "Settings" give
    // 1 alone.
    for (const char* word : {"settings", "preferences"}) {
        QList<int> found;
        for (int i = 0; i < titles.size(); ++i)
            if (titles[i].contains(QLatin1String(word), Qt::CaseInsensitive))
                found << i;
        if (!found.isEmpty())
            return found;
    }
    return {};
}

void bringSettingsWindowToFront()
{
    QList<QWindow*> windows;
    QStringList titles;
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (!window->isVisible())
            continue; // a closed window stays closed
        windows << window;
        titles << window->title();
    }
    for (int index : settingsWindowIndexes(titles)) {
        QWindow* window = windows[index];
        // Only for minimized windows, since showNormal() would also undo a maximized state.
        if (window->windowStates() & Qt::WindowMinimized)
            window->showNormal();
        window->raise();
        window->requestActivate();
    }
}

} // namespace parlune::windows::common
