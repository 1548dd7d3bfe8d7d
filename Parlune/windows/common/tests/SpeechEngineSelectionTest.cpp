// The engine picker's rows, value and lock, and the on-device setup view's notice, button and
// progress, over the session's view model on fakes.

#include <QTest>

#include "Parlune/windows/common/SpeechEngineSelection.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/PreferenceDomain.h"
#include "Parlune/testing/ScriptedRecords.h"
#include "Parlune/testing/SessionFakes.h"
#include "Parlune/testing/TemporaryFolder.h"

using namespace parlune;
using namespace parlune::testing;
using parlune::on_device_speech::OnDeviceSpeechAssetStatus;
using parlune::session::AppViewModel;
using parlune::speech::OnDeviceSpeechSupport;
using parlune::windows::common::OnDeviceSpeechSetup;
using parlune::windows::common::SpeechEngineSelection;

namespace {

// Runs the speech engine picker and the on-device setup view against a real AppViewModel whose
// preferences, clock and speech services are fakes. Each test builds a Harness, whose callback
// writes settings before the view model exists, then attaches the object under test to vm and
// compares what it shows with the view model's state. The status and prepare fakes read report and
// prepareDelay when they are called, so a test can change the answers midway. Virtual time moves
// only through clock->advance or settle, which keeps a preparation pending for as long as a test
// needs.
struct Harness {
    TemporaryFolder folder{"picker"};
    std::shared_ptr<InMemoryPreferences> defaults = std::make_shared<InMemoryPreferences>();
    std::unique_ptr<AppSettings> settings = std::make_unique<AppSettings>(defaults, false);
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::optional<OnDeviceSpeechSupport> report; // what the recognizer says; absent: installed for the locale
    double prepareDelay = 0;
    // Declared last so that it is destroyed first: it was given a raw pointer to settings, and its
    // speech fakes use report and clock.
    std::unique_ptr<AppViewModel> vm;

    explicit Harness(const std::function<void(Harness&)>& configure = {})
    {
        defaults->set(keys::sourceLanguage, "en-US");
        defaults->set(keys::targetLanguage, "fr");
        // Runs after the default languages are stored and before the view model is built, so a
        // test can override either; notReadyReports replaces "en-US" with "auto" this way.
        if (configure)
            configure(*this);
        AppViewModel::Dependencies d;
        d.settings = settings.get();
        d.preparation = readyModelPreparation(folder.path());
        d.clock = clock;
        d.permission = fakeCaptureAccess();
        d.onDeviceSpeech = speech::OnDeviceSpeechServices::unavailable();
        // Captures this, so a Harness must stay where it was constructed. A set report wins for
        // every locale, "auto" included.
        d.onDeviceSpeech->status = [this](std::string locale) -> QCoro::Task<OnDeviceSpeechSupport> {
            // "auto" names no locale, so the default answer leaves the locale empty and the assets
            // unavailable; any other locale is echoed back as installed.
            if (!report && locale == "auto")
                co_return OnDeviceSpeechSupport{
                    true, {{"en-US", "English"}}, {}, OnDeviceSpeechAssetStatus::unavailable, {}};
            co_return report.value_or(
                OnDeviceSpeechSupport{true, {{"en-US", "English"}}, locale, OnDeviceSpeechAssetStatus::installed, {}});
        };
        // Ignores the progress callback, so the only progress a test sees is what it reports
        // itself. The task ends once prepareDelay has passed on the virtual clock.
        d.onDeviceSpeech->prepare = [this](std::string, speech::ProgressCallback) -> QCoro::Task<> {
            auto waiting = clock->sleep(prepareDelay);
            co_await waiting;
        };
        vm = std::make_unique<AppViewModel>(d);
    }
    void settle(QCoro::Task<> task) { QVERIFY(clock->advanceThrough(std::move(task))); }
};

// A row without a tag gives an empty string, so positions still match the picker's rows.
QStringList tagsOf(const QVariantList& rows)
{
    QStringList tags;
    for (const auto& row : rows)
        tags << row.toMap().value("tag").toString();
    return tags;
}

} // namespace

