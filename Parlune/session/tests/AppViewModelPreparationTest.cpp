// Local model preparation over a fake preparation record on a virtual clock: the steps and texts of
// a preparation on request, its download progress, and the automatic preparation of models already
// on disk, which never downloads and tries each set of requirements once.

#include <QSignalSpy>
#include <QTest>

#include <thread>

#include "Parlune/session/AppViewModel.h"
#include "Parlune/speech/LocalSpeechRuntime.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/PreferenceDomain.h"
#include "Parlune/testing/SessionFakes.h"
#include "Parlune/testing/SessionHarness.h"
#include "core/Error.h"

using namespace parlune;
using namespace parlune::testing;
using parlune::models::CachedModelDirectories;
using parlune::models::ModelDownload;
using parlune::models::ModelRequirements;
using parlune::session::AppViewModel;
using Progress = parlune::models::ModelDownload::ProgressUpdate;
namespace fs = std::filesystem;

namespace {

// Folder set that download() returns and that tests put in onDisk. The fake loads only record
// these paths and never open them, so nothing has to exist at them; the tests compare them to see
// which folder reaches which load.
const CachedModelDirectories allOnDisk{fs::path("/models/speech"), fs::path("/models/speakers"),
                                       fs::path("/models/translation")};

// Records every operation; each load and the download take `seconds` of virtual time.
struct FakePreparation {
    // Null until the Harness constructor assigns the session clock, so no operation may run on a
    // record before that.
    std::shared_ptr<VirtualClock> clock;
    // One name per operation, pushed before the operation waits. A test can therefore see that a
    // load has begun while it is still running.
    std::vector<std::string> calls;
    std::vector<ModelRequirements> lookups;
    std::vector<ModelRequirements> downloads;
    // The bool is whether speakers were asked for. The folders are empty when no download
    // operation supplied them.
    std::vector<std::pair<bool, std::optional<CachedModelDirectories>>> speechLoads;
    std::vector<std::pair<LocalTranslationModel, std::optional<fs::path>>> translationLoads;
    // Empty means the lookup finds nothing on disk, which is the default for a plain Harness.
    std::optional<CachedModelDirectories> onDisk;
    // A set text makes the matching operation throw it, but only after the operation's wait, so a
    // failure arrives in the middle of a preparation and not at the call.
    std::optional<std::string> downloadError, speechError, translationError;
    // The speaker model fails to load while the speech model loads.
    std::optional<std::string> speakerError;
    std::vector<Progress> reports; // sent from another thread during the download
    // Copy of the last download's progress handler, kept after the download ends so that
    // sendLateReport can still call it.
    models::ModelPreparationServices::ProgressHandler handler;
    // Length of the download and of each load. The disk lookup does not use it and takes 0.1.
    double seconds = 0.5;
};

// The record is taken by value as a shared_ptr, so the coroutine frame keeps it alive across the
// suspension. The other operations below do the same.
QCoro::Task<std::optional<CachedModelDirectories>> lookUp(std::shared_ptr<FakePreparation> fake,
                                                          ModelRequirements requirements)
{
    fake->calls.push_back("cached");
    fake->lookups.push_back(requirements);
    auto waiting = fake->clock->sleep(0.1);
    co_await waiting;
    // A copy leaves onDisk filled for the next lookup; some tests look up twice on one record.
    std::optional<CachedModelDirectories> found = fake->onDisk; // co_return moves from an lvalue
    co_return found;
}

QCoro::Task<CachedModelDirectories> download(std::shared_ptr<FakePreparation> fake, ModelRequirements requirements,
                                             models::ModelPreparationServices::ProgressHandler progress)
{
    fake->calls.push_back("download");
    fake->downloads.push_back(requirements);
    fake->handler = progress;
    // Each report goes out from its own thread, joined before the next starts. That keeps the
    // reports in order and lets the lambda capture progress and report by reference. They are all
    // sent before the wait, so the view model has the whole download time to show them.
    for (const Progress& report : fake->reports)
        std::thread([&] { progress(report); }).join();
    auto waiting = fake->clock->sleep(fake->seconds);
    co_await waiting;
    // Tested after the wait, so a download that is going to fail still counts as running until
    // then.
    if (fake->downloadError)
        throw Error(*fake->downloadError);
    // Returns the three folders whatever was required; what was asked for is checked through the
    // recorded requirements instead.
    co_return allOnDisk;
}

// Stands for loading speech and, if asked, speaker models in one call. A speech error wins over a
// speaker error. The speaker error is thrown as its own type, SpeakerModelUnavailable, and only
// when speakers were requested; that type is what lets the view model tell missing labels from a
// failed speech load.
QCoro::Task<> loadSpeech(std::shared_ptr<FakePreparation> fake, bool speakers,
                         std::optional<CachedModelDirectories> directories)
{
    fake->calls.push_back("loadSpeech");
    fake->speechLoads.emplace_back(speakers, directories);
    auto waiting = fake->clock->sleep(fake->seconds);
    co_await waiting;
    if (fake->speechError)
        throw Error(*fake->speechError);
    if (speakers && fake->speakerError)
        throw speech::SpeakerModelUnavailable(*fake->speakerError);
}

QCoro::Task<> loadTranslation(std::shared_ptr<FakePreparation> fake, LocalTranslationModel size,
                              std::optional<fs::path> folder)
{
    fake->calls.push_back("loadTranslation");
    fake->translationLoads.emplace_back(size, folder);
    auto waiting = fake->clock->sleep(fake->seconds);
    co_await waiting;
    if (fake->translationError)
        throw Error(*fake->translationError);
}

// Session harness whose preparation operations all go to one FakePreparation. The constructor
// wires the operations, lets the test configure settings and the fake, builds the view model, and
// only then starts recording its signals.
struct Harness : SessionHarness {
    std::shared_ptr<FakePreparation> fake = std::make_shared<FakePreparation>();
    std::shared_ptr<FakeSetupMetrics> metrics = std::make_shared<FakeSetupMetrics>();
    std::vector<QString> statuses; // every localModelStatus shown, in order
    // An empty entry marks the moment the progress was cleared.
    std::vector<std::optional<Progress>> progress;

