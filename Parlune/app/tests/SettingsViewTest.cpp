// The settings window as the application opens it, over the session's view model on fakes: a
// mode the busy view model refuses springs back on the control at once.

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
    if (root->objectName() == name)
        return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = findItem(child, name))
            return found;
    return nullptr;
}

} // namespace

class SettingsViewTest : public QObject {
    Q_OBJECT

private slots:
    void refusedModeSpringsBackOnTheControl()
    {
        testing::TemporaryFolder folder{"settings-view"};
        AppSettings settings(std::make_shared<InMemoryUserDefaults>(), true);
        settings.setTranscriptionEngine(TranscriptionEngine::appleSpeech);
        auto clock = std::make_shared<testing::VirtualClock>();
        AppViewModel::Dependencies d;
        d.settings = &settings;
        d.clock = clock;
        d.preparation = testing::readyModelPreparation(folder.path());
        d.transcriptsDirectoryOverride = folder.path() / "Transcripts";
        d.appleSpeech = speech::AppleSpeechServices::unavailable();
        d.appleSpeech->status = [](std::string locale) -> QCoro::Task<AppleSpeechSupport> {
            co_return AppleSpeechSupport{
                true, {{"en-US", "English"}}, locale, AppleSpeechAssetStatus::notInstalled, {}};
        };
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
        QVERIFY(live->property("checked").toBool());

        auto preparing = model.prepareAppleSpeech();
        clock->advance(0.1);
        QVERIFY(model.isAppleSpeechPreparing());
        // The user's press: the button checks itself, then reports the click.
        QMetaObject::invokeMethod(translate, "toggle");
        QMetaObject::invokeMethod(translate, "clicked");
        QVERIFY(!translate->property("checked").toBool());
        QVERIFY(live->property("checked").toBool());
        QCOMPARE(settings.transcriptionMode(), TranscriptionMode::live);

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

QTEST_MAIN(SettingsViewTest)
#include "SettingsViewTest.moc"