class SpeechEngineSelectionTest : public QObject {
    Q_OBJECT

private slots:
    void rowsAndValue_data()
    {
        QTest::addColumn<TranscriptionEngine>("engine");
        QTest::addColumn<TranscriptionMode>("mode");
        QTest::addColumn<TranslationMethod>("method");
        QTest::addColumn<bool>("localOnly");
        QTest::addColumn<QStringList>("tags");
        QTest::addColumn<QString>("current");
        QTest::addColumn<int>("index");
        using E = TranscriptionEngine;
        using M = TranscriptionMode;
        using T = TranslationMethod;
        const QStringList all{"localMLX", "appleSpeech", "openAILive", "openAIHybrid"};
        // The index is the value's position in the tags: appleSpeech is the second of four, hence
        // 1.
        QTest::newRow("every engine") << E::onDevice << M::live << T::off << false << all << "appleSpeech" << 1;
        QTest::newRow("realtime translation comes first and is the value")
            << E::cloudLive << M::realtimeTranslation << T::openAIRealtime << false
            << QStringList{"openAIRealtimeRoute"} + all << "openAIRealtimeRoute" << 0;
        // The stored engine is cloudLive, yet realtime mode with on-device translation is expected
        // to show localMLX, the first of the two local rows.
        QTest::newRow("local only shows the engine in use")
            << E::cloudLive << M::realtimeTranslation << T::onDevice << true << QStringList{"localMLX", "appleSpeech"}
            << "localMLX" << 0;
        // openAILive stays the value although local only hides its row, so the index is -1 and not
        // a fallback to the first row.
        QTest::newRow("local only with a cloud engine in use marks no row")
            << E::cloudLive << M::live << T::off << true << QStringList{"localMLX", "appleSpeech"} << "openAILive"
            << -1;
    }
    void rowsAndValue()
    {
        QFETCH(TranscriptionEngine, engine);
        QFETCH(TranscriptionMode, mode);
        QFETCH(TranslationMethod, method);
        Harness h([&](Harness& s) {
            s.settings->setTranscriptionEngine(engine);
            s.settings->setTranscriptionMode(mode);
            s.settings->setTranslationMethod(method);
        });
        SpeechEngineSelection selection;
        QFETCH(bool, localOnly);
        selection.setLocalOnly(localOnly);
        selection.setAppViewModel(h.vm.get());
        QTEST(tagsOf(selection.rows()), "tags");
        QTEST(selection.currentTag(), "current");
        QTEST(selection.currentIndex(), "index");
        QCOMPARE(selection.realtimeCaption().isEmpty(), method != TranslationMethod::openAIRealtime);
        // With the realtime route at the head, row 1 is localMLX; in the other cases it is
        // appleSpeech. A missing row gives an empty label, which fails the comparison without
        // reading out of range.
        QCOMPARE(selection.rows().value(1).toMap().value("label").toString(),
                 method == TranslationMethod::openAIRealtime ? QStringLiteral("Local Streaming (Nemotron)")
                                                             : QStringLiteral("On-device (pocketsphinx)"));
    }

    // The steps build on each other: the route tag is tried while cloudLive is set, so an
    // unchanged engine shows that the tag was ignored.
    void choosingAnEngine()
    {
        Harness h([](Harness& s) {
            s.settings->setTranscriptionMode(TranscriptionMode::realtimeTranslation);
            s.settings->setTranslationMethod(TranslationMethod::openAIRealtime);
        });
        SpeechEngineSelection selection;
        selection.setAppViewModel(h.vm.get());
        // A cloud engine changes only the engine; the realtime row stays the value.
        selection.selectTag("openAILive");
        QCOMPARE(h.vm->transcriptionEngine(), TranscriptionEngine::cloudLive);
        QCOMPARE(h.vm->translationMethod(), TranslationMethod::openAIRealtime);
        QCOMPARE(selection.currentTag(), QStringLiteral("openAIRealtimeRoute"));
        selection.selectTag("openAIRealtimeRoute"); // names no engine
        QCOMPARE(h.vm->transcriptionEngine(), TranscriptionEngine::cloudLive);
        // An engine on this computer also moves translation to the system translation.
        selection.selectTag("appleSpeech");
        QCOMPARE(h.vm->transcriptionEngine(), TranscriptionEngine::onDevice);
        QCOMPARE(h.vm->translationMethod(), TranslationMethod::onDevice);
        // With translation off the realtime method, the value follows the engine again.
        QCOMPARE(selection.currentTag(), QStringLiteral("appleSpeech"));
    }

