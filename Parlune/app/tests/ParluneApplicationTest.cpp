// The application object over the real AppViewModel offscreen: what opens at launch, windows by
// identifier, the shared tabs, the tray icon's drawing and popup placement, and the translation task
// bridge of the windows that host it.
#include <QPainter>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>

#include <memory>

#include "Parlune/app/ParluneApplication.h"
#include "Parlune/app/TranslationTaskBridge.h"
#include "Parlune/app/TrayIcon.h"
#include "Parlune/session/AppViewModel.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/PreferenceDomain.h"
#include "Parlune/speech/OnDeviceTranslationManager.h"
#include "Parlune/windows/common/FittedWindowHeight.h"
#include "Parlune/windows/common/SettingsWindowRaising.h"
#include "Parlune/testing/QmlHarness.h"
#include "Parlune/testing/TemporaryFolder.h"
#include "Parlune/testing/WindowUnderTest.h"
#include "ParluneQmlPlugins.h"

using namespace parlune::app;
using parlune::session::AppViewModel;

namespace {

// A window's size as asked for, within the screen's room beside the window manager's frame.
QSize withinScreen(const QSize& size, const QRect& available)
{
    const QMargins frame = parlune::windows::common::kAssumedFrame;
    return size.boundedTo(available.size().shrunkBy(frame));
}

} // namespace

namespace {

// The real view model over empty records and an in-memory preference store.
struct Fixture {
    std::shared_ptr<parlune::InMemoryPreferences> defaults = std::make_shared<parlune::InMemoryPreferences>();
    parlune::AppSettings settings{defaults, false, true};
    std::unique_ptr<AppViewModel> viewModel;
    parlune::testing::QmlHarness harness;
    // The history window lists the transcripts folder and the settings window makes it; keep it out of HOME.
    parlune::testing::TemporaryFolder transcripts{"application-transcripts"};

    Fixture()
    {
        AppViewModel::Dependencies dependencies;
        dependencies.settings = &settings;
        dependencies.transcriptsDirectoryOverride = transcripts.path();
        viewModel = std::make_unique<AppViewModel>(std::move(dependencies));
    }

    std::unique_ptr<ParluneApplication> application(bool tray = false,
                                                    parlune::speech::OnDeviceTranslationManager* manager = nullptr)
    {
        ParluneApplication::Options options;
        options.trayAvailable = tray;
        options.translationManager = manager;
        return std::make_unique<ParluneApplication>(harness.engine(), *viewModel, std::move(options));
    }
};

QStringList visibleWindows(const ParluneApplication& application)
{
    QStringList visible;
    for (const char* id : {WindowId::menuBar, WindowId::quickStart, WindowId::conversationIntelligence,
                           WindowId::transcriptHistory, WindowId::settings})
        if (QQuickWindow* window = application.window(QString::fromLatin1(id)); window && window->isVisible())
            visible.append(QString::fromLatin1(id));
    return visible;
}

} // namespace

class ParluneApplicationTest : public QObject {
    Q_OBJECT

private slots:
    // The guide opens at launch on either setting; without a tray the menu-bar window opens as an
    // ordinary window, with one only the icon appears.
    void launch_data()
    {
        QTest::addColumn<bool>("showQuickStart");
        QTest::addColumn<bool>("resumeAfterPermission");
        QTest::addColumn<bool>("tray");
        QTest::addColumn<QStringList>("opened");
        const QString menuBar = QString::fromLatin1(WindowId::menuBar);
        const QString quickStart = QString::fromLatin1(WindowId::quickStart);
        QTest::newRow("first launch") << true << false << true << QStringList{quickStart};
        QTest::newRow("back from the permission") << false << true << true << QStringList{quickStart};
        QTest::newRow("both set") << true << true << true << QStringList{quickStart};
        QTest::newRow("neither") << false << false << true << QStringList{};
        QTest::newRow("no tray, first launch") << true << false << false << QStringList{menuBar, quickStart};
        QTest::newRow("no tray, neither") << false << false << false << QStringList{menuBar};
    }

