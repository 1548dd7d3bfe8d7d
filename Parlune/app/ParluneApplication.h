#pragma once

// The application object the windows share: it opens each window by its identifier (one instance
// each; opening it again brings it forward), keeps the tabs the windows pick for one another,
// shows the tray icon (or, where the desktop has no tray, the menu-bar window as an ordinary
// window) and routes every quit request through the one quit controller. Closing windows never
// quits.

#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <map>
#include <memory>
#include <optional>

#include "Parlune/app/QuitController.h"
#include "Parlune/app/ReturnPressesButtons.h"
#include "Parlune/intelligence/MeetingIntelligenceViewModel.h"
#include "Parlune/windows/common/Navigator.h"

class QQuickWindow;
class QSessionManager;
class QWindow;

namespace parlune {
class AppSettings;
}
namespace parlune::session {
class AppViewModel;
}
namespace parlune::speech {
class OnDeviceTranslationManager;
}

namespace parlune::app {

class SingleInstance;
class TrayIcon;

// The identifiers and tab names the windows use.
namespace WindowId = windows::common::WindowId;
namespace IntelligenceTab = windows::common::IntelligenceTab;
namespace SettingsTab = windows::common::SettingsTab;

// The guide opens at launch while it is set to show at start-up, or when the user was sent to
// grant a permission and started the application again.
bool opensQuickStartAtLaunch(const AppSettings& settings);

class ParluneApplication : public windows::common::Navigator {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("ParluneApplication is made by the application entry and handed to its windows")

public:
    struct Options {
        // The session's translation manager, handed the translation sessions while the menu-bar
        // or the quick-start window is on screen; none hosts no translation task.
        speech::OnDeviceTranslationManager* translationManager = nullptr;
        // Whether the desktop shows tray icons; asked of the desktop when not given.
        std::optional<bool> trayAvailable;
        // The pending-notes alert; the QML dialog when none is given.
        QuitPrompt* quitPrompt = nullptr;
        QuitController::Options quit;
        // The notes model the session uses, shown by the Conversation Intelligence window.
        intelligence::MeetingIntelligenceViewModel* meetingIntelligence = nullptr;
    };

    // Windows are made in `engine`, which must outlive the application object.
    ParluneApplication(QQmlEngine& engine, session::AppViewModel& viewModel, QObject* parent = nullptr);
    ParluneApplication(QQmlEngine& engine, session::AppViewModel& viewModel, Options options,
                       QObject* parent = nullptr);
    ~ParluneApplication() override;

    // What appears at launch: the tray icon, or the menu-bar window where there is no tray, and the
    // quick-start window when opensQuickStartAtLaunch().
    void launch();

    QString intelligenceTab() const override { return m_intelligenceTab; }
    intelligence::MeetingIntelligenceViewModel* meetingIntelligence() const override { return m_meetingIntelligence; }
    void setIntelligenceTab(const QString& tab) override;
    QString settingsTab() const override { return m_settingsTab; }
    void setSettingsTab(const QString& tab) override;
    bool hasTray() const override { return m_hasTray; }

    // Opens the window with that identifier, or brings it forward when it is open.
    void openWindow(const QString& id) override;
    // Sets the tab of the Conversation Intelligence window, then opens it.
    void openConversationIntelligence(const QString& tab) override;
    // Sets the settings tab, then opens the settings window.
    void openSettings(const QString& tab = QString()) override;
    // Shows the menu-bar window (next to the tray icon when there is one), or hides it when it is
    // the active popup.
    Q_INVOKABLE void toggleMenuBarWindow();
    // Another start of Parlune asked for this one: the menu-bar window comes forward, as a popup beside
    // the tray icon or, without a tray, as the ordinary window it is, brought back when minimised.
    void activate();
    // The quit request of the menu-bar window and the tray; the quit controller decides.
    void quit() override;
    // Whether the menu-bar window may close. Beside a tray it may: the icon brings it back. Without
    // a tray nothing could, so closing it is a quit request and the window stays while the quit
    // controller decides.
    bool menuBarWindowMayClose() override;

    // The desktop session ends: the recording is finished and pending notes asked about as for a
    // quit, holding the session manager until the answer; keeping running cancels the log-out.
    void commitData(QSessionManager& manager);

    // The window made for `id`, or null while it was never opened.
    QQuickWindow* window(const QString& id) const;
    QuitController& quitController() { return *m_quit; }

private:
    QQuickWindow* ensureWindow(const QString& id);
    void present(QQuickWindow& window);
    // Hides the tray popup when no window of Parlune is active.
    void hidePopupUnlessFocusStayed();
    // The caption panel may have just come up: it goes below a shown menu-bar window, and once it
    // is found, every move of it that ends over the tray icon is undone.
    void captionPanelMayHaveShown();
    void keepCaptionPanelClearOfTray();

    QQmlEngine& m_engine;
    session::AppViewModel& m_viewModel;
    speech::OnDeviceTranslationManager* m_translationManager;
    bool m_hasTray;
    QPointer<intelligence::MeetingIntelligenceViewModel> m_meetingIntelligence;
    QString m_intelligenceTab = QString::fromLatin1(IntelligenceTab::context);
    QString m_settingsTab = QString::fromLatin1(SettingsTab::audio);
    std::map<QString, std::unique_ptr<QQuickWindow>> m_windows;
    std::unique_ptr<QuitSession> m_quitSession;
    std::unique_ptr<QuitPrompt> m_ownPrompt;
    std::unique_ptr<QuitController> m_quit;
    std::unique_ptr<TrayIcon> m_tray;
    QPointer<QWindow> m_captionPanel;
    QTimer m_captionPanelSettled; // a move has ended once the panel stayed put this long
    ReturnPressesButtons m_returnPresses;
};

// The whole application over `viewModel`: the engine, the application object, SIGINT/SIGTERM and
// the session manager wired to the quit, the launch, and the event loop until the quit; later starts
// that `instance` hears from activate the application. Returns the exit code.
int runApplication(session::AppViewModel& viewModel, ParluneApplication::Options options = {},
                   SingleInstance* instance = nullptr);

} // namespace parlune::app