    void lockedWhilePreparingAndReadyAfter()
    {
        Harness h([](Harness& s) {
            s.settings->setTranscriptionEngine(TranscriptionEngine::onDevice);
            // One virtual second outlasts the three 0.1 advances below, so every check before
            // settle sees the preparation still running.
            s.prepareDelay = 1;
            s.report = OnDeviceSpeechSupport{true, {}, "en-US", OnDeviceSpeechAssetStatus::notInstalled, {}};
        });
        SpeechEngineSelection selection;
        OnDeviceSpeechSetup setup;
        selection.setAppViewModel(h.vm.get());
        setup.setAppViewModel(h.vm.get());
        QCOMPARE(setup.prepareTitle(), QStringLiteral("Prepare On-device Speech"));
        {
            // Before any report the button is disabled and nothing is said about availability.
            Harness other;
            OnDeviceSpeechSetup unfetched;
            unfetched.setAppViewModel(other.vm.get());
            // Makes sure the next two checks are about a status that was never fetched, not one
            // that came back negative.
            QVERIFY(!other.vm->onDeviceSpeechSupport());
            QVERIFY(!unfetched.prepareEnabled());
            QVERIFY(unfetched.availabilityNotice().isEmpty());
        }

        // The task is held, not awaited, so that the running state can be checked; settle finishes
        // it later.
        auto preparing = h.vm->prepareOnDeviceSpeech();
        h.clock->advance(0.1);
        QVERIFY(selection.locked());
        QVERIFY(!setup.prepareEnabled());
        QCOMPARE(setup.prepareTitle(), QStringLiteral("Preparing On-device Speech…"));
        QVERIFY(setup.showsProgress());
        QVERIFY(setup.progressIndeterminate());
        // Reports carry the current preparation's ID. Progress is clamped to 0 to 1: 1.7 shows as
        // 1.0 and, below, -0.2 as 0.0.
        AppViewModel::reportOnDeviceSpeechProgress(h.vm.get(), 1.7, h.vm->onDeviceSpeechPreparationID());
        h.clock->advance(0.1);
        QCOMPARE(setup.progressValue(), 1.0);
        AppViewModel::reportOnDeviceSpeechProgress(h.vm.get(), -0.2, h.vm->onDeviceSpeechPreparationID());
        h.clock->advance(0.1);
        QCOMPARE(setup.progressValue(), 0.0);
        // A report of any value ends the indeterminate state, even one shown as 0.0.
        QVERIFY(!setup.progressIndeterminate());
        // While locked, a choice is dropped and the engine stays as it was.
        selection.selectTag("localMLX");
        QCOMPARE(h.vm->transcriptionEngine(), TranscriptionEngine::onDevice);

        h.report.reset(); // the package got installed meanwhile
        // The report has to be cleared before this: the status asked for after the delay then says
        // installed for en-US, which gives the ready title.
        h.settle(std::move(preparing));
        QVERIFY(!selection.locked());
        QCOMPARE(setup.prepareTitle(), QStringLiteral("On-device Speech Ready"));
        // Disabled again, now because nothing is left to prepare.
        QVERIFY(!setup.prepareEnabled());
        QCOMPARE(setup.statusText(), AppViewModel::onDeviceSpeechReadyStatus);
    }

    // The button needs both an available recognizer and a locale; a notice appears only when the
    // recognizer is unavailable, and repeats the report's own message.
    void notReadyReports_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("available");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("notice");
        QTest::newRow("auto has no locale") << "auto" << true << false << "";
        QTest::newRow("model missing") << "en-US" << true << true << "";
        QTest::newRow("no recognizer") << "en-US" << false << false << "no recognizer here";
    }
    void notReadyReports()
    {
        QFETCH(QString, language);
        QFETCH(bool, available);
        Harness h([&](Harness& s) {
            s.settings->setTranscriptionEngine(TranscriptionEngine::onDevice);
            s.defaults->set(keys::sourceLanguage, language.toStdString());
            // Stays empty for "auto", which is what disables the button in that row although the
            // recognizer is available.
            std::optional<std::string> locale;
            if (language != "auto")
                locale = language.toStdString();
            s.report = available ? OnDeviceSpeechSupport{true, {}, locale, OnDeviceSpeechAssetStatus::notInstalled, {}}
                                 : OnDeviceSpeechSupport{
                                       false, {}, {}, OnDeviceSpeechAssetStatus::unavailable, "no recognizer here"};
        });
        OnDeviceSpeechSetup setup;
        setup.setAppViewModel(h.vm.get());
        // The setup view is attached first, so it has to pick up a report that arrives afterwards.
        h.settle(h.vm->refreshOnDeviceSpeechStatus());
        QTEST(setup.prepareEnabled(), "enabled");
        QTEST(setup.availabilityNotice(), "notice");
    }
};

QTEST_GUILESS_MAIN(SpeechEngineSelectionTest)
#include "SpeechEngineSelectionTest.moc"
