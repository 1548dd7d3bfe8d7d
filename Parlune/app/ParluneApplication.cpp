/*
 * Makes the application's windows on first request, places them around the tray icon and carries a
 * quit through to the end of the process. runApplication builds the engine and the
 * ParluneApplication, wires up quitting and activation, then calls launch(), which shows the tray
 * icon or, without a tray, the menu-bar window. Requests for a window go through openWindow,
 * ensureWindow and present, and a window once made is kept in m_windows for reuse. Whether there
 * is a tray is settled at construction and decides if the menu-bar window is a popup that hides or
 * a plain window whose closing asks to quit.
 */
#include "Parlune/app/ParluneApplication.h"

#include <QApplication>
#include <QEventLoop>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QScreen>
#include <QSessionManager>
#include <QSystemTrayIcon>
#include <QTimer>

#include <array>

#include "Parlune/app/AccessiblePressActions.h"
#include "Parlune/app/AppViewModelQuitSession.h"
#include "Parlune/captions/OverlayWindowController.h"
#include "Parlune/app/QmlQuitPrompt.h"
#include "Parlune/app/QuitSignals.h"
#include "Parlune/app/SingleInstance.h"
#include "Parlune/windows/common/FittedWindowHeight.h"
#include "Parlune/windows/common/SettingsWindowRaising.h"
#include "Parlune/app/TranslationTaskBridge.h"
#include "Parlune/app/TrayIcon.h"
#include "Parlune/session/AppViewModel.h"
#include "Parlune/settings/AppSettings.h"
#include "core/Console.h"

namespace parlune::app {

namespace {

// What ensureWindow needs to make a window: the id callers use, the QML file, and whether the
// window gets a TranslationTaskBridge.
struct WindowDescription {
    const char* id;
    const char* url;
    bool hostsTranslationTask;
};

// The count is written out, so a new window needs an entry and a larger count. Too many entries do
// not compile, but a count that is too large leaves an entry with null pointers.
constexpr std::array<WindowDescription, 5> kWindows{{
    {WindowId::menuBar, "qrc:/Parlune/windows/menubar/MenuBarWindow.qml", true},
    {WindowId::quickStart, "qrc:/Parlune/windows/quickstart/QuickStartWindow.qml", true},
    {WindowId::conversationIntelligence, "qrc:/Parlune/windows/intelligence/ConversationIntelligenceWindow.qml", false},
    {WindowId::transcriptHistory, "qrc:/Parlune/windows/history/TranscriptHistoryWindow.qml", false},
    {WindowId::settings, "qrc:/Parlune/windows/settings/SettingsWindow.qml", true},
}};

// The result points into the constant table, so it stays valid and is not to be deleted. It is
// null for an id the table does not hold.
const WindowDescription* describe(const QString& id)
{
    for (const WindowDescription& description : kWindows)
        if (id == QLatin1String(description.id))
            return &description;
    return nullptr;
}

bool isOneOf(const QString& value, std::initializer_list<const char*> names)
{
    for (const char* name : names)
        if (value == QLatin1String(name))
            return true;
    return false;
}

} // namespace

// Either setting is enough: with showQuickStartOnLaunch off, the guide still opens when it is to
// resume after a permission.
bool opensQuickStartAtLaunch(const AppSettings& settings)
{
    return settings.showQuickStartOnLaunch() || settings.resumeQuickStartAfterPermission();
}

ParluneApplication::ParluneApplication(QQmlEngine& engine, session::AppViewModel& viewModel, QObject* parent)
    : ParluneApplication(engine, viewModel, Options{}, parent)
{
}

// A trayAvailable given in the options overrides what the system reports. The answer is not asked
// for again, so a tray that appears later changes nothing.
ParluneApplication::ParluneApplication(QQmlEngine& engine, session::AppViewModel& viewModel, Options options,
                                       QObject* parent)
    : Navigator(parent), m_engine(engine), m_viewModel(viewModel), m_translationManager(options.translationManager),
      m_hasTray(options.trayAvailable.value_or(QSystemTrayIcon::isSystemTrayAvailable())),
      m_meetingIntelligence(options.meetingIntelligence),
      m_quitSession(std::make_unique<AppViewModelQuitSession>(viewModel))
{
    QuitPrompt* prompt = options.quitPrompt;
    // A prompt passed in stays the caller's to own; one made here belongs to m_ownPrompt.
    if (!prompt) {
        m_ownPrompt = std::make_unique<QmlQuitPrompt>(engine);
        prompt = m_ownPrompt.get();
    }
    m_quit = std::make_unique<QuitController>(*prompt, std::move(options.quit));
    m_quit->setSession(m_quitSession.get());

    // Each start() restarts the 300 ms, so a drag leads to one check after it ends: moves at 0,
    // 100 and 250 ms give a single timeout at about 550 ms.
    m_captionPanelSettled.setSingleShot(true);
    m_captionPanelSettled.setInterval(300);
    connect(&m_captionPanelSettled, &QTimer::timeout, this, &ParluneApplication::keepCaptionPanelClearOfTray);
    // The panel shows when a recording starts and when it is turned on; the queued call runs once it
    // has shown.
    for (auto signal : {&session::AppViewModel::isRecordingChanged, &session::AppViewModel::showOverlayChanged})
        connect(&viewModel, signal, this, &ParluneApplication::captionPanelMayHaveShown, Qt::QueuedConnection);
    // Between two windows of ours a window system may report no active window for a moment (the one
    // deactivated before the next is activated), so the popup looks again on the next turn of the loop.
    connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* focus) {
        if (!focus)
            QTimer::singleShot(0, this, &ParluneApplication::hidePopupUnlessFocusStayed);
    });
}