    void launch()
    {
        QFETCH(bool, showQuickStart);
        QFETCH(bool, resumeAfterPermission);
        QFETCH(bool, tray);
        QFETCH(QStringList, opened);
        Fixture fixture;
        fixture.settings.setShowQuickStartOnLaunch(showQuickStart);
        fixture.settings.setResumeQuickStartAfterPermission(resumeAfterPermission);
        auto application = fixture.application(tray);

        application->launch();
        QCOMPARE(visibleWindows(*application), opened);
        if (QQuickWindow* quickStart = application->window(QString::fromLatin1(WindowId::quickStart))) {
            QCOMPARE(quickStart->title(), QStringLiteral("Welcome to Parlune"));
            const QRect available = quickStart->screen()->availableGeometry();
            QCOMPARE(quickStart->size(), withinScreen(QSize(700, 760), available));
            QCOMPARE(quickStart->framePosition(),
                     parlune::windows::common::centredFramePosition(quickStart->size(), available,
                                                                    parlune::windows::common::kAssumedFrame));
        }
        if (QQuickWindow* menuBar = application->window(QString::fromLatin1(WindowId::menuBar))) {
            QVERIFY(!(menuBar->flags() & Qt::FramelessWindowHint)); // an ordinary window without a tray
            QCOMPARE(menuBar->width(), 380);
        }
        // The offscreen platform has no tray; the tray icon made anyway for the rows that pretend it
        // has one says so.
        QStringList warnings = fixture.harness.warnings();
        warnings.removeIf([](const QString& warning) { return warning.contains("systemTrayWindowChanged"); });
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
    }

