// Every window of the application, loaded offscreen through its module import with its required
// properties, one table row each; any QML warning fails the row.
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>

#include <cmath>
#include <functional>

#include "Parlune/app/ParluneApplication.h"
#include "Parlune/session/AppViewModel.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/PreferenceDomain.h"
#include "Parlune/testing/QmlHarness.h"
#include "Parlune/testing/TemporaryFolder.h"
#include "ParluneQmlPlugins.h"

using parlune::app::ParluneApplication;
using parlune::session::AppViewModel;
using parlune::testing::QmlHarness;

namespace {

double luminance(const QColor& c)
{
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(const QColor& a, const QColor& b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A window of the application over the real view model and empty records, shown offscreen.
struct ShownWindow {
    parlune::AppSettings settings{std::make_shared<parlune::InMemoryPreferences>(), false};
    parlune::testing::TemporaryFolder transcripts;
    std::unique_ptr<AppViewModel> viewModel;
    QmlHarness harness;
    std::unique_ptr<ParluneApplication> application;
    std::unique_ptr<QObject> object;
    QQuickWindow* window = nullptr;

    ShownWindow(const char* url, parlune::CaptionAppearance appearance)
    {
        settings.setCaptionAppearance(appearance);
        AppViewModel::Dependencies dependencies;
        dependencies.settings = &settings;
        dependencies.transcriptsDirectoryOverride = transcripts.path();
        viewModel = std::make_unique<AppViewModel>(std::move(dependencies));
        ParluneApplication::Options options;
        options.trayAvailable = false;
        application = std::make_unique<ParluneApplication>(harness.engine(), *viewModel, std::move(options));
        object = harness.create(
            QUrl(QLatin1String(url)),
            {{QStringLiteral("appViewModel"), QVariant::fromValue(viewModel.get())},
             {QStringLiteral("navigator"),
              QVariant::fromValue(static_cast<parlune::windows::common::Navigator*>(application.get()))}});
        window = qobject_cast<QQuickWindow*>(object.get());
        if (window)
            window->show();
    }

    // Warnings but the offscreen platform's notes that it cannot pass size limits on or raise a window.
    QStringList warnings() const
    {
        QStringList ours = harness.warnings();
        ours.removeIf([](const QString& w) { return w.startsWith(QStringLiteral("This plugin does not support")); });
        return ours;
    }

    QQuickItem* item(const char* name) const { return window->findChild<QQuickItem*>(QLatin1String(name)); }
    // The colour drawn at the centre of an item.
    static QColor drawnAt(const QImage& image, const QQuickItem& item, QPointF offset = {})
    {
        const QPointF point = item.mapToScene(item.boundingRect().center() + offset);
        return image.pixelColor(point.toPoint());
    }
};

} // namespace

class ViewsTest : public QObject {
    Q_OBJECT

private slots:
    void loadsWithoutWarnings_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QStringList>("properties"); // the required properties it takes, by name
        const QStringList windowProperties{QStringLiteral("appViewModel"), QStringLiteral("navigator")};
        const std::pair<const char*, const char*> windows[] = {{"menubar", "MenuBarWindow"},
                                                               {"quickstart", "QuickStartWindow"},
                                                               {"intelligence", "ConversationIntelligenceWindow"},
                                                               {"history", "TranscriptHistoryWindow"},
                                                               {"settings", "SettingsWindow"}};
        for (const auto& [folder, window] : windows)
            QTest::newRow(window)
                << QStringLiteral("qrc:/Parlune/windows/%1/%2.qml").arg(QLatin1String(folder), QLatin1String(window))
                << windowProperties;
        // Controls the windows place, on their own.
        for (const char* control : {"TranslationMethodPicker", "TranslationLanguagePicker",
                                    "OnDeviceTranslationSetupControls", "OnDeviceSpeechSetupView"})
            QTest::newRow(control) << QStringLiteral("qrc:/Parlune/windows/common/%1.qml").arg(QLatin1String(control))
                                   << QStringList{QStringLiteral("appViewModel")};
    }

    void loadsWithoutWarnings()
    {
        QFETCH(QString, url);
        QFETCH(QStringList, properties);
        // The real view model over empty records: a window that calls an operation at load fails.
        // The view model reads its settings at construction; these stay in memory.
        parlune::AppSettings settings(std::make_shared<parlune::InMemoryPreferences>(), false);
        AppViewModel::Dependencies dependencies;
        dependencies.settings = &settings;
        // The settings window shows (and so makes) the transcripts folder; keep it out of HOME.
        parlune::testing::TemporaryFolder transcripts;
        dependencies.transcriptsDirectoryOverride = transcripts.path();
        AppViewModel viewModel(std::move(dependencies));
        QmlHarness harness;
        ParluneApplication::Options options;
        options.trayAvailable = false;
        // The notes model of the Conversation Intelligence window, over an empty library.
        parlune::testing::TemporaryFolder library;
        parlune::intelligence::MeetingIntelligenceViewModel notes(
            std::make_shared<parlune::InMemoryPreferences>(),
            std::make_shared<parlune::context::ContextMemoryStore>(library.path()));
        options.meetingIntelligence = &notes;
        ParluneApplication application(harness.engine(), viewModel, std::move(options));
        const QVariantMap available{
            {QStringLiteral("appViewModel"), QVariant::fromValue(&viewModel)},
            {QStringLiteral("navigator"),
             QVariant::fromValue(static_cast<parlune::windows::common::Navigator*>(&application))}};
        QVariantMap initial;
        for (const QString& property : properties)
            initial.insert(property, available.value(property));
        auto object = harness.create(QUrl(url), initial);
        QVERIFY2(object, qPrintable(harness.warnings().join(QLatin1Char('\n'))));
        for (const QString& property : properties)
            QCOMPARE(object->property(qPrintable(property)).value<QObject*>(),
                     initial.value(property).value<QObject*>());
        QVERIFY2(harness.warnings().isEmpty(), qPrintable(harness.warnings().join(QLatin1Char('\n'))));
    }

    // The menu-bar window follows the caption appearance as a whole, not only its transcript card: on
    // the light desktop of the tests, dark captions make the window's background, its buttons and the
    // card dark with light text on them, and light (or the desktop's) captions keep them light.
    void menuBarWindowFollowsTheCaptionAppearance_data()
    {
        QTest::addColumn<parlune::CaptionAppearance>("appearance");
        QTest::addColumn<bool>("dark");
        QTest::newRow("dark captions") << parlune::CaptionAppearance::dark << true;
        QTest::newRow("light captions") << parlune::CaptionAppearance::light << false;
        QTest::newRow("captions as the desktop") << parlune::CaptionAppearance::system << false;
    }
    void menuBarWindowFollowsTheCaptionAppearance()
    {
        QFETCH(parlune::CaptionAppearance, appearance);
        QFETCH(bool, dark);
        ShownWindow shown("qrc:/Parlune/windows/menubar/MenuBarWindow.qml", appearance);
        QVERIFY2(shown.window, qPrintable(shown.harness.warnings().join('\n')));
        QVERIFY(QTest::qWaitForWindowExposed(shown.window));
        const QImage image = shown.window->grabWindow();
        QVERIFY(!image.isNull());

        auto isDark = [](const QColor& c) { return luminance(c) < 0.1; };
        auto isLight = [](const QColor& c) { return luminance(c) > 0.6; };
        auto ofTheAppearance = [&](const QColor& c) { return dark ? isDark(c) : isLight(c); };
        const QColor background = image.pixelColor(4, image.height() / 2); // in the window's margin
        QVERIFY2(ofTheAppearance(background), qPrintable(background.name()));
        for (const char* name : {"historyButton", "settingsButton", "transcriptCard"}) {
            QQuickItem* item = shown.item(name);
            QVERIFY2(item, name);
            const QColor fill = ShownWindow::drawnAt(image, *item, QPointF(0, item->height() / 2 - 4));
            QVERIFY2(ofTheAppearance(fill), qPrintable(QStringLiteral("%1: %2").arg(name, fill.name())));
        }
        // Labels are drawn in the palette's text colour, which reads on the window's background.
        const auto text = shown.window->property("palette").value<QObject*>()->property("windowText").value<QColor>();
        QVERIFY2(contrast(text, background) >= 4.5, qPrintable(text.name() + " on " + background.name()));
        QVERIFY2(shown.warnings().isEmpty(), qPrintable(shown.warnings().join('\n')));
    }

    // "Selected" reads the same in every window: the current tab of the menu-bar window's mode picker
    // and the chosen segment of the settings window's mode row are both drawn in the highlight colour,
    // the others in the button colour; a disabled choice is drawn faded.
    void selectedChoicesAreDrawnAlike()
    {
        ShownWindow menuBar("qrc:/Parlune/windows/menubar/MenuBarWindow.qml", parlune::CaptionAppearance::system);
        ShownWindow settings("qrc:/Parlune/windows/settings/SettingsWindow.qml", parlune::CaptionAppearance::system);
        QVERIFY2(menuBar.window && settings.window, qPrintable(menuBar.harness.warnings().join('\n')));
        QVERIFY(QTest::qWaitForWindowExposed(menuBar.window));
        QVERIFY(QTest::qWaitForWindowExposed(settings.window));
        auto* picker = menuBar.item("modePicker");
        QVERIFY(picker);
        const int current = picker->property("currentIndex").toInt();
        QQuickItem* selectedTab = nullptr;
        QQuickItem* otherTab = nullptr;
        QMetaObject::invokeMethod(picker, "itemAt", Q_RETURN_ARG(QQuickItem*, selectedTab), Q_ARG(int, current));
        QMetaObject::invokeMethod(picker, "itemAt", Q_RETURN_ARG(QQuickItem*, otherTab), Q_ARG(int, (current + 1) % 3));
        QVERIFY(selectedTab && otherTab);
        QQuickItem* selectedSegment = nullptr;
        QQuickItem* otherSegment = nullptr;
        // Repeater rows are found through the items, not the objects that made them.
        std::function<void(QQuickItem*)> visit = [&](QQuickItem* item) {
            if (item->objectName().startsWith(QStringLiteral("mode-")))
                (item->property("checked").toBool() ? selectedSegment : otherSegment) = item;
            for (QQuickItem* child : item->childItems())
                visit(child);
        };
        visit(settings.window->contentItem());
        QVERIFY(selectedSegment && otherSegment);

        const QImage tabs = menuBar.window->grabWindow();
        auto paletteColor = [](const QQuickWindow& window, const char* role) {
            return window.property("palette").value<QObject*>()->property(role).value<QColor>();
        };
        // Sampled inside the fill, clear of the label.
        auto fill = [](const QImage& image, const QQuickItem& item) {
            return ShownWindow::drawnAt(image, item, QPointF(-item.width() / 2 + 4, 0));
        };
        QCOMPARE(fill(tabs, *selectedTab).rgb(), paletteColor(*menuBar.window, "highlight").rgb());
        auto background = [](const QQuickItem& item) {
            return item.property("background").value<QQuickItem*>()->property("color").value<QColor>();
        };
        QCOMPARE(background(*selectedSegment).rgb(), paletteColor(*settings.window, "highlight").rgb());
        QCOMPARE(fill(tabs, *otherTab).rgb(), paletteColor(*menuBar.window, "button").rgb());
        QCOMPARE(background(*otherSegment).rgb(), paletteColor(*settings.window, "button").rgb());

        picker->setEnabled(false);
        QTRY_VERIFY(selectedTab->opacity() < 0.6);
        QVERIFY2(menuBar.warnings().isEmpty(), qPrintable(menuBar.warnings().join('\n')));
        QVERIFY2(settings.warnings().isEmpty(), qPrintable(settings.warnings().join('\n')));
    }

    // The pending-notes alert takes its texts from the quit controller.
    void quitAlertLoadsWithoutWarnings()
    {
        QmlHarness harness;
        auto object =
            harness.create(QUrl(QStringLiteral("qrc:/Parlune/app/QuitAlert.qml")),
                           {{QStringLiteral("messageText"), QStringLiteral("Meeting notes are still being prepared")},
                            {QStringLiteral("informativeText"), QStringLiteral("Notes for 2 meetings")},
                            {QStringLiteral("keepRunningText"), QStringLiteral("Keep Running")},
                            {QStringLiteral("quitNowText"), QStringLiteral("Quit Now")}});
        QVERIFY2(object, qPrintable(harness.warnings().join(QLatin1Char('\n'))));
        QCOMPARE(object->property("answer").toInt(), -1);
        QVERIFY2(harness.warnings().isEmpty(), qPrintable(harness.warnings().join(QLatin1Char('\n'))));
    }

    // A window declares what it needs: loading one without its view model fails instead of showing
    // an empty window, and the harness reports it.
    void aMissingRequiredPropertyFailsTheLoad()
    {
        QmlHarness harness;
        auto object = harness.create(QUrl(QStringLiteral("qrc:/Parlune/windows/menubar/MenuBarWindow.qml")));
        QVERIFY(!object);
        QVERIFY2(harness.warnings().join(QLatin1Char('\n')).contains(QStringLiteral("appViewModel")),
                 qPrintable(harness.warnings().join(QLatin1Char('\n'))));
    }
};

QTEST_MAIN(ViewsTest)
#include "ViewsTest.moc"