// The controller lets go of the session first. The windows hold this object as their navigator, so
// they are destroyed here, while its members still exist.
ParluneApplication::~ParluneApplication()
{
    m_quit->setSession(nullptr);
    m_windows.clear();
}

void ParluneApplication::launch()
{
    if (m_hasTray) {
        m_tray = std::make_unique<TrayIcon>();
        // The icon takes the present state directly, because the signal connected next tells only
        // of later changes.
        m_tray->setRecording(m_viewModel.isRecording());
        connect(&m_viewModel, &session::AppViewModel::isRecordingChanged, m_tray.get(),
                [this] { m_tray->setRecording(m_viewModel.isRecording()); });
        connect(m_tray.get(), &TrayIcon::activated, this, &ParluneApplication::toggleMenuBarWindow);
        connect(m_tray.get(), &TrayIcon::openRequested, this,
                [this] { openWindow(QString::fromLatin1(WindowId::menuBar)); });
        connect(m_tray.get(), &TrayIcon::quitRequested, this, &ParluneApplication::quit);
        m_tray->show();
    } else {
        openWindow(QString::fromLatin1(WindowId::menuBar));
    }
    if (opensQuickStartAtLaunch(m_viewModel.settings()))
        openWindow(QString::fromLatin1(WindowId::quickStart));
}

void ParluneApplication::setIntelligenceTab(const QString& tab)
{
    // An unknown or unchanged tab leaves the property alone and emits nothing. Otherwise the value
    // is stored before the signal, so handlers read the new tab.
    if (tab == m_intelligenceTab || !isOneOf(tab, {IntelligenceTab::context, IntelligenceTab::notes}))
        return;
    m_intelligenceTab = tab;
    emit intelligenceTabChanged();
}

void ParluneApplication::setSettingsTab(const QString& tab)
{
    if (tab == m_settingsTab ||
        !isOneOf(tab, {SettingsTab::audio, SettingsTab::model, SettingsTab::openAI, SettingsTab::display}))
        return;
    m_settingsTab = tab;
    emit settingsTabChanged();
}

// Only looks up: null means the window has not been made, while a hidden one is still found.
QQuickWindow* ParluneApplication::window(const QString& id) const
{
    const auto found = m_windows.find(id);
    return found == m_windows.end() ? nullptr : found->second.get();
}