    // One window per identifier: opening it again brings the same one back, also after closing it,
    // and closing every window leaves the application running.
    void windowsOpenOnceEach_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QSize>("size");
        QTest::newRow("quick start") << QString::fromLatin1(WindowId::quickStart)
                                     << QStringLiteral("Welcome to Parlune") << QSize(700, 760);
        QTest::newRow("intelligence") << QString::fromLatin1(WindowId::conversationIntelligence)
                                      << QStringLiteral("Conversation Intelligence") << QSize(700, 720);
        QTest::newRow("history") << QString::fromLatin1(WindowId::transcriptHistory)
                                 << QStringLiteral("Transcript History") << QSize(550, 650);
        QTest::newRow("settings") << QString::fromLatin1(WindowId::settings) << QStringLiteral("Parlune Settings")
                                  << QSize(680, 640);
    }

    void windowsOpenOnceEach()
    {
        QFETCH(QString, id);
        QFETCH(QString, title);
        QFETCH(QSize, size);
        Fixture fixture;
        auto application = fixture.application();

        QVERIFY(!application->window(id));
        application->openWindow(id);
        QQuickWindow* first = application->window(id);
        QVERIFY(first);
        QVERIFY(first->isVisible());
        QCOMPARE(first->title(), title);
        QCOMPARE(first->size(), withinScreen(size, first->screen()->availableGeometry()));
        first->close();
        QVERIFY(!first->isVisible());
        application->openWindow(id);
        QCOMPARE(application->window(id), first);
        QVERIFY(first->isVisible());
        application->openWindow(id);
        QCOMPARE(application->window(id), first);
        QCOMPARE(QGuiApplication::topLevelWindows().count(first), 1);
        QVERIFY2(fixture.harness.warnings().isEmpty(), qPrintable(fixture.harness.warnings().join('\n')));
    }

    // The menu bar picks the Conversation Intelligence tab before opening it; the window shows that
    // tab, and a tab chosen there is the one the others see. Unknown names change nothing.
    void windowsShareTheirTabs()
    {
        Fixture fixture;
        auto application = fixture.application();
        QCOMPARE(application->intelligenceTab(), QStringLiteral("context"));
        QCOMPARE(application->settingsTab(), QStringLiteral("audio"));

        application->openConversationIntelligence(QStringLiteral("notes"));
        QQuickWindow* intelligence = application->window(QString::fromLatin1(WindowId::conversationIntelligence));
        QVERIFY(intelligence);
        auto* view = intelligence->findChild<QQuickItem*>(QStringLiteral("content"));
        QVERIFY(view);
        QCOMPARE(view->property("selectedTab").toString(), QStringLiteral("notes"));
        application->setIntelligenceTab(QStringLiteral("context"));
        QCOMPARE(view->property("selectedTab").toString(), QStringLiteral("context"));
        application->setIntelligenceTab(QStringLiteral("summary"));
        QCOMPARE(application->intelligenceTab(), QStringLiteral("context"));

        application->openSettings(QStringLiteral("display"));
        QQuickWindow* settings = application->window(QString::fromLatin1(WindowId::settings));
        QVERIFY(settings);
        QCOMPARE(settings->findChild<QQuickItem*>(QStringLiteral("content"))->property("selectedTab").toString(),
                 QStringLiteral("display"));
        QVERIFY2(fixture.harness.warnings().isEmpty(), qPrintable(fixture.harness.warnings().join('\n')));
    }

    // Opened while another window is active, the settings window comes forward shortly after; a
    // closed settings window is not brought back by raising.
    void theSettingsWindowComesForward()
    {
        Fixture fixture;
        auto application = fixture.application();
        application->openSettings(QStringLiteral("model"));
        QQuickWindow* settings = application->window(QString::fromLatin1(WindowId::settings));
        QVERIFY(settings);
        QTRY_COMPARE(QGuiApplication::focusWindow(), settings);
        QTest::qWait(200); // past the raise that follows opening
        application->openWindow(QString::fromLatin1(WindowId::quickStart));
        QQuickWindow* guide = application->window(QString::fromLatin1(WindowId::quickStart));
        QTRY_COMPARE(QGuiApplication::focusWindow(), guide);
        parlune::windows::common::bringSettingsWindowToFront();
        QTRY_COMPARE(QGuiApplication::focusWindow(), settings);

        settings->close();
        parlune::windows::common::bringSettingsWindowToFront();
        QTest::qWait(50);
        QVERIFY(!settings->isVisible());
    }

    // The menu-bar window's buttons reach the application: its quit goes to the quit controller,
    // which, idle with nothing pending, quits at once.
    void theMenuBarQuitAsksTheQuitController()
    {
        Fixture fixture;
        auto application = fixture.application();
        application->openWindow(QString::fromLatin1(WindowId::menuBar));
        QQuickWindow* menuBar = application->window(QString::fromLatin1(WindowId::menuBar));
        QVERIFY(menuBar);
        auto* quit = menuBar->findChild<QQuickItem*>(QStringLiteral("quitButton"));
        QVERIFY(quit);
        QSignalSpy terminate(&application->quitController(), &QuitController::terminate);
        QMetaObject::invokeMethod(quit, "clicked");
        QCOMPARE(terminate.size(), 1);
        auto* record = menuBar->findChild<QQuickItem*>(QStringLiteral("recordButton"));
        QVERIFY(record);
        QCOMPARE(record->property("text").toString(), QStringLiteral("Start Recording"));
    }

    // Without a tray nothing would bring the menu-bar window back: closing it asks to quit and it
    // stays while the quit is decided. Beside a tray it just closes.
    void closingTheMenuBarWindow_data()
    {
        QTest::addColumn<bool>("tray");
        QTest::newRow("tray") << true;
        QTest::newRow("no tray") << false;
    }

    void closingTheMenuBarWindow()
    {
        QFETCH(bool, tray);
        Fixture fixture;
        auto application = fixture.application(tray);
        application->openWindow(QString::fromLatin1(WindowId::menuBar));
        QQuickWindow* menuBar = application->window(QString::fromLatin1(WindowId::menuBar));
        QVERIFY(menuBar);
        QSignalSpy terminate(&application->quitController(), &QuitController::terminate);
        menuBar->close();
        QCOMPARE(menuBar->isVisible(), !tray);
        QCOMPARE(terminate.size(), tray ? 0 : 1);
    }

    // Outline in the primary colour while idle (nothing inside the ring but the bars), a red disc
    // while recording.
    void statusIcons()
    {
        const QImage idle = drawStatusIcon(false, 32);
        const QImage recording = drawStatusIcon(true, 32);
        auto isRed = [](QColor c) { return c.red() > 180 && c.green() < 90 && c.blue() < 90 && c.alpha() > 200; };
        const QPoint insideRing(5, 16); // between the ring and the outermost bar
        QCOMPARE(idle.pixelColor(insideRing).alpha(), 0);
        QVERIFY(isRed(recording.pixelColor(insideRing)));
        QCOMPARE(idle.pixelColor(0, 0).alpha(), 0);
        QCOMPARE(recording.pixelColor(0, 0).alpha(), 0);
        int redPixels = 0;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x)
                redPixels += isRed(idle.pixelColor(x, y)) ? 1 : 0;
        QCOMPARE(redPixels, 0);
        QCOMPARE(recording.pixelColor(16, 16), QColor(Qt::white)); // the middle bar
    }

    // The idle icon reads on light and dark panels whatever the desktop's palette: many of its pixels
    // stand at 3:1 or more against the panel.
    void theIdleIconReadsOnEveryPanel_data()
    {
        QTest::addColumn<bool>("darkPalette");
        QTest::addColumn<QColor>("panel");
        for (const bool dark : {false, true}) {
            const char* palette = dark ? "dark palette" : "light palette";
            QTest::addRow("%s, light panel", palette) << dark << QColor(0xf0, 0xf0, 0xf0);
            QTest::addRow("%s, dark panel", palette) << dark << QColor(0x20, 0x20, 0x20);
            QTest::addRow("%s, black panel", palette) << dark << QColor(Qt::black);
        }
    }
    void theIdleIconReadsOnEveryPanel()
    {
        QFETCH(bool, darkPalette);
        QFETCH(QColor, panel);
        const QPalette previous = QGuiApplication::palette();
        QPalette palette = previous;
        palette.setColor(QPalette::Window, darkPalette ? QColor(0x30, 0x30, 0x30) : QColor(0xef, 0xef, 0xef));
        palette.setColor(QPalette::WindowText, darkPalette ? QColor(0xee, 0xee, 0xee) : QColor(0x1c, 0x1c, 0x1c));
        QGuiApplication::setPalette(palette);
        const QImage icon = drawStatusIcon(false, 22);
        QGuiApplication::setPalette(previous);

        QImage onPanel(icon.size(), QImage::Format_ARGB32_Premultiplied);
        onPanel.fill(panel);
        QPainter(&onPanel).drawImage(0, 0, icon);
        int distinct = 0;
        for (int y = 0; y < onPanel.height(); ++y)
            for (int x = 0; x < onPanel.width(); ++x)
                distinct += parlune::testing::contrast(onPanel.pixelColor(x, y), panel) >= 3.0 ? 1 : 0;
        // The ring alone is some 60 pixels at this size.
        QVERIFY2(distinct >= 60, qPrintable(QString::number(distinct)));
    }

    void popupPositions_data()
    {
        QTest::addColumn<QRect>("anchor");
        QTest::addColumn<QPoint>("position");
        // A 1000x800 screen with a 400x300 popup.
        QTest::newRow("top panel") << QRect(500, 0, 24, 24) << QPoint(311, 24);
        QTest::newRow("bottom panel") << QRect(500, 776, 24, 24) << QPoint(311, 476);
        QTest::newRow("top right corner") << QRect(976, 0, 24, 24) << QPoint(600, 24);
        QTest::newRow("bottom left corner") << QRect(0, 776, 24, 24) << QPoint(0, 476);
        QTest::newRow("pointer in the middle") << QRect(500, 300, 1, 1) << QPoint(300, 301);
    }

    void popupPositions()
    {
        QFETCH(QRect, anchor);
        QFETCH(QPoint, position);
        QCOMPARE(popupPosition(anchor, QSize(400, 300), QRect(0, 0, 1000, 800)), position);
    }

    // The bridge hands the manager one session per configuration and generation, and only while its
    // window is on screen; a new selection made while hidden is handed when the window shows again.
    void translationSessionsOnlyWhileVisible()
    {
        QList<QString> prepared; // "source>target" per session the manager was handed
        parlune::speech::OnDeviceTranslationServices services;
        services.supportsDirectTranslation = [] { return true; };
        services.prepareTranslation = [&prepared](const std::optional<QString>& source, const QString& target,
                                                  const parlune::CancellationToken&) -> QCoro::Task<> {
            prepared.append(source.value_or(QStringLiteral("?")) + QLatin1Char('>') + target);
            co_return;
        };
        parlune::speech::OnDeviceTranslationManager manager(services);
        QWindow window;
        TranslationTaskBridge bridge(manager, window);
        auto settle = [] { QTest::qWait(20); };

        manager.updateSelection(QStringLiteral("en"), QStringLiteral("es"));
        settle();
        QCOMPARE(prepared, QList<QString>{});

        window.show();
        settle();
        QCOMPARE(prepared, QList<QString>{QStringLiteral("en>es")});
        QCOMPARE(manager.languageStatus(), QStringLiteral("Language pack ready"));

        window.hide();
        settle();
        window.show();
        settle();
        QCOMPARE(prepared.size(), 1);

        manager.updateSelection(QStringLiteral("en"), QStringLiteral("es")); // the same pair asked again
        settle();
        QCOMPARE(prepared, (QList<QString>{QStringLiteral("en>es"), QStringLiteral("en>es")}));
        // A new pair changes the generation, then the configuration: the session is for the new pair.
        manager.updateSelection(QStringLiteral("en"), QStringLiteral("it"));
        settle();
        QCOMPARE(prepared.size(), 3);
        QCOMPARE(prepared.last(), QStringLiteral("en>it"));

        window.hide();
        manager.updateSelection(QStringLiteral("en"), QStringLiteral("fr"));
        manager.updateSelection(QStringLiteral("de"), QStringLiteral("fr"));
        settle();
        QCOMPARE(prepared.size(), 3);
        window.show();
        settle();
        QCOMPARE(prepared.last(), QStringLiteral("de>fr"));
        QCOMPARE(prepared.size(), 4);

        manager.resetLanguageState(); // no configuration: nothing to hand
        settle();
        QCOMPARE(prepared.size(), 4);
    }

    // The menu-bar, quick-start and settings windows host the bridge; the others do not.
    void whichWindowsHostTheTranslationTask()
    {
        Fixture fixture;
        int prepared = 0;
        parlune::speech::OnDeviceTranslationServices services;
        services.supportsDirectTranslation = [] { return true; };
        services.prepareTranslation = [&prepared](const std::optional<QString>&, const QString&,
                                                  const parlune::CancellationToken&) -> QCoro::Task<> {
            ++prepared;
            co_return;
        };
        parlune::speech::OnDeviceTranslationManager manager(services);
        auto application = fixture.application(false, &manager);
        manager.updateSelection(QStringLiteral("en"), QStringLiteral("es"));

        application->openWindow(QString::fromLatin1(WindowId::transcriptHistory));
        QTest::qWait(20);
        QCOMPARE(prepared, 0);
        application->openWindow(QString::fromLatin1(WindowId::settings));
        QTRY_COMPARE(prepared, 1);
        application->openWindow(QString::fromLatin1(WindowId::quickStart));
        QTest::qWait(20);
        QCOMPARE(prepared, 1);
        manager.updateSelection(QStringLiteral("en"), QStringLiteral("de"));
        application->openWindow(QString::fromLatin1(WindowId::menuBar));
        QTest::qWait(20);
        QCOMPARE(prepared, 2); // both windows see the new pair; the manager prepares it once
    }
};

QTEST_MAIN(ParluneApplicationTest)
#include "ParluneApplicationTest.moc"