    explicit Harness(const std::function<void(Harness&)>& configure = {}, bool withDownload = true)
        : SessionHarness("preparation")
    {
        fake->clock = clock;
        // The lambdas capture this local shared_ptr by value and so hold the record itself, not a
        // pointer to the harness.
        auto fakeRecord = fake;
        dependencies.setupMetrics = metrics;
        dependencies.preparation = {}; // only the operations below; the download may be missing
        dependencies.preparation.cachedLocalModelDirectories = [fakeRecord](ModelRequirements requirements) {
            return lookUp(fakeRecord, requirements);
        };
        dependencies.preparation.loadSpeech =
            [fakeRecord](bool speakers, std::optional<CachedModelDirectories> directories, CancellationToken) {
                return loadSpeech(fakeRecord, speakers, std::move(directories));
            };
        dependencies.preparation.loadTranslation = [fakeRecord](LocalTranslationModel size,
                                                                std::optional<fs::path> folder, CancellationToken) {
            return loadTranslation(fakeRecord, size, std::move(folder));
        };
        // Left unset otherwise, which is how a test gets a view model that has no download
        // operation and must load without folders.
        if (withDownload)
            dependencies.preparation.downloadLocalModelDirectories =
                [fakeRecord](ModelRequirements requirements, models::ModelPreparationServices::ProgressHandler handler,
                             CancellationToken) { return download(fakeRecord, requirements, std::move(handler)); };
        // Runs after the default wiring and before build(), so a test can replace dependencies and
        // store settings that the view model finds when it is constructed. An empty function is
        // skipped.
        if (configure)
            configure(*this);
        build();
        // Connected after build() because vm does not exist earlier; changes signalled during
        // construction are therefore not in statuses or progress.
        QObject::connect(vm.get(), &AppViewModel::localModelStatusChanged,
                         [this] { statuses.push_back(vm->localModelStatus()); });
        QObject::connect(vm.get(), &AppViewModel::localModelDownloadProgressChanged,
                         [this] { progress.push_back(vm->localModelDownloadProgress()); });
    }
    // The view model's signals reach this harness's members, so it goes before they do.
    ~Harness() { vm.reset(); }

