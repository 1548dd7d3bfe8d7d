/*
 * Notes opening and quit requests as text in `requests`, then acts on them as far as the test has
 * set up. A request is noted before show() runs, so one for an id that hostWindow() was never
 * given still leaves its trace and opens nothing. Hosted windows are built from QML on first use
 * and kept in `m_hosted` for later calls.
 */
#include "Parlune/windows/common/testing/RecordingNavigator.h"
#include "core/PropertyUpdate.h"

#include <QQmlComponent>

namespace parlune::windows::common {

RecordingNavigator::~RecordingNavigator() = default;

void RecordingNavigator::hostWindow(QQmlEngine& engine, QObject* appViewModel, const QString& id, const QUrl& url)
{
    // Hosting the same id again replaces the entry and destroys the window it had made. The engine
    // is kept as a plain pointer and must outlive the entry.
    m_hosted[id] = Hosted{&engine, appViewModel, url, nullptr};
}

QQuickWindow* RecordingNavigator::window(const QString& id) const
{
    const auto found = m_hosted.find(id);
    return found == m_hosted.end() ? nullptr : found->second.window.get();
}

void RecordingNavigator::show(const QString& id)
{
    const auto found = m_hosted.find(id);
    if (found == m_hosted.end())
        return;
    Hosted& hosted = found->second;
    if (!hosted.window) {
        QQmlComponent component(hosted.engine, hosted.url);
        if (component.isError()) // creating a component that failed to compile crashes on Qt 6.4
            return;
        std::unique_ptr<QObject> made(component.createWithInitialProperties({
            {QStringLiteral("appViewModel"), QVariant::fromValue(hosted.appViewModel.data())},
            {QStringLiteral("navigator"), QVariant::fromValue(static_cast<Navigator*>(this))},
        }));
        // A root that is not a window is deleted by `made`, and the entry stays empty, so the next
        // request tries to load it again.
        if (!qobject_cast<QQuickWindow*>(made.get()))
            return;
        hosted.window.reset(static_cast<QQuickWindow*>(made.release()));
    }
    hosted.window->show();
    hosted.window->requestActivate();
}

void RecordingNavigator::openWindow(const QString& id)
{
    requests << QStringLiteral("openWindow:") + id;
    show(id);
}

void RecordingNavigator::quit()
{
    requests << QStringLiteral("quit");
    if (onQuit)
        onQuit();
}

void RecordingNavigator::setIntelligenceTab(const QString& tab)
{
    if (!updateField(m_intelligenceTab, tab))
        return;
    emit intelligenceTabChanged();
}

void RecordingNavigator::setSettingsTab(const QString& tab)
{
    if (!updateField(m_settingsTab, tab))
        return;
    emit settingsTabChanged();
}

void RecordingNavigator::openConversationIntelligence(const QString& tab)
{
    requests << QStringLiteral("openConversationIntelligence:") + tab;
    // The tab is set before the window is made, so its first bindings already read the new tab.
    setIntelligenceTab(tab);
    show(QString::fromLatin1(WindowId::conversationIntelligence));
}

void RecordingNavigator::openSettings(const QString& tab)
{
    requests << QStringLiteral("openSettings:") + tab;
    if (!tab.isEmpty())
        setSettingsTab(tab);
    show(QString::fromLatin1(WindowId::settings));
}

} // namespace parlune::windows::common
