// The settings window as the application opens it, over the session's view model on fakes: a
// mode the busy view model refuses springs back on the control at once; the Local Models section
// shows what preparing costs and how it goes.

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "Parlune/app/ParluneApplication.h"
#include "Parlune/session/AppViewModel.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/UserDefaults.h"
#include "Parlune/testing/QmlHarness.h"
#include "Parlune/testing/ScriptedRecords.h"
#include "Parlune/testing/SessionFakes.h"
#include "Parlune/testing/SessionHarness.h"
#include "Parlune/testing/TemporaryFolder.h"
#include "ParluneQmlPlugins.h"

using namespace parlune;
using parlune::app::ParluneApplication;
using parlune::on_device_speech::AppleSpeechAssetStatus;
using parlune::session::AppViewModel;
using parlune::speech::AppleSpeechSupport;

namespace {

// Delegates of a Repeater are items of the scene but not QObject children of the window.
QQuickItem* findItem(QQuickItem* root, const QString& name)
{
    // The root itself is tested before its children, so the search is depth-first and the first
    // match in child order wins if a name occurs twice.
    if (root->objectName() == name)
        return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = findItem(child, name))
            return found;
    // Null means no match in this subtree; the caller's loop then goes on to the next sibling.
    return nullptr;
}

} // namespace

// Both tests open the real window through ParluneApplication and find controls by objectName.
// Delays run on a virtual clock that the tests advance themselves. Each test ends by failing on
// any QML warning except the one about raise().
class SettingsViewTest : public QObject {
    Q_OBJECT

private slots:
    // The section's status view: the download size before preparing, each model's progress while
    // preparing, and a size computed afresh each time the section shows again.
    void localModelsShowThePreparationStatus()
    {
        testing::SessionHarness h("settings-view-models");
        auto download = std::make_shared<testing::FakeModelDownload>();
        // With speech listed as missing, the plan has something to download at the start.
        download->missing = {models::MLXModelCache::Model::speech()};
        testing::FakeModelDownload::install(download, h.dependencies.preparation, h.clock, h.folder.path());
        h.build();
        testing::QmlHarness harness;
        ParluneApplication::Options options;
        options.trayAvailable = false;
        ParluneApplication application(harness.engine(), *h.vm, std::move(options));
        application.openSettings(QStringLiteral("model"));
        QQuickWindow* window = application.window(QStringLiteral("settings"));
        QVERIFY(window);
        // This item only loads the status view; the view itself is in its item property and may
        // not exist yet.
        auto* loader = findItem(window->contentItem(), QStringLiteral("localModels.preparationStatus"));
        QVERIFY(loader);
        // Gives the text of a label as the user would see it, or an empty string when the view is
        // not loaded or the label is absent or hidden. The view is looked up on every call, so a
        // replaced one is not read through an old pointer.
        const auto line = [&](const char* name) {
            auto* view = loader->property("item").value<QQuickItem*>();
            auto* label = view ? findItem(view, QLatin1String(name)) : nullptr;
            return label && label->isVisible() ? label->property("text").toString() : QString();
        };
        const QString toDownload = QStringLiteral("Download: about 760 MB for missing models");
        // Polled, because the text may only arrive after the event loop has run. Only the ending
        // is compared, so the start of the line is free to vary.
        QTRY_VERIFY2(line("preparationPlan").endsWith(toDownload), qPrintable(line("preparationPlan")));

        QMetaObject::invokeMethod(findItem(window->contentItem(), QStringLiteral("prepareModels")), "clicked");
        // The callback exists only once the download has begun, so it must be awaited before the
        // test can call it.
        QTRY_VERIFY(download->progress);
        // Half of 760000000 bytes is 380000000, which the labels must show as 380 MB of 760 MB and
        // 50%.
        download->progress({models::MLXModelCache::Model::speech(),
                            models::MLXModelDownload::ProgressUpdate::Phase::downloading, 0.5, 380000000, 760000000});
        QTRY_COMPARE(line("preparationProgress"), QStringLiteral("Downloading Nemotron speech\u2026"));
        QCOMPARE(line("preparationBytes"), QStringLiteral("380 MB of 760 MB"));
        QCOMPARE(line("preparationPercent"), QStringLiteral("50%"));
        // An empty string here means that the plan line is hidden while progress is shown.
        QCOMPARE(line("preparationPlan"), QString());
        // Moves virtual time forward until loading ends, with 30 as the limit; reaching the limit
        // first fails the test.
        QVERIFY(h.clock->advanceUntil([&] { return !h.vm->isMLXLoading(); }, 30));
        QTRY_VERIFY2(line("preparationPlan").endsWith(QStringLiteral("Already downloaded \u2014 no download needed")),
                     qPrintable(line("preparationPlan")));

        // Files that go or come while another page or no window shows (the selections stay) are
        // counted again when the section shows.
        application.setSettingsTab(QStringLiteral("audio"));
        // Changed while the audio page shows, so the plan can only be right if returning to the
        // model page counts again.
        download->missing = {models::MLXModelCache::Model::speech()};
        application.setSettingsTab(QStringLiteral("model"));
        QTRY_VERIFY2(line("preparationPlan").endsWith(toDownload), qPrintable(line("preparationPlan")));
        window->hide();
        // The same check with the window hidden instead of the page switched: reopening on the
        // same tab must also trigger a new count.
        download->missing.clear();
        application.openSettings(QStringLiteral("model"));
        QTRY_VERIFY2(line("preparationPlan").endsWith(QStringLiteral("Already downloaded \u2014 no download needed")),
                     qPrintable(line("preparationPlan")));
        QStringList warnings = harness.warnings();
        warnings.removeAll(QStringLiteral("This plugin does not support raise()"));
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
    }