    // Runs one requested preparation to its end. The task stays in a local because the condition
    // reads it until it is ready. A failed QVERIFY returns from this helper only, so the calling
    // test goes on to its next line.
    void prepare()
    {
        auto task = vm->prepareLocalModels();
        QVERIFY(clock->advanceUntil([&] { return task.isReady(); }, 30));
    }
    // Waits for automatic preparation, including requests queued behind the running one. It does
    // not watch a task from prepareLocalModels; tests wait for that themselves.
    void settle()
    {
        QVERIFY(clock->advanceUntil([&] { return !vm->isPreparingDownloadedModels(); }, 30));
    }
    // A report sent the way the download's threads send theirs, then delivered.
    void sendLateReport(const Progress& report)
    {
        // Needs a download to have started earlier on this harness, since that is what fills the
        // handler.
        auto handler = fake->handler;
        std::thread([&] { handler(report); }).join();
        // Gives the report, sent from another thread, the chance to reach the view model before
        // the test looks.
        clock->advance(0.1);
    }
};

// Builds a speech model update out of 1000 bytes: report(0.25) has 250 completed bytes. Two calls
// with the same fraction compare equal, so tests can build the expected value afresh.
Progress report(double fraction)
{
    Progress update;
    update.model = models::ModelCache::Model::speech();
    update.phase = Progress::Phase::downloading;
    update.fractionCompleted = fraction;
    update.completedBytes = static_cast<std::int64_t>(fraction * 1000);
    update.totalBytes = 1000;
    return update;
}

// Selections that need speech, speaker and translation models together. The transcription engine
// is left at the harness default. Call it first in a configure function, since later lines there
// may override a setting, as the unsupported language case does.
void everythingLocal(Harness& h)
{
    h.settings->setSpeakerDiarizationEnabled(true);
    h.settings->setTranslationMethod(TranslationMethod::localModel);
    h.defaults->set(keys::sourceLanguage, "de");
}

} // namespace

// Lets QTest carry the expected calls as a data column. It has to stand at global scope and before
// the first use of the type in addColumn.
Q_DECLARE_METATYPE(std::vector<std::string>)

class AppViewModelPreparationTest : public QObject {
    Q_OBJECT

private slots:
    // Download, speech and speaker models, translation model: texts, order, folders and events.
    void onRequestDownloadsThenLoadsWithProgress()
    {
        Harness h([](Harness& s) {
            everythingLocal(s);
            s.fake->reports = {report(0.25), report(0.5)};
        });
        QVERIFY(!h.vm->areLocalModelsReady());
        // The loading flag and the download ID checked next are already set when this call
        // returns, before the clock has moved.
        auto task = h.vm->prepareLocalModels();
        QVERIFY(h.vm->isLocalModelLoading());
        QVERIFY(h.vm->activeLocalModelDownloadID().has_value());
        // The limit of 1 is enough because the reports are sent as the download starts. The
        // download still has its 0.5 to run, so the status below is still the checking text.
        QVERIFY(h.clock->advanceUntil([&] { return h.vm->localModelDownloadProgress() == report(0.5); }, 1));
        QCOMPARE(h.vm->localModelStatus(), QStringLiteral("Checking selected model files…"));
        QVERIFY(h.clock->advanceUntil([&] { return task.isReady(); }, 30));

        QCOMPARE(h.fake->calls, (std::vector<std::string>{"download", "loadSpeech", "loadTranslation"}));
        // The requirements come from the selections alone; an on-request preparation does not look
        // on disk first, which is why "cached" is absent from the calls.
        QCOMPARE(h.fake->downloads.front(), (ModelRequirements{true, true, true, LocalTranslationModel::compact4B}));
        QCOMPARE(h.fake->speechLoads.front().first, true);
        // The speech load gets the whole folder set, while the translation load below gets only
        // its own folder.
        QCOMPARE(h.fake->speechLoads.front().second, std::optional(allOnDisk));
        QCOMPARE(h.fake->translationLoads.front(),
                 std::make_pair(LocalTranslationModel::compact4B, std::optional(fs::path("/models/translation"))));
        QCOMPARE(h.statuses, (std::vector<QString>{"Checking selected model files…",
                                                   "Loading speech and speaker models…", "Loading TranslateGemma…",
                                                   "Local models ready — audio stays on this computer."}));
        // The final empty entry is the view model clearing the progress once the download has
        // ended.
        QCOMPARE(h.progress, (std::vector<std::optional<Progress>>{report(0.25), report(0.5), std::nullopt}));
        QCOMPARE(h.vm->statusMessage(), QStringLiteral("Local models ready"));
        QVERIFY(h.vm->localModelSpeechReady() && h.vm->localModelSpeakersReady());
        QCOMPARE(h.vm->loadedLocalTranslationModel(), std::optional(LocalTranslationModel::compact4B));
        QVERIFY(h.vm->areLocalModelsReady() && !h.vm->isLocalModelLoading() && !h.vm->activeLocalModelDownloadID());
        QCOMPARE(h.metrics->events, (std::vector<std::string>{"models_started", "models_ready"}));

        // A report that arrives after the download ended changes nothing.
        h.progress.clear();
        // Uses the handler of the finished download, whose ID is no longer the active one.
        h.sendLateReport(report(0.75));
        QVERIFY(h.progress.empty() && !h.vm->localModelDownloadProgress());

        // Already ready: the loads run again through their texts, but no event is recorded.
        h.statuses.clear();
        h.prepare();
        // The second preparation repeats the load even though the model is ready, and walks
        // through the same four texts; the event count stays at the two from the first run.
        QCOMPARE(h.fake->speechLoads.size(), std::size_t(2));
        QCOMPARE(h.statuses.back(), QStringLiteral("Local models ready — audio stays on this computer."));
        QCOMPARE(h.statuses.size(), std::size_t(4));
        QCOMPARE(h.metrics->events.size(), std::size_t(2));
    }

