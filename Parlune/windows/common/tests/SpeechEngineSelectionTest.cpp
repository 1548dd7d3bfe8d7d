// The engine picker's rows, value and lock, and the on-device setup view's notice, button and
// progress, over the session's view model on fakes.

#include <QTest>

#include "Parlune/windows/common/SpeechEngineSelection.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/UserDefaults.h"
#include "Parlune/testing/ScriptedRecords.h"
#include "Parlune/testing/SessionFakes.h"
#include "Parlune/testing/TemporaryFolder.h"

using namespace parlune;
using namespace parlune::testing;
using parlune::on_device_speech::AppleSpeechAssetStatus;
using parlune::session::AppViewModel;
using parlune::speech::AppleSpeechSupport;
using parlune::windows::common::AppleSpeechSetup;
using parlune::windows::common::SpeechEngineSelection;

namespace {

struct Harness {
    TemporaryFolder folder{"picker"};
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    std::unique_ptr<AppSettings> settings = std::make_unique<AppSettings>(defaults, false);
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::optional<AppleSpeechSupport> report; // what the recognizer says; absent: installed for the locale
    double prepareDelay = 0;
    std::unique_ptr<AppViewModel> vm;

    explicit Harness(const std::function<void(Harness&)>& configure = {})
    {
        defaults->set(keys::sourceLanguage, "en-US");
        defaults->set(keys::targetLanguage, "fr");
        if (configure)
            configure(*this);
        AppViewModel::Dependencies d;
        d.settings = settings.get();
        d.preparation = readyModelPreparation(folder.path());
        d.clock = clock;
        d.permission = fakeScreenRecordingPermission();
        d.appleSpeech = speech::AppleSpeechServices::unavailable();
        d.appleSpeech->status = [this](std::string locale) -> QCoro::Task<AppleSpeechSupport> {
            if (!report && locale == "auto")
                co_return AppleSpeechSupport{true, {{"en-US", "English"}}, {}, AppleSpeechAssetStatus::unavailable, {}};
            co_return report.value_or(
                AppleSpeechSupport{true, {{"en-US", "English"}}, locale, AppleSpeechAssetStatus::installed, {}});
        };
        d.appleSpeech->prepare = [this](std::string, speech::ProgressCallback) -> QCoro::Task<> {
            auto waiting = clock->sleep(prepareDelay);
            co_await waiting;
        };
        vm = std::make_unique<AppViewModel>(d);
    }
    void settle(QCoro::Task<> task)
    {
        bool done = false;
        auto wrapped = [](QCoro::Task<> t, bool* flag) -> QCoro::Task<> {
            co_await t;
            *flag = true;
        }(std::move(task), &done);
        QVERIFY(clock->advanceUntil([&] { return done; }, 30));
    }
};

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
        QTest::newRow("every engine") << E::appleSpeech << M::live << T::off << false << all << "appleSpeech" << 1;
        QTest::newRow("realtime translation comes first and is the value")
            << E::openAILive << M::realtimeTranslation << T::openAIRealtime << false
            << QStringList{"openAIRealtimeRoute"} + all << "openAIRealtimeRoute" << 0;
        QTest::newRow("local only shows the engine in use")
            << E::openAILive << M::realtimeTranslation << T::appleTranslation << true
            << QStringList{"localMLX", "appleSpeech"} << "localMLX" << 0;
        QTest::newRow("local only with a cloud engine in use marks no row")
            << E::openAILive << M::live << T::off << true << QStringList{"localMLX", "appleSpeech"} << "openAILive"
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
        QCOMPARE(selection.rows().value(1).toMap().value("label").toString(),
                 method == TranslationMethod::openAIRealtime ? QStringLiteral("Nemotron (Local Streaming)")
                                                             : QStringLiteral("On-device (pocketsphinx)"));
    }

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
        QCOMPARE(h.vm->transcriptionEngine(), TranscriptionEngine::openAILive);
        QCOMPARE(h.vm->translationMethod(), TranslationMethod::openAIRealtime);
        QCOMPARE(selection.currentTag(), QStringLiteral("openAIRealtimeRoute"));
        selection.selectTag("openAIRealtimeRoute"); // names no engine
        QCOMPARE(h.vm->transcriptionEngine(), TranscriptionEngine::openAILive);
        // An engine on this computer also moves translation to the system translation.
        selection.selectTag("appleSpeech");
        QCOMPARE(h.vm->transcriptionEngine(), TranscriptionEngine::appleSpeech);
        QCOMPARE(h.vm->translationMethod(), TranslationMethod::appleTranslation);
        QCOMPARE(selection.currentTag(), QStringLiteral("appleSpeech"));
    }

    void lockedWhilePreparingAndReadyAfter()
    {
        Harness h([](Harness& s) {
            s.settings->setTranscriptionEngine(TranscriptionEngine::appleSpeech);
            s.prepareDelay = 1;
            s.report = AppleSpeechSupport{true, {}, "en-US", AppleSpeechAssetStatus::notInstalled, {}};
        });
        SpeechEngineSelection selection;
        AppleSpeechSetup setup;
        selection.setAppViewModel(h.vm.get());
        setup.setAppViewModel(h.vm.get());
        QCOMPARE(setup.prepareTitle(), QStringLiteral("Prepare On-device Speech"));
        {
            // Before any report the button is disabled and nothing is said about availability.
            Harness other;
            AppleSpeechSetup unfetched;
            unfetched.setAppViewModel(other.vm.get());
            QVERIFY(!other.vm->appleSpeechSupport());
            QVERIFY(!unfetched.prepareEnabled());
            QVERIFY(unfetched.availabilityNotice().isEmpty());
        }

        auto preparing = h.vm->prepareAppleSpeech();
        h.clock->advance(0.1);
        QVERIFY(selection.locked());
        QVERIFY(!setup.prepareEnabled());
        QCOMPARE(setup.prepareTitle(), QStringLiteral("Preparing On-device Speech…"));
        QVERIFY(setup.showsProgress());
        QVERIFY(setup.progressIndeterminate());
        AppViewModel::reportAppleSpeechProgress(h.vm.get(), 1.7, h.vm->appleSpeechPreparationID());
        h.clock->advance(0.1);
        QCOMPARE(setup.progressValue(), 1.0);
        AppViewModel::reportAppleSpeechProgress(h.vm.get(), -0.2, h.vm->appleSpeechPreparationID());
        h.clock->advance(0.1);
        QCOMPARE(setup.progressValue(), 0.0);
        QVERIFY(!setup.progressIndeterminate());
        selection.selectTag("localMLX");
        QCOMPARE(h.vm->transcriptionEngine(), TranscriptionEngine::appleSpeech);

        h.report.reset(); // the package got installed meanwhile
        h.settle(std::move(preparing));
        QVERIFY(!selection.locked());
        QCOMPARE(setup.prepareTitle(), QStringLiteral("On-device Speech Ready"));
        QVERIFY(!setup.prepareEnabled());
        QCOMPARE(setup.statusText(), AppViewModel::appleSpeechReadyStatus);
    }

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
            s.settings->setTranscriptionEngine(TranscriptionEngine::appleSpeech);
            s.defaults->set(keys::sourceLanguage, language.toStdString());
            std::optional<std::string> locale;
            if (language != "auto")
                locale = language.toStdString();
            s.report =
                available
                    ? AppleSpeechSupport{true, {}, locale, AppleSpeechAssetStatus::notInstalled, {}}
                    : AppleSpeechSupport{false, {}, {}, AppleSpeechAssetStatus::unavailable, "no recognizer here"};
        });
        AppleSpeechSetup setup;
        setup.setAppViewModel(h.vm.get());
        h.settle(h.vm->refreshAppleSpeechStatus());
        QTEST(setup.prepareEnabled(), "enabled");
        QTEST(setup.availabilityNotice(), "notice");
    }
};

QTEST_GUILESS_MAIN(SpeechEngineSelectionTest)
#include "SpeechEngineSelectionTest.moc"