    // Makes the same press twice, once during speech preparation and once after it, so the busy
    // state is what separates the refusal from the acceptance.
    void refusedModeSpringsBackOnTheControl()
    {
        testing::TemporaryFolder folder{"settings-view"};
        AppSettings settings(std::make_shared<InMemoryUserDefaults>(), true);
        settings.setTranscriptionEngine(TranscriptionEngine::appleSpeech);
        auto clock = std::make_shared<testing::VirtualClock>();
        AppViewModel::Dependencies d;
        // The view model receives a plain pointer, so settings is declared before the model and is
        // destroyed after it.
        d.settings = &settings;
        d.clock = clock;
        d.preparation = testing::readyModelPreparation(folder.path());
        d.transcriptsDirectoryOverride = folder.path() / "Transcripts";
        // Starts from the unavailable services and replaces just the two calls defined below.
        d.appleSpeech = speech::AppleSpeechServices::unavailable();
        d.appleSpeech->status = [](std::string locale) -> QCoro::Task<AppleSpeechSupport> {
            co_return AppleSpeechSupport{
                true, {{"en-US", "English"}}, locale, AppleSpeechAssetStatus::notInstalled, {}};
        };
        // Stays pending until the virtual clock has moved by 1, which keeps the model busy for as
        // long as the test wants.
        d.appleSpeech->prepare = [clock](std::string, speech::ProgressCallback) -> QCoro::Task<> {
            auto waiting = clock->sleep(1);
            co_await waiting;
        };
        AppViewModel model(std::move(d));
        testing::QmlHarness harness;
        ParluneApplication::Options options;
        options.trayAvailable = false;
        ParluneApplication application(harness.engine(), model, std::move(options));
        application.openSettings(QStringLiteral("audio"));
        QQuickWindow* window = application.window(QStringLiteral("settings"));
        QVERIFY(window);
        auto* translate = findItem(window->contentItem(), QStringLiteral("mode-realtimeTranslation"));
        auto* live = findItem(window->contentItem(), QStringLiteral("mode-live"));
        QVERIFY(translate && live);
        // Fixes the starting point: live is checked, so a later check of live shows a return to
        // it.
        QVERIFY(live->property("checked").toBool());

        // The task is kept in a variable while it is pending; the test follows its progress
        // through isAppleSpeechPreparing.
        auto preparing = model.prepareAppleSpeech();
        // 0.1 is less than the sleep of 1, so preparation has started but cannot have finished
        // when the button is pressed.
        clock->advance(0.1);
        QVERIFY(model.isAppleSpeechPreparing());
        // The user's press: the button checks itself, then reports the click.
        QMetaObject::invokeMethod(translate, "toggle");
        QMetaObject::invokeMethod(translate, "clicked");
        // Checked without polling: the control has to be back in its old state by the time the
        // click signal returns.
        QVERIFY(!translate->property("checked").toBool());
        QVERIFY(live->property("checked").toBool());
        // The refusal must hold in the stored setting too, not just on the buttons.
        QCOMPARE(settings.transcriptionMode(), TranscriptionMode::live);

        // Lets the sleep run out, after which the identical press has to be accepted.
        clock->advanceUntil([&] { return !model.isAppleSpeechPreparing(); }, 30);
        QMetaObject::invokeMethod(translate, "toggle");
        QMetaObject::invokeMethod(translate, "clicked");
        QVERIFY(translate->property("checked").toBool());
        QVERIFY(!live->property("checked").toBool());
        QCOMPARE(settings.transcriptionMode(), TranscriptionMode::realtimeTranslation);
        // The offscreen platform only notes that it cannot raise windows; anything else fails.
        QStringList warnings = harness.warnings();
        warnings.removeAll(QStringLiteral("This plugin does not support raise()"));
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
    }
};

// Qt Quick windows need a GUI application object, which this macro creates before running the
// tests.
QTEST_MAIN(SettingsViewTest)
#include "SettingsViewTest.moc"
