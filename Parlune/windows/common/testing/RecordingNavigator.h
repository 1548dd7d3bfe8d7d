#pragma once

// A navigator for window tests: it keeps the tabs as the application would and records every request
// the windows make, in order ("openWindow:settings", "openSettings:model", "quit", …). Windows given to
// hostWindow() are opened for real, as the application does: made once with the view model and this
// navigator, then shown.

#include <QPointer>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <map>
#include <memory>

#include "Parlune/windows/common/Navigator.h"

namespace parlune::windows::common {

class RecordingNavigator final : public Navigator {
    Q_OBJECT

public:
    explicit RecordingNavigator(QObject* parent = nullptr) : Navigator(parent) {}

    QString intelligenceTab() const override { return m_intelligenceTab; }
    void setIntelligenceTab(const QString& tab) override;
    QString settingsTab() const override { return m_settingsTab; }
    void setSettingsTab(const QString& tab) override;
    bool hasTray() const override { return tray; }
    parlune::intelligence::MeetingIntelligenceViewModel* meetingIntelligence() const override { return notes; }

    ~RecordingNavigator() override;

    void openWindow(const QString& id) override;
    void openConversationIntelligence(const QString& tab) override;
    void openSettings(const QString& tab = QString()) override;
    void quit() override;
    bool menuBarWindowMayClose() override
    {
        requests << QStringLiteral("menuBarWindowMayClose");
        return mayClose;
    }

    // Opens `url` for real when the window `id` is asked for (made in `engine` over `appViewModel`).
    void hostWindow(QQmlEngine& engine, QObject* appViewModel, const QString& id, const QUrl& url);
    // The hosted window made for `id`, or null while it was never opened (or failed to load).
    QQuickWindow* window(const QString& id) const;

    QStringList requests;
    std::function<void()> onQuit;
    bool tray = true;
    bool mayClose = true;
    parlune::intelligence::MeetingIntelligenceViewModel* notes = nullptr;

private:
    struct Hosted {
        QQmlEngine* engine = nullptr;
        QPointer<QObject> appViewModel;
        QUrl url;
        std::unique_ptr<QQuickWindow> window;
    };
    void show(const QString& id);

    std::map<QString, Hosted> m_hosted;
    QString m_intelligenceTab = QString::fromLatin1(IntelligenceTab::context);
    QString m_settingsTab = QString::fromLatin1(SettingsTab::audio);
};

} // namespace parlune::windows::common