// Returns the window without showing it, making it the first time. On failure the reason goes to
// the console and null comes back; nothing is stored, so the next request tries again.
QQuickWindow* ParluneApplication::ensureWindow(const QString& id)
{
    if (QQuickWindow* existing = window(id))
        return existing;
    const WindowDescription* description = describe(id);
    if (!description) {
        console::write(std::string(console::kApp) + "No window is called \"" + id.toStdString() + "\"");
        return nullptr;
    }
    QQmlComponent component(&m_engine, QUrl(QString::fromLatin1(description->url)));
    if (component.isError()) { // creating a component that failed to compile crashes on Qt 6.4
        console::write(std::string(console::kApp) + "The window \"" + id.toStdString() +
                       "\" cannot be made: " + component.errorString().toStdString());
        return nullptr;
    }
    // Initial properties are set before the component completes, so its bindings can rely on them.
    // The cast makes the variant carry the Navigator type rather than this class.
    std::unique_ptr<QObject> object(component.createWithInitialProperties({
        {QStringLiteral("appViewModel"), QVariant::fromValue(&m_viewModel)},
        {QStringLiteral("navigator"), QVariant::fromValue(static_cast<windows::common::Navigator*>(this))},
    }));
    // `object` still owns the result here, so a root that is not a window is deleted on the early
    // return.
    auto* made = qobject_cast<QQuickWindow*>(object.get());
    if (!made) {
        console::write(std::string(console::kApp) + "The window \"" + id.toStdString() +
                       "\" cannot be made: " + component.errorString().toStdString());
        return nullptr;
    }
    // Ownership moves to `owned` only after the cast has succeeded; keeping both would delete the
    // window twice.
    object.release();
    std::unique_ptr<QQuickWindow> owned(made);

    if (id == QLatin1String(WindowId::menuBar)) {
        if (m_hasTray) {
            // A popup beside the tray icon that goes away when the user turns to another application
            // (hidePopupUnlessFocusStayed).
            made->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        }
    } else if (QScreen* screen = made->screen() ? made->screen() : QGuiApplication::primaryScreen()) {
        // Every other window first opens centred; nothing is restored from an earlier run.
        const QRect available = screen->availableGeometry();
        made->setFramePosition(
            windows::common::centredFramePosition(made->size(), available, windows::common::kAssumedFrame));
    }
    // The bridge is a child of the window and is deleted with it.
    if (description->hostsTranslationTask && m_translationManager)
        new TranslationTaskBridge(*m_translationManager, *made, made);

    // Stored last, so window() does not find it until its flags, position and bridge are in place.
    QQuickWindow* result = made;
    m_windows.emplace(id, std::move(owned));
    return result;
}

void ParluneApplication::present(QQuickWindow& window)
{
    window.show();
    window.requestActivate();
}

void ParluneApplication::hidePopupUnlessFocusStayed()
{
    // Only focus that left Parlune hides the popup: never the caption panel that a recording brings up
    // (a Wayland compositor may give it focus), nor a window opened from the popup.
    if (!m_hasTray || QGuiApplication::focusWindow())
        return;
    // Hidden, not destroyed: the next openWindow reuses it and, as it is no longer visible, places
    // it by the icon again.
    if (QQuickWindow* menuBar = window(QString::fromLatin1(WindowId::menuBar)); menuBar && menuBar->isVisible())
        menuBar->hide();
}