    // Each row names the fault to inject, the text the user must see, and the operations that run
    // before the preparation stops. The calls grow by one from row to row because a failure ends
    // the sequence.
    void onRequestFailures_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("error");
        QTest::addColumn<std::vector<std::string>>("calls");
        // The language is refused before the first operation, hence the empty list. The started
        // and failed events are still recorded for this row.
        QTest::newRow("unsupported language")
            << "language"
            << "Nemotron does not support 'tlh' for transcription. Choose a supported language or Auto."
            << std::vector<std::string>{};
        QTest::newRow("download") << "download"
                                  << "the hub refused" << std::vector<std::string>{"download"};
        QTest::newRow("speech load stops before translation")
            << "speech"
            << "weights are damaged" << std::vector<std::string>{"download", "loadSpeech"};
        QTest::newRow("translation load")
            << "translation"
            << "no tokenizer" << std::vector<std::string>{"download", "loadSpeech", "loadTranslation"};
    }
    void onRequestFailures()
    {
        QFETCH(QString, failure);
        // Capturing failure by reference is fine here because the configure function runs inside
        // the Harness constructor.
        Harness h([&](Harness& s) {
            everythingLocal(s);
            // Replaces the "de" that everythingLocal has just stored.
            if (failure == "language")
                s.defaults->set(keys::sourceLanguage, "tlh");
            if (failure == "download")
                s.fake->downloadError = "the hub refused";
            if (failure == "speech")
                s.fake->speechError = "weights are damaged";
            if (failure == "translation")
                s.fake->translationError = "no tokenizer";
        });
        h.prepare();
        QFETCH(QString, error);
        QCOMPARE(h.vm->localModelError(), std::optional(error));
        QCOMPARE(h.vm->localModelStatus(), QStringLiteral("Could not prepare local models."));
        QCOMPARE(h.vm->statusMessage(), error);
        // Compares with the "calls" column of the current row.
        QTEST(h.fake->calls, "calls");
        QCOMPARE(h.metrics->events, (std::vector<std::string>{"models_started", "models_failed"}));
        QVERIFY(!h.vm->isLocalModelLoading() && !h.vm->localModelDownloadProgress() && !h.vm->areLocalModelsReady());
        // What did load stays loaded.
        QCOMPARE(h.vm->localModelSpeechReady(), failure == "translation");
    }

    // A speaker model that does not load leaves the speech model ready: the models count as ready, the
    // status says why speaker labels are off, and the next preparation tries the speaker model again.
    void aSpeakerModelThatDoesNotLoadLeavesRecordingWithoutLabels()
    {
        Harness h([](Harness& s) {
            everythingLocal(s);
            s.fake->speakerError = "no config.json in the speaker folder";
        });
        h.prepare();
        QVERIFY(h.vm->localModelSpeechReady());
        QVERIFY(!h.vm->localModelSpeakersReady());
        QCOMPARE(h.vm->localModelError(), std::nullopt);
        // Readiness does not demand the speaker model, even though speaker labels are switched on.
        QVERIFY(h.vm->areLocalModelsReady());
        QCOMPARE(h.vm->statusMessage(),
                 QStringLiteral("Local models ready; recording without speaker labels: no config.json in the "
                                "speaker folder"));
        // The translation load still follows, unlike after a speech error, which stops the
        // sequence.
        QCOMPARE(h.fake->calls, (std::vector<std::string>{"download", "loadSpeech", "loadTranslation"}));

        // With the fault gone, a second preparation asks for speakers again and the plain ready
        // message returns.
        h.fake->speakerError.reset();
        h.prepare();
        QVERIFY(h.vm->localModelSpeakersReady());
        QCOMPARE(h.vm->statusMessage(), QStringLiteral("Local models ready"));
    }

    // The translation model alone when another engine transcribes; without a download member the
    // loads get no folders and fetch the models themselves.
    void onlyTheTranslationModelForOtherEngines()
    {
        // Speaker labels are switched on here but have no effect on the calls: with the on-device
        // engine neither the speech nor the speaker model is needed.
        Harness h(
            [](Harness& s) {
                s.settings->setTranscriptionEngine(TranscriptionEngine::onDevice);
                s.settings->setTranslationMethod(TranslationMethod::localModel);
                s.settings->setLocalModelTranslationModel(LocalTranslationModel::quality12B);
                s.settings->setSpeakerDiarizationEnabled(true);
            },
            false);
        h.prepare();
        QCOMPARE(h.fake->calls, (std::vector<std::string>{"loadTranslation"}));
        // The empty folder shows that no download ran.
        QCOMPARE(h.fake->translationLoads.front(),
                 std::make_pair(LocalTranslationModel::quality12B, std::optional<fs::path>()));
        // One text fewer than a full preparation, as the speech step is skipped and not shown.
        QCOMPARE(h.statuses, (std::vector<QString>{"Checking selected model files…", "Loading TranslateGemma…",
                                                   "Local models ready — audio stays on this computer."}));
        QVERIFY(h.vm->areLocalModelsReady());
    }

    void progressOfAnotherDownloadIsDropped()
    {
        // A download of 2 outlasts the three advances of 0.2 below, so its ID stays active while
        // the reports are sent.
        Harness h([](Harness& s) { s.fake->seconds = 2; });
        auto task = h.vm->prepareLocalModels();
        h.clock->advance(0.2);
        QVERIFY(h.vm->activeLocalModelDownloadID().has_value());
        // A fresh ID stands for a download other than the active one. The advance after it gives
        // the report time to arrive, so the empty progress means it was dropped and not merely
        // late.
        h.vm->reportDownloadProgress(report(0.1), QUuid::createUuid());
        h.clock->advance(0.2);
        QVERIFY(!h.vm->localModelDownloadProgress());
        // The same kind of report with the active ID is accepted, which shows that the ID alone
        // decides.
        h.vm->reportDownloadProgress(report(0.2), h.vm->activeLocalModelDownloadID());
        h.clock->advance(0.2);
        QCOMPARE(h.vm->localModelDownloadProgress(), std::optional(report(0.2)));
        // Finishes the preparation before the task and the harness go out of scope.
        QVERIFY(h.clock->advanceUntil([&] { return task.isReady(); }, 30));
    }

    // Models already on disk load at construction; nothing is downloaded, ever.
    void automaticPreparationLoadsWhatIsOnDisk()
    {
        Harness h([](Harness& s) {
            everythingLocal(s);
            s.fake->onDisk = allOnDisk;
            // Makes the view model start the automatic preparation by itself during construction;
            // the other tests schedule it by hand.
            s.dependencies.prepareDownloadedModels = true;
        });
        // Loading is already reported before the clock has moved.
        QVERIFY(h.vm->isLocalModelLoading());
        h.settle();
        QCOMPARE(h.fake->calls, (std::vector<std::string>{"cached", "loadSpeech", "loadTranslation"}));
        QCOMPARE(h.fake->lookups.front(), (ModelRequirements{true, true, true, LocalTranslationModel::compact4B}));
        // Two texts, against four on request: the automatic preparation shows one text for its
        // whole run.
        QCOMPARE(h.statuses, (std::vector<QString>{"Preparing downloaded local models…",
                                                   "Local models ready — audio stays on this computer."}));
        QCOMPARE(h.vm->statusMessage(), QStringLiteral("Local models ready"));
        QCOMPARE(h.metrics->events, (std::vector<std::string>{"models_started", "models_ready"}));
        QVERIFY(h.vm->areLocalModelsReady() && !h.vm->isLocalModelLoading());
        QVERIFY(h.progress.empty());

        // Everything loaded: only the error is cleared and the ready text shown; no event.
        h.statuses.clear();
        // Asks for automatic preparation again. With nothing left to load it makes no call, so the
        // count stays at three.
        h.vm->settingsDidChange();
        h.settle();
        QCOMPARE(h.fake->calls.size(), std::size_t(3));
        QCOMPARE(h.metrics->events.size(), std::size_t(2));

        // A larger translation model: only it is looked up and loaded.
        h.vm->setLocalTranslationModel(LocalTranslationModel::quality12B);
        h.settle();
        // The two false values are speech and speakers, which are already loaded, so the lookup
        // asks for the translation model only.
        QCOMPARE(h.fake->lookups.back(), (ModelRequirements{false, false, true, LocalTranslationModel::quality12B}));
        QCOMPARE(h.fake->translationLoads.back().first, LocalTranslationModel::quality12B);
        QCOMPARE(h.fake->calls.size(), std::size_t(6)); // cached, loadSpeech (requested again), loadTranslation
        QCOMPARE(h.vm->loadedLocalTranslationModel(), std::optional(LocalTranslationModel::quality12B));
        QVERIFY(h.fake->downloads.empty());
    }

    void automaticPreparationTriesEachRequirementOnce()
    {
        Harness h;
        // Nothing is on disk in this harness, so the lookup comes back empty. That is not a
        // failure: no load follows, no event or error is recorded, and the status asks the user to
        // prepare the models.
        h.vm->scheduleDownloadedModelPreparation();
        h.settle();
        QCOMPARE(h.vm->localModelStatus(), QStringLiteral("Prepare the local models needed for your selections."));
        QCOMPARE(h.fake->calls, (std::vector<std::string>{"cached"}));
        QVERIFY(h.metrics->events.empty() && !h.vm->localModelError());
        // The attempt is remembered although it found nothing, which is why the settings change
        // below causes no second lookup.
        QCOMPARE(h.vm->automaticallyAttemptedLocalModelRoutes().size(), std::size_t(1));
        h.vm->settingsDidChange();
        h.settle();
        QCOMPARE(h.fake->calls.size(), std::size_t(1));

        // With the local engine the speaker switch makes a new requirement record, tried once.
        h.vm->setSpeakerDiarizationEnabled(true);
        h.settle();
        QCOMPARE(h.fake->calls.size(), std::size_t(2));
        QVERIFY(h.fake->lookups.back().speakers);

        // With another engine the switch leaves the record, and so its tried mark, as it was.
        h.settings->setTranscriptionEngine(TranscriptionEngine::onDevice);
        h.settings->setTranslationMethod(TranslationMethod::localModel);
        h.vm->settingsDidChange();
        h.settle();
        QCOMPARE(h.fake->calls.size(), std::size_t(3));
        // Speakers do not count for this engine, so the requirements equal the ones just tried and
        // the count stays at three.
        h.vm->setSpeakerDiarizationEnabled(false);
        h.settle();
        QCOMPARE(h.fake->calls.size(), std::size_t(3));
        QVERIFY(h.fake->downloads.empty());
    }

    void automaticFailureIsNotRetriedByItself()
    {
        Harness h([](Harness& s) {
            s.fake->onDisk = allOnDisk;
            s.fake->speechError = "weights are damaged";
        });
        h.vm->scheduleDownloadedModelPreparation();
        h.settle();
        QCOMPARE(h.vm->localModelError(), std::optional(QStringLiteral("weights are damaged")));
        QCOMPARE(h.vm->localModelStatus(),
                 QStringLiteral("Could not prepare downloaded models. Use Prepare Local Models to retry."));
        QCOMPARE(h.vm->statusMessage(), QStringLiteral("weights are damaged"));
        QCOMPARE(h.metrics->events, (std::vector<std::string>{"models_started", "models_failed"}));
        // Same requirements as the failed attempt, so the speech load is not repeated; the status
        // text points the user to the manual command instead.
        h.vm->scheduleDownloadedModelPreparation();
        h.settle();
        QCOMPARE(h.fake->speechLoads.size(), std::size_t(1));
    }

    // Requests made while one runs wait for it, and each sees the selections of its own time.
    void preparationsRunOneAfterAnother()
    {
        Harness h([](Harness& s) {
            s.fake->onDisk = allOnDisk;
            // Timeline: the lookup runs from 0 to 0.1 and the speech load from 0.1 to 2.1. The
            // checks at 0.5 and 1.0 therefore both fall inside the first load.
            s.fake->seconds = 2;
        });
        h.vm->scheduleDownloadedModelPreparation();
        h.clock->advance(0.5);
        QCOMPARE(h.fake->calls, (std::vector<std::string>{"cached", "loadSpeech"}));
        h.settings->setTranslationMethod(TranslationMethod::localModel);
        h.vm->settingsDidChange(); // queued behind the running one
        h.clock->advance(0.5);
        // Still two calls at 1.0: the queued request has not even started its lookup.
        QCOMPARE(h.fake->calls.size(), std::size_t(2));
        h.settle();
        QCOMPARE(h.fake->calls,
                 (std::vector<std::string>{"cached", "loadSpeech", "cached", "loadSpeech", "loadTranslation"}));
        // The queued request works out its needs when its turn comes. By then speech is loaded, so
        // only translation is looked up, although both selections are in force.
        QCOMPARE(h.fake->lookups.back(), (ModelRequirements{false, false, true, LocalTranslationModel::compact4B}));
        QVERIFY(h.vm->areLocalModelsReady());
    }

    void aRunningPreparationKeepsTheOthersOut()
    {
        Harness h([](Harness& s) { s.fake->onDisk = allOnDisk; });
        // Started first, so the view model is already busy when the automatic preparation is
        // scheduled on the next line.
        auto task = h.vm->prepareLocalModels(); // the automatic one, asked meanwhile, refuses
        h.vm->scheduleDownloadedModelPreparation();
        QVERIFY(h.clock->advanceUntil([&] { return task.isReady(); }, 30));
        h.settle();
        // A refused automatic preparation is dropped, not queued: no lookup happens even after the
        // requested one has ended.
        QCOMPARE(std::count(h.fake->calls.begin(), h.fake->calls.end(), "cached"), std::ptrdiff_t(0));
        // The refusal also leaves no tried mark, so these requirements can still be prepared
        // automatically later.
        QVERIFY(h.vm->automaticallyAttemptedLocalModelRoutes().empty());
        // Busy settings changes are refused silently.
        auto again = h.vm->prepareLocalModels();
        h.vm->setLocalTranslationModel(LocalTranslationModel::quality12B);
        // The stored setting keeps its old value because the change came while the second
        // preparation was running.
        QCOMPARE(h.settings->localTranslationModel(), LocalTranslationModel::compact4B);
        QVERIFY(h.clock->advanceUntil([&] { return again.isReady(); }, 30));
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc include after it is
// required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(AppViewModelPreparationTest)
#include "AppViewModelPreparationTest.moc"
