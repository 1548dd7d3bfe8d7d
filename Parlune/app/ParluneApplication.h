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
#include <QtQml/qqmlregistration.h>

#include <map>
#include <memory>
#include <optional>

#include "Parlune/app/QuitController.h"
#include "Parlune/intelligence/MeetingIntelligenceViewModel.h"

class QQuickWindow;
class QSessionManager;

namespace parlune {
class AppSettings;
}
namespace parlune::session {
class AppViewModel;
}
namespace parlune::speech {
class TranslationManager;
}

namespace parlune::app {

class TrayIcon;

namespace WindowId {
inline constexpr char menuBar[] = "menu-bar";
inline constexpr char quickStart[] = "quick-start";
inline constexpr char conversationIntelligence[] = "conversation-intelligence";
inline constexpr char transcriptHistory[] = "transcript-history";
inline constexpr char settings[] = "settings";
} // namespace WindowId

// The tabs, by their stored names; the first of each list is the initial one.
namespace IntelligenceTab {
inline constexpr char context[] = "context";
inline constexpr char notes[] = "notes";
} // namespace IntelligenceTab
namespace SettingsTab {
inline constexpr char audio[] = "audio";
inline constexpr char model[] = "model";
inline constexpr char openAI[] = "openAI";
inline constexpr char display[] = "display";
} // namespace SettingsTab

// The guide opens at launch while it is set to show at start-up, or when the user was sent to
// grant a permission and started the application again.
bool opensQuickStartAtLaunch(const AppSettings& settings);

class ParluneApplication : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("ParluneApplication is made by the application entry and handed to its windows")
    Q_PROPERTY(QString intelligenceTab READ intelligenceTab WRITE setIntelligenceTab NOTIFY intelligenceTabChanged)
    Q_PROPERTY(QString settingsTab READ settingsTab WRITE setSettingsTab NOTIFY settingsTabChanged)
    Q_PROPERTY(bool hasTray READ hasTray CONSTANT)
    // The notes model of the Conversation Intelligence window; null when none was given.
    Q_PROPERTY(
        parlune::intelligence::MeetingIntelligenceViewModel* meetingIntelligence READ meetingIntelligence CONSTANT)

public:
    struct Options {
        // The session's translation manager, handed the translation sessions while the menu-bar
        // or the quick-start window is on screen; none hosts no translation task.
        speech::TranslationManager* translationManager = nullptr;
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

    QString intelligenceTab() const { return m_intelligenceTab; }
    intelligence::MeetingIntelligenceViewModel* meetingIntelligence() const { return m_meetingIntelligence; }
    void setIntelligenceTab(const QString& tab);
    QString settingsTab() const { return m_settingsTab; }
    void setSettingsTab(const QString& tab);
    bool hasTray() const { return m_hasTray; }

    // Opens the window with that identifier, or brings it forward when it is open.
    Q_INVOKABLE void openWindow(const QString& id);
    // Sets the tab of the Conversation Intelligence window, then opens it.
    Q_INVOKABLE void openConversationIntelligence(const QString& tab);
    // Sets the settings tab, then opens the settings window.
    Q_INVOKABLE void openSettings(const QString& tab = QString());
    // Shows the menu-bar window (next to the tray icon when there is one), or hides it when it is
    // the active popup.
    Q_INVOKABLE void toggleMenuBarWindow();
    // The quit request of the menu-bar window and the tray; the quit controller decides.
    Q_INVOKABLE void quit();
    // Whether the menu-bar window may close. Beside a tray it may: the icon brings it back. Without
    // a tray nothing could, so closing it is a quit request and the window stays while the quit
    // controller decides.
    Q_INVOKABLE bool menuBarWindowMayClose();

    // The desktop session ends: the recording is finished and pending notes asked about as for a
    // quit, holding the session manager until the answer; keeping running cancels the log-out.
    void commitData(QSessionManager& manager);

    // The window made for `id`, or null while it was never opened.
    QQuickWindow* window(const QString& id) const;
    QuitController& quitController() { return *m_quit; }

signals:
    void intelligenceTabChanged();
    void settingsTabChanged();

private:
    QQuickWindow* ensureWindow(const QString& id);
    void present(QQuickWindow& window);

    QQmlEngine& m_engine;
    session::AppViewModel& m_viewModel;
    speech::TranslationManager* m_translationManager;
    bool m_hasTray;
    QPointer<intelligence::MeetingIntelligenceViewModel> m_meetingIntelligence;
    QString m_intelligenceTab = QString::fromLatin1(IntelligenceTab::context);
    QString m_settingsTab = QString::fromLatin1(SettingsTab::audio);
    std::map<QString, std::unique_ptr<QQuickWindow>> m_windows;
    std::unique_ptr<QuitSession> m_quitSession;
    std::unique_ptr<QuitPrompt> m_ownPrompt;
    std::unique_ptr<QuitController> m_quit;
    std::unique_ptr<TrayIcon> m_tray;
};

// The whole application over `viewModel`: the engine, the application object, SIGINT/SIGTERM and
// the session manager wired to the quit, the launch, and the event loop until the quit. Returns
// the exit code.
int runApplication(session::AppViewModel& viewModel, ParluneApplication::Options options = {});

} // namespace parlune::app