// Finds the caption panel by its title and connects to it once. If it does not exist yet, the next
// change of recording or overlay state looks again.
void ParluneApplication::captionPanelMayHaveShown()
{
    if (!m_captionPanel) {
        for (QWindow* candidate : QGuiApplication::topLevelWindows())
            if (candidate->title() == QLatin1String(captions::kOverlayWindowTitle)) {
                m_captionPanel = candidate;
                connect(candidate, &QWindow::xChanged, &m_captionPanelSettled, qOverload<>(&QTimer::start));
                connect(candidate, &QWindow::yChanged, &m_captionPanelSettled, qOverload<>(&QTimer::start));
                connect(candidate, &QWindow::visibleChanged, &m_captionPanelSettled, qOverload<>(&QTimer::start));
                break;
            }
    }
    // The same signals also come when a recording ends or the overlay is turned off, and then
    // there is nothing to arrange.
    if (!m_captionPanel || !m_captionPanel->isVisible())
        return;
    // Both stay above other windows; the one the user is working in goes on top.
    if (QQuickWindow* menuBar = window(QString::fromLatin1(WindowId::menuBar)); menuBar && menuBar->isVisible())
        menuBar->raise();
    keepCaptionPanelClearOfTray();
}

void ParluneApplication::keepCaptionPanelClearOfTray()
{
    if (!m_tray || !m_captionPanel || !m_captionPanel->isVisible())
        return;
    const QRect icon = m_tray->anchor();
    if (icon.width() <= 1 || icon.height() <= 1) // the tray did not say where its icon is
        return;
    QScreen* screen = QGuiApplication::screenAt(icon.center());
    if (!screen)
        return;
    const QRect frame = m_captionPanel->frameGeometry();
    const QRect clear = captions::overlayFrameClearOf(frame, icon, screen->geometry());
    // The check compares frames, but setPosition places the window without its frame, so only the
    // difference is applied. With the frame at (100, 40), the window at (100, 64) and the clear
    // frame at (100, 72), the shift is (0, 32) and the window goes to (100, 96). This move starts
    // the timer again, and the checks end once the frame is already clear.
    if (clear != frame)
        m_captionPanel->setPosition(m_captionPanel->position() + (clear.topLeft() - frame.topLeft()));
}

void ParluneApplication::openWindow(const QString& id)
{
    if (id == QLatin1String(WindowId::menuBar) && m_hasTray) {
        QQuickWindow* menuBar = ensureWindow(id);
        if (!menuBar)
            return;
        // A popup already on screen keeps its place. m_tray is still null if this runs before
        // launch().
        if (!menuBar->isVisible() && m_tray) {
            // An anchor of 22 by 22 is passed on as the area to avoid; one of 1 by 1 becomes an
            // empty rectangle, meaning no icon to avoid. popupPosition gets the anchor as it is in
            // both cases.
            const QRect anchor = m_tray->anchor();
            QScreen* screen = QGuiApplication::screenAt(anchor.center());
            if (!screen)
                screen = QGuiApplication::primaryScreen();
            // The popup grows with its content on the icon's far side, never over the icon.
            if (auto* fitted = menuBar->findChild<windows::common::FittedWindowHeight*>())
                fitted->keepClearOf(anchor.width() > 1 && anchor.height() > 1 ? anchor : QRect());
            if (screen)
                menuBar->setPosition(popupPosition(anchor, menuBar->size(), screen->availableGeometry()));
        }
        present(*menuBar);
        return;
    }
    if (QQuickWindow* made = ensureWindow(id))
        present(*made);
}

void ParluneApplication::openConversationIntelligence(const QString& tab)
{
    // Set before opening, so a window made now starts on this tab. An unknown tab keeps the
    // current one and the window still opens.
    setIntelligenceTab(tab);
    openWindow(QString::fromLatin1(WindowId::conversationIntelligence));
}

void ParluneApplication::openSettings(const QString& tab)
{
    // An empty tab means the one last chosen.
    if (!tab.isEmpty())
        setSettingsTab(tab);
    openWindow(QString::fromLatin1(WindowId::settings));
    // Once the window manager has mapped it, the window comes forward above whatever was active.
    QTimer::singleShot(150, this, &windows::common::bringSettingsWindowToFront);
}

void ParluneApplication::toggleMenuBarWindow()
{
    QQuickWindow* menuBar = window(QString::fromLatin1(WindowId::menuBar));
    // Only a popup that is visible and active is hidden; one that has lost activation is brought
    // forward instead.
    if (menuBar && menuBar->isVisible() && menuBar->isActive() && m_hasTray) {
        menuBar->hide();
        return;
    }
    openWindow(QString::fromLatin1(WindowId::menuBar));
}

