#pragma once

// What the windows ask of the application: open a window by its identifier, open the settings or the
// Conversation Intelligence window at a tab, quit, whether a tray shows the icon, and the tabs the
// windows pick for one another. The application implements it; window tests hand in a recording one.

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "Parlune/intelligence/MeetingIntelligenceViewModel.h"

namespace parlune::windows::common {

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

class Navigator : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Navigator is made by the application entry and handed to its windows")
    Q_PROPERTY(QString intelligenceTab READ intelligenceTab WRITE setIntelligenceTab NOTIFY intelligenceTabChanged)
    Q_PROPERTY(QString settingsTab READ settingsTab WRITE setSettingsTab NOTIFY settingsTabChanged)
    Q_PROPERTY(bool hasTray READ hasTray CONSTANT)
    // The notes model of the Conversation Intelligence window; null when none was given.
    Q_PROPERTY(
        parlune::intelligence::MeetingIntelligenceViewModel* meetingIntelligence READ meetingIntelligence CONSTANT)

public:
    using QObject::QObject;

    virtual QString intelligenceTab() const = 0;
    virtual void setIntelligenceTab(const QString& tab) = 0;
    virtual QString settingsTab() const = 0;
    virtual void setSettingsTab(const QString& tab) = 0;
    virtual bool hasTray() const = 0;
    virtual parlune::intelligence::MeetingIntelligenceViewModel* meetingIntelligence() const = 0;

    // Opens the window with that identifier, or brings it forward when it is open.
    Q_INVOKABLE virtual void openWindow(const QString& id) = 0;
    // Sets the tab of the Conversation Intelligence window, then opens it.
    Q_INVOKABLE virtual void openConversationIntelligence(const QString& tab) = 0;
    // Sets the settings tab, then opens the settings window.
    Q_INVOKABLE virtual void openSettings(const QString& tab = QString()) = 0;
    // The quit request of the windows; the application decides.
    Q_INVOKABLE virtual void quit() = 0;
    // Whether the menu-bar window may close now; false keeps it on screen.
    Q_INVOKABLE virtual bool menuBarWindowMayClose() = 0;

signals:
    void intelligenceTabChanged();
    void settingsTabChanged();
};

} // namespace parlune::windows::common
