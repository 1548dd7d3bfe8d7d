// Every window of the application, loaded offscreen through its module import with its required
// properties, one table row each; any QML warning fails the row.
#include <QtTest>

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