void ParluneApplication::activate()
{
    // Activating a minimised window restores it (the window manager does, as EWMH asks).
    const QString id = QString::fromLatin1(WindowId::menuBar);
    openWindow(id);
    // Above the windows of the application the user started it from; the offscreen platform keeps no
    // stacking order and warns about a raise.
    if (QQuickWindow* menuBar = window(id); menuBar && QGuiApplication::platformName() != QLatin1String("offscreen"))
        menuBar->raise();
}

// Only a request: the process ends when the controller emits terminate, which runApplication
// connects to the application's quit.
void ParluneApplication::quit()
{
    m_quit->requestQuit();
}

bool ParluneApplication::menuBarWindowMayClose()
{
    // With a tray the application stays reachable after the window closes. Without one, closing is
    // refused and becomes a quit request, so the window remains while that is decided.
    if (m_hasTray)
        return true;
    quit();
    return false;
}

// The session manager takes the answer when this returns, so a decision that comes later is
// awaited in a nested event loop.
void ParluneApplication::commitData(QSessionManager& manager)
{
    // Asking first lets the alert appear; a session manager that refuses still gets the
    // recording finished.
    const bool mayInteract = manager.allowsInteraction();
    std::optional<bool> answer;
    QEventLoop loop;
    // Connected before requestQuit so that a reply sent during that call is not lost. quit() on a
    // loop that is not running has no effect on a later exec(), hence the test of `answer` before
    // waiting.
    const auto replied = connect(m_quit.get(), &QuitController::terminationReplied, &loop, [&](bool terminate) {
        answer = terminate;
        loop.quit();
    });
    switch (m_quit->requestQuit()) {
    case QuitReply::now: answer = true; break;
    case QuitReply::cancel: answer = false; break;
    case QuitReply::later:
        if (!answer)
            loop.exec(); // the controller's waits are bounded, so this ends
        break;
    }
    disconnect(replied);
    // True only for an explicit no; an empty answer does not equal false and lets the session end.
    if (answer == false && mayInteract)
        manager.cancel();
    // Ends the interaction that allowsInteraction() obtained, so other applications can have their
    // turn; it comes after cancel().
    if (mayInteract)
        manager.release();
}

// Locals are destroyed in reverse order, so the application and its windows go before the engine
// that made them. Without an `instance`, other starts are not listened for.
int runApplication(session::AppViewModel& viewModel, ParluneApplication::Options options, SingleInstance* instance)
{
    const AccessiblePressActions accessiblePress; // before any control is made
    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/")); // where the static modules keep their files
    ParluneApplication application(engine, viewModel, std::move(options));
    // Queued, because a quit asked for before exec() runs would be lost; this way it waits for the
    // event loop.
    QObject::connect(&application.quitController(), &QuitController::terminate, qApp, &QCoreApplication::quit,
                     Qt::QueuedConnection);

    // Declared outside the try so that the handler lives until the event loop has ended. Failing
    // to make it is reported and the application starts anyway.
    std::unique_ptr<QuitSignals> quitSignals;
    try {
        quitSignals = std::make_unique<QuitSignals>();
        QObject::connect(quitSignals.get(), &QuitSignals::quitRequested, &application, &ParluneApplication::quit);
    } catch (const std::exception& e) {
        console::write(std::string(console::kApp) +
                       "SIGINT and SIGTERM end Parlune without finishing a recording: " + e.what());
    }
    QObject::connect(qApp, &QGuiApplication::commitDataRequest, &application,
                     [&application](QSessionManager& manager) { application.commitData(manager); });

    if (instance)
        QObject::connect(instance, &SingleInstance::activationRequested, &application, [&application] {
            console::write(std::string(console::kApp) + "Another start of Parlune asked for this one.");
            application.activate();
        });

    // Comes last, so quit and activation are connected before a window or the tray can ask for
    // them.
    application.launch();
    return QApplication::exec();
}

} // namespace parlune::app
