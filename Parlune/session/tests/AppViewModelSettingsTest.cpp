// Changes of the session's choices (refused while busy, reconciled and re-read when accepted), the
// overlay switch, the audio diagnostic, and the transcript files beyond the save at stop: saving on
// demand, notes on demand, and notes for a saved conversation written back into its file.

#include <QCoreApplication>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <fstream>

#include "Parlune/transcripts/SavedTranscriptDocument.h"
#include "Parlune/capture/CaptureAccess.h"
#include "Parlune/session/AppViewModel.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/PreferenceDomain.h"
#include "Parlune/testing/CloudFakes.h"
#include "Parlune/testing/ScriptedRecords.h"
#include "Parlune/testing/SessionFakes.h"
#include "Parlune/testing/SessionHarness.h"
#include "Parlune/testing/TemporaryFolder.h"
#include "core/AtomicFile.h"
#include "core/Error.h"

using namespace parlune;
using namespace parlune::testing;
using parlune::session::AppViewModel;
using parlune::session::SavedMeetingSelection;
namespace fs = std::filesystem;

namespace {

// Opened in binary so line ends come back byte for byte, which the CR LF checks rely on. A file
// that cannot be opened reads as an empty string rather than as an error.
std::string readAll(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces whatever the file held. The stream is a temporary that closes at the end of the
// statement, so the text is on disk before the caller's next line reads the file or triggers a
// save.
void writeAll(const fs::path& file, const std::string& text)
{
    std::ofstream(file, std::ios::binary) << text;
}

// Lists files with the extension ".md" and leaves other entries out. The iterator's order is
// unspecified, hence the sort; a folder that cannot be read throws.
std::vector<fs::path> markdownFilesIn(const fs::path& folder)
{
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".md")
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// Puts each caption's original text on a line of its own, ending in a newline. The check of the
// saved files later cuts the result at those newlines, so a caption without its final newline
// would be skipped there.
std::string captionTexts(const AppViewModel& vm)
{
    std::string texts;
    for (const auto& item : vm.transcriptions())
        texts += item->originalText().toStdString() + "\n";
    return texts;
}

// What the caller does next: runHere goes on in this process, passedAsNobody returns because the
// child has already run the whole test, failedAsNobody fails it, and cannotDrop skips it.
enum class Privileges { runHere, passedAsNobody, failedAsNobody, cannotDrop };

// Root writes into read-only folders, so a test of one runs again as an unprivileged user: the
// running test function (and data row) of this binary in a child under setpriv.
Privileges runAsUnprivilegedUser()
{
    // This also ends the recursion: the child runs this function again, now as user 65534, and
    // gets runHere.
    if (geteuid() != 0)
        return Privileges::runHere;
    const QString binary = QCoreApplication::applicationFilePath();
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (setpriv.isEmpty() || ::access(binary.toLocal8Bit().constData(), R_OK | X_OK) != 0)
        return Privileges::cannotDrop;
    // Qt Test takes "function:row" on its command line, for example
    // "anUnsavedTranscriptIsKeptUntilItIsSaved:on demand". The space in the tag does no harm,
    // since the arguments go to the child as a list and not through a shell.
    QString function = QString::fromLatin1(QTest::currentTestFunction());
    if (QTest::currentDataTag())
        function += QLatin1Char(':') + QString::fromLatin1(QTest::currentDataTag());
    QProcess child;
    // Puts standard error into the same stream, so one readAll() gets the whole output for the
    // skip check and for the warning.
    child.setProcessChannelMode(QProcess::MergedChannels);
    // The group ids go as well as the user id; a supplementary group kept from root could still
    // open files by their group permissions.
    child.start(setpriv, {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                          QStringLiteral("--clear-groups"), binary, function});
    // Two minutes in place of waitForFinished's default of 30 seconds, because the child starts
    // the binary afresh and runs a complete test.
    if (!child.waitForFinished(120000))
        child.kill();
    const QByteArray output = child.readAll();
    // A skipped test also exits with code 0, so the log is searched for Qt's skip line; without
    // that, a child that checked nothing would count as a pass.
    const bool passed =
        child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0 && !output.contains("SKIP   :");
    if (!passed)
        qWarning("As an unprivileged user:\n%s", output.constData());
    return passed ? Privileges::passedAsNobody : Privileges::failedAsNobody;
}

// One session over fakes; `configure` adjusts settings and dependencies before construction.
struct Harness : SessionHarness {
    // The fakes are shared pointers so that a test keeps its own handle on the object the session
    // uses, to read its log or to complete a request by hand.
    std::shared_ptr<FakeMeetingNotes> notes = std::make_shared<FakeMeetingNotes>();
    std::shared_ptr<OverlayWindowLog> overlay = std::make_shared<OverlayWindowLog>();
    std::shared_ptr<FakeRoute> cloud = std::make_shared<FakeRoute>();
    std::shared_ptr<FakeRoute> realtime = std::make_shared<FakeRoute>();
    // The clients the routes would use, for what a settings change disconnects.
    std::shared_ptr<CallLog> transcriptionLog = std::make_shared<CallLog>();
    std::shared_ptr<CallLog> realtimeLog = std::make_shared<CallLog>();
    // When false, the lookup still counts the call but reports no cached folders.
    bool modelsOnDisk = true;
    double loadSeconds = 0; // how long the speech model takes to load
    // Calls of the cached model lookup, including those that find nothing. The tests read it to
    // see whether a change set off a model preparation.
    int lookups = 0;
    // The translation models in the order their loads were asked for, so back() is the latest.
    std::vector<LocalTranslationModel> translationLoads;
    double stopCaptureSeconds = 0; // how long the capture takes to stop
    double startCaptureSeconds = 0;
    // Files handed to the file manager, in order; nothing is really opened.
    std::vector<fs::path> revealed;

    // The fakes and the wrapped steps are installed first, then `configure` runs, then build(). A
    // test can therefore replace what is set here, and its changes are in place when the session
    // is built. The wrappers read the members through `this` at each call, so delays and switches
    // may also be changed later, in the middle of a test.
    explicit Harness(const std::function<void(Harness&)>& configure = {}) : SessionHarness("settings")
    {
        // The original step is copied out before the member is overwritten; a wrapper that called
        // the member instead would call itself without end.
        auto stopCapture = dependencies.recording.stopCapture;
        // A coroutine lambda keeps its captures in the closure, not in the coroutine's frame, so
        // the stored function has to outlive a call that is waiting on the clock. The same holds
        // for the wrappers below.
        dependencies.recording.stopCapture = [this, stopCapture]() -> QCoro::Task<> {
            // The wait runs on the test's clock, so a delay of 5 ends when the test advances the
            // clock that far and costs no real time.
            auto waiting = clock->sleep(stopCaptureSeconds);
            co_await waiting;
            auto stopping = stopCapture();
            co_await stopping;
        };
        auto startCapture = dependencies.recording.startCapture;
        dependencies.recording.startCapture = [this, startCapture]() -> QCoro::Task<> {
            auto waiting = clock->sleep(startCaptureSeconds);
            co_await waiting;
            auto starting = startCapture();
            co_await starting;
        };
        auto lookup = dependencies.preparation.cachedLocalModelDirectories;
        dependencies.preparation.cachedLocalModelDirectories =
            [this, lookup](
                models::ModelRequirements requirements) -> QCoro::Task<std::optional<models::CachedModelDirectories>> {
            // Counted before the switch is looked at, so an attempt that finds nothing is seen as
            // well.
            ++lookups;
            if (!modelsOnDisk)
                co_return std::nullopt;
            auto looking = lookup(requirements);
            co_return co_await looking;
        };
        auto loadSpeech = dependencies.preparation.loadSpeech;
        dependencies.preparation.loadSpeech = [this, loadSpeech](bool speakers,
                                                                 std::optional<models::CachedModelDirectories> where,
                                                                 CancellationToken cancellation) -> QCoro::Task<> {
            // The delay comes before the real step, which keeps the model loading for as long as
            // the test holds the clock back.
            auto waiting = clock->sleep(loadSeconds);
            co_await waiting;
            auto loading = loadSpeech(speakers, std::move(where), cancellation);
            co_await loading;
        };
        auto loadTranslation = dependencies.preparation.loadTranslation;
        // Not a coroutine: the model is noted at the moment of the call, and the inner task is
        // handed on as it is.
        dependencies.preparation.loadTranslation = [this, loadTranslation](LocalTranslationModel model,
                                                                           std::optional<fs::path> where,
                                                                           CancellationToken cancellation) {
            translationLoads.push_back(model);
            return loadTranslation(model, std::move(where), cancellation);
        };
        dependencies.meetingIntelligence = notes;
        dependencies.setupMetrics = std::make_shared<FakeSetupMetrics>();
        dependencies.overlayWindowFactory = countingOverlayWindows(overlay);
        dependencies.routes.cloudTranscription = everyRecording(cloud);
        dependencies.routes.cloudRealtimeTranslation = everyRecording(realtime);
        // Both clients write to logs held by the harness, where a "disconnect" entry shows that
        // the session dropped the client.
        dependencies.openAITranscriptionManager = std::make_shared<FakeTranscriptionClient>(transcriptionLog);
        dependencies.openAIRealtimeTranslationManager = std::make_shared<FakeRealtimeClient>(realtimeLog);
        dependencies.showInFileManager = [this](const fs::path& file) -> QCoro::Task<bool> {
            revealed.push_back(file);
            co_return true;
        };
        // The default argument is an empty function, which tests false; calling it would throw.
        if (configure)
            configure(*this);
        build();
    }
    // The view model's operations reach this harness's members, so it goes before they do.
    ~Harness() { vm.reset(); }

    // Hides the base class's start and adds the check. A failing QVERIFY returns from this helper
    // only: the test is marked as failed, but its remaining lines still run.
    void start()
    {
        SessionHarness::start(10);
        QVERIFY(vm->isRecording());
    }
    // A recording with one spoken phrase, saved at its stop.
    void record()
    {
        start();
        // 40 steps of 0.05 s make 2 s: the first 20 carry sound (1 s), the rest are silent (1 s),
        // which lets the phrase end before the stop. The clock moves by the same amount as the
        // audio in each step, so the two stay together.
        for (int i = 0; i < 40; ++i) {
            recording->play(0.05, i < 20 ? 0.2f : 0.0f);
            clock->advance(0.05);
        }
        stop();
        QVERIFY(!vm->transcriptions().empty());
    }
    // Notes made from `snapshot`.
    static transcripts::TranscriptNotes notesFor(const transcripts::MeetingTranscriptSnapshot& snapshot,
                                                 const std::string& line)
    {
        // The fingerprint and the segment count tie notes to the transcript they were made from.
        // Tests pass the snapshot of a request for notes that fit, and an invented one for notes
        // that must be refused.
        return {snapshot.fingerprint, snapshot.segmentCount, "## Meeting Notes\n\n" + line + "\n"};
    }
};

// The idle-only setters, each with a value other than the stored one.
struct Setter {
    // The name goes into the data row's name, so a failure tells which setter broke the rule.
    const char* name;
    std::function<void(AppViewModel&)> apply;
};

// Built once, at the first call. The rows carry an index into this list, which the data function
// and the test both read, so a new idle-only setter is covered in the four busy states by adding
// one entry here.
const std::vector<Setter>& setters()
{
    static const std::vector<Setter> all = {
        {"mode", [](AppViewModel& vm) { vm.setTranscriptionMode(TranscriptionMode::accurate); }},
        {"engine", [](AppViewModel& vm) { vm.setTranscriptionEngine(TranscriptionEngine::cloudLive); }},
        {"source", [](AppViewModel& vm) { vm.setSourceLanguage(QStringLiteral("de")); }},
        {"target", [](AppViewModel& vm) { vm.setTargetLanguage(QStringLiteral("fr")); }},
        {"method", [](AppViewModel& vm) { vm.setTranslationMethod(TranslationMethod::off); }},
        {"translation model", [](AppViewModel& vm) { vm.setLocalTranslationModel(LocalTranslationModel::quality12B); }},
        {"recognizer quality",
         [](AppViewModel& vm) { vm.setNemotronQuality(NemotronTranscriptionQuality::moreAccurate); }},
        {"speaker labels", [](AppViewModel& vm) { vm.setSpeakerDiarizationEnabled(true); }},
    };
    return all;
}

enum class Busy { recording, starting, stopping, loadingModels };

} // namespace

// Lets the enum travel through a data column and QFETCH, which store values in a QVariant. The
// macro specializes a Qt template, so it has to stand at global scope, outside the unnamed
// namespace.
Q_DECLARE_METATYPE(Busy)

class AppViewModelSettingsTest : public QObject {
    Q_OBJECT

private slots:
    // Every idle-only setter, in every busy state, changes no preference, no mirror and no model
    // preparation, and says nothing.
    void busySettersChangeNothing_data()
    {
        QTest::addColumn<Busy>("busy");
        QTest::addColumn<int>("setter");
        const std::pair<Busy, const char*> states[] = {{Busy::recording, "recording"},
                                                       {Busy::starting, "starting"},
                                                       {Busy::stopping, "stopping"},
                                                       {Busy::loadingModels, "loading models"}};
        // Four states by eight setters gives 32 rows, each run with a harness of its own.
        for (const auto& [busy, name] : states)
            for (int i = 0; i < int(setters().size()); ++i)
                QTest::addRow("%s × %s", name, setters()[i].name) << busy << i;
    }
    void busySettersChangeNothing()
    {
        QFETCH(Busy, busy);
        QFETCH(int, setter);
        Harness h;
        switch (busy) {
        case Busy::recording: h.start(); break;
        case Busy::starting:
            // The delay has to be set before the toggle. After 1 of its 5 seconds the start is
            // still waiting, which is the state wanted here.
            h.startCaptureSeconds = 5;
            h.vm->toggleRecording();
            h.clock->advance(1);
            QVERIFY(h.vm->isStartingRecording());
            break;
        case Busy::stopping:
            // The recording starts with no delay, and the slow stop is set afterwards, so the
            // session is still stopping when the setter is called.
            h.start();
            h.stopCaptureSeconds = 5;
            h.vm->stopRecording();
            QVERIFY(h.vm->isStoppingRecording());
            break;
        case Busy::loadingModels:
            // As the load takes 5 seconds and the clock is not moved, the models are still loading
            // when the setter runs.
            h.loadSeconds = 5;
            h.vm->prepareLocalModels();
            QVERIFY(h.vm->isLocalModelLoading());
            break;
        }
        // The whole store is compared as text, so a write to some other key shows up too, not just
        // one to the setter's own.
        const std::string before = h.defaults->dictionaryRepresentation().dump();
        const int lookups = h.lookups;
        const QString status = h.vm->statusMessage();
        // The spies are made after the busy state is reached; the signals sent on the way there
        // would otherwise be counted.
        QSignalSpy mode(h.vm.get(), &AppViewModel::transcriptionModeChanged);
        QSignalSpy engine(h.vm.get(), &AppViewModel::transcriptionEngineChanged);
        QSignalSpy source(h.vm.get(), &AppViewModel::sourceLanguageChanged);
        QSignalSpy target(h.vm.get(), &AppViewModel::targetLanguageChanged);
        QSignalSpy method(h.vm.get(), &AppViewModel::translationMethodChanged);
        QSignalSpy readiness(h.vm.get(), &AppViewModel::readinessChanged);

        setters()[setter].apply(*h.vm);

        QCOMPARE(h.defaults->dictionaryRepresentation().dump(), before);
        // These three choices have no change signal among the spies, so their values are checked
        // directly. They are the defaults, each different from what its setter tried to store.
        QCOMPARE(h.settings->localTranslationModel(), LocalTranslationModel::compact4B);
        QCOMPARE(h.settings->nemotronQuality(), NemotronTranscriptionQuality::fast);
        QVERIFY(!h.settings->speakerDiarizationEnabled());
        // Counts cannot be negative, so a sum of 0 means that none of the six signals was sent.
        QCOMPARE(mode.count() + engine.count() + source.count() + target.count() + method.count() + readiness.count(),
                 0);
        QCOMPARE(h.vm->transcriptionEngine(), TranscriptionEngine::localModel);
        QCOMPARE(h.lookups, lookups);
        QCOMPARE(h.vm->statusMessage(), status);
        // Let whatever was under way end before the harness goes.
        h.clock->advance(6);
        // The row for a slow start has become a recording by now: 1 + 6 seconds is past its delay
        // of 5. It needs a stop just as the plain recording does.
        if (h.vm->isRecording())
            h.stop();
        QVERIFY(
            h.clock->advanceUntil([&] { return !h.vm->isStoppingRecording() && !h.vm->isLocalModelLoading(); }, 30));
    }

    // Accepted changes are stored, reconciled with the mode and mirrored; the route follows.
    void idleSettersStoreReconcileAndMirror()
    {
        Harness h;
        // Made before the first change, so the count of 1 below means one route signal for one
        // accepted change.
        QSignalSpy route(h.vm.get(), &AppViewModel::routeChanged);
        h.vm->setTranscriptionEngine(TranscriptionEngine::cloudHybrid);
        QCOMPARE(h.settings->transcriptionEngine(), TranscriptionEngine::cloudHybrid);
        QCOMPARE(h.vm->transcriptionEngine(), TranscriptionEngine::cloudHybrid);
        QVERIFY(h.vm->usesOpenAITranscription());
        QCOMPARE(route.count(), 1);

        // Two settings depend on each other here, so the stored value can differ from the one
        // passed in; the view model has to show the stored one.
        h.vm->setTranslationMethod(TranslationMethod::openAIRealtime);
        // Outside the realtime-translation mode that method falls back to the on-device one.
        QCOMPARE(h.settings->translationMethod(), TranslationMethod::onDevice);
        QCOMPARE(h.vm->translationMethod(), TranslationMethod::onDevice);

        h.vm->setTranscriptionMode(TranscriptionMode::realtimeTranslation);
        QCOMPARE(h.defaults->stringValue(keys::transcriptionMode).value_or(""), std::string("realtimeTranslation"));
        QCOMPARE(h.vm->transcriptionMode(), TranscriptionMode::realtimeTranslation);
        // The hybrid cloud engine was chosen above, yet in this mode it no longer makes the
        // session use OpenAI transcription.
        QVERIFY(!h.vm->usesOpenAITranscription());

        // Equal languages turn translation off in that mode; a different one turns it back on.
        h.vm->setSourceLanguage(QStringLiteral("de"));
        h.vm->setTargetLanguage(QStringLiteral("de"));
        // Only the method gives way: the language the user picked is kept as it is.
        QCOMPARE(h.vm->translationMethod(), TranslationMethod::off);
        QCOMPARE(h.vm->targetLanguage(), QStringLiteral("de"));
        h.vm->setTargetLanguage(QStringLiteral("en"));
        QCOMPARE(h.vm->translationMethod(), TranslationMethod::onDevice);
        // The target is "en" at this point. "en-US" counts as the same language, so the region is
        // ignored in the comparison, while the stored and shown value keeps it.
        h.vm->setSourceLanguage(QStringLiteral("en-US"));
        QCOMPARE(h.vm->translationMethod(), TranslationMethod::off);
        QCOMPARE(h.vm->sourceLanguage(), QStringLiteral("en-US"));
        QCOMPARE(h.defaults->stringValue(keys::sourceLanguage).value_or(""), std::string("en-US"));
    }

    // Cloud clients the new choices do not use are disconnected; used ones are left alone.
    void settingsChangesDisconnectUnusedCloudClients_data()
    {
        QTest::addColumn<TranscriptionMode>("mode");
        QTest::addColumn<TranscriptionEngine>("engine");
        QTest::addColumn<TranslationMethod>("method");
        // The last two columns are the expected results, one for each client's log.
        QTest::addColumn<bool>("transcriptionDisconnected");
        QTest::addColumn<bool>("realtimeDisconnected");
        using M = TranscriptionMode;
        using E = TranscriptionEngine;
        using T = TranslationMethod;
        // With speech and translation both on the device neither client has work, so both are
        // dropped. In the next two rows one client is in use and only the other is dropped.
        QTest::newRow("local") << M::live << E::localModel << T::onDevice << true << true;
        QTest::newRow("cloud transcription") << M::live << E::cloudLive << T::onDevice << false << true;
        QTest::newRow("realtime translation")
            << M::realtimeTranslation << E::localModel << T::openAIRealtime << true << false;
    }
    void settingsChangesDisconnectUnusedCloudClients()
    {
        QFETCH(TranscriptionMode, mode);
        QFETCH(TranscriptionEngine, engine);
        QFETCH(TranslationMethod, method);
        // The choices are stored before the session is built, so it starts with them. The source
        // must differ from the target language, or the realtime translation mode would turn the
        // method off and the comparison of the stored method would fail.
        Harness h([&](Harness& s) {
            s.settings->setTranscriptionMode(mode);
            s.settings->setTranscriptionEngine(engine);
            s.defaults->set(keys::sourceLanguage, "fr");
        });
        h.vm->setTranslationMethod(method);
        QCOMPARE(h.settings->translationMethod(), method);
        QFETCH(bool, transcriptionDisconnected);
        QFETCH(bool, realtimeDisconnected);
        // Looks at the log from construction on and accepts repeated disconnects: what matters is
        // whether there was one at all.
        auto disconnected = [](const CallLog& log) { return std::count(log.begin(), log.end(), "disconnect") > 0; };
        QCOMPARE(disconnected(*h.transcriptionLog), transcriptionDisconnected);
        QCOMPARE(disconnected(*h.realtimeLog), realtimeDisconnected);
    }

    // Changes that alter the needed models prepare what is on disk; a route tried once is tried
    // again only after a change that may make it work.
    void modelChoicesPrepareWhatIsOnDisk()
    {
        Harness h([](Harness& s) { s.modelsOnDisk = false; });
        // With nothing on disk the attempt ends at the lookup, so the count can be checked without
        // moving the clock.
        h.vm->settingsDidChange();
        QCOMPARE(h.lookups, 1);
        QCOMPARE(h.vm->automaticallyAttemptedLocalModelRoutes().size(), std::size_t(1));
        h.vm->setSourceLanguage(QStringLiteral("auto")); // the stored value: nothing is tried again
        QCOMPARE(h.lookups, 1);
        // A new language may need other models, so the route is tried again although the last try
        // failed.
        h.vm->setSourceLanguage(QStringLiteral("de"));
        QCOMPARE(h.lookups, 2);
        // Still one entry after two tries: attempts made under the earlier choices do not pile up
        // in the set.
        QCOMPARE(h.vm->automaticallyAttemptedLocalModelRoutes().size(), std::size_t(1));

        // The recognizer quality is read at the next start only.
        h.vm->setNemotronQuality(NemotronTranscriptionQuality::moreAccurate);
        QCOMPARE(h.settings->nemotronQuality(), NemotronTranscriptionQuality::moreAccurate);
        // Storing the quality does not start a preparation, so the count stays at 2.
        QCOMPARE(h.lookups, 2);
        // Speaker labels need another model.
        h.vm->setSpeakerDiarizationEnabled(true);
        QVERIFY(h.settings->speakerDiarizationEnabled());
        QCOMPARE(h.lookups, 3);
        QVERIFY(!h.vm->areLocalModelsReady());

        // The models appear while the route is already marked as tried. It takes a change of
        // settings to make the session look again, which the next line provides.
        h.modelsOnDisk = true;
        h.vm->setSourceLanguage(QStringLiteral("auto"));
        QVERIFY(h.clock->advanceUntil([&] { return !h.vm->isLocalModelLoading(); }, 5));
        // Speaker labels are still on, so being ready here covers the model they need as well.
        QVERIFY(h.vm->areLocalModelsReady());
    }

    void translationModelSize()
    {
        // The translation model is needed only with this method; with another one no translation
        // load would take place for the test to follow.
        Harness h([](Harness& s) { s.settings->setTranslationMethod(TranslationMethod::localModel); });
        h.vm->settingsDidChange();
        QVERIFY(h.clock->advanceUntil([&] { return !h.vm->isLocalModelLoading(); }, 5));
        QCOMPARE(h.vm->loadedLocalTranslationModel(), std::optional(LocalTranslationModel::compact4B));
        const int lookups = h.lookups;
        QSignalSpy readiness(h.vm.get(), &AppViewModel::readinessChanged);
        // Choosing the model already in use must cost nothing: no lookup, no signal, and the
        // loaded model stays.
        h.vm->setLocalTranslationModel(LocalTranslationModel::compact4B);
        QCOMPARE(h.lookups, lookups);
        QCOMPARE(readiness.count(), 0);
        QCOMPARE(h.vm->loadedLocalTranslationModel(), std::optional(LocalTranslationModel::compact4B));

        h.vm->setLocalTranslationModel(LocalTranslationModel::quality12B);
        QCOMPARE(h.settings->localTranslationModel(), LocalTranslationModel::quality12B);
        QVERIFY(h.clock->advanceUntil([&] { return !h.vm->isLocalModelLoading(); }, 5));
        // The request and the result are checked apart: the load was asked for the larger model,
        // and the session then reports that one as loaded.
        QCOMPARE(h.translationLoads.back(), LocalTranslationModel::quality12B);
        QCOMPARE(h.vm->loadedLocalTranslationModel(), std::optional(LocalTranslationModel::quality12B));
    }

    void overlaySwitch()
    {
        Harness h;
        // The overlay is on by default, so the first toggle turns it off.
        h.vm->toggleOverlay();
        QVERIFY(!h.vm->showOverlay());
        QVERIFY(!h.settings->showOverlay());
        QCOMPARE(h.overlay->created, 0); // idle: only the setting changes
        h.start();
        // A recording started with the overlay off shows no window.
        QCOMPARE(h.overlay->shown, 0);
        // During a recording the switch acts at once on the window as well as on the setting: this
        // toggle shows it, and the next one closes it.
        h.vm->toggleOverlay();
        QVERIFY(h.settings->showOverlay());
        QCOMPARE(h.overlay->shown, 1);
        h.vm->toggleOverlay();
        QCOMPARE(h.overlay->closed, 1);
        QVERIFY(!h.settings->showOverlay());
        h.stop();
    }

    void audioDiagnostic_data()
    {
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<QString>("message");
        // The file's length of 12.34 seconds is shown with one decimal, as 12.3s.
        QTest::newRow("saved") << true << QStringLiteral("Saved 12.3s to system-audio-1.wav");
        QTest::newRow("failed") << false
                                << QStringLiteral("Could not save audio: No recent system audio is available.");
    }
    void audioDiagnostic()
    {
        QFETCH(bool, succeeds);
        int saves = 0;
        Harness h([&](Harness& s) {
            // The counter is captured by reference and declared before the harness, so it outlives
            // the session that calls this. The clock and the folder are captured by value.
            s.dependencies.recording.saveRecentSystemAudio = [&saves, clock = s.clock, folder = s.folder.path(),
                                                              succeeds]() -> QCoro::Task<capture::AudioDiagnosticFile> {
                ++saves;
                // The second of waiting keeps the first request open long enough to see the
                // progress message and to send another one into it.
                auto writing = clock->sleep(1);
                co_await writing;
                // Thrown after the wait, so the failure arrives while the request is in progress
                // and its text ends up in the message.
                if (!succeeds)
                    throw Error("No recent system audio is available.");
                const fs::path file = folder / "system-audio-1.wav";
                // No file is written; the session handles only the location and the length given
                // here.
                co_return capture::AudioDiagnosticFile{QUrl::fromLocalFile(QString::fromStdString(file.string())),
                                                       12.34};
            };
        });
        h.vm->requestAudioDiagnostic();
        QVERIFY(h.vm->isSavingAudioDiagnostic());
        QCOMPARE(h.vm->audioDiagnosticMessage(), std::optional(QStringLiteral("Saving recent system audio...")));
        h.vm->requestAudioDiagnostic(); // ignored while one runs
        QVERIFY(h.clock->advanceUntil([&] { return !h.vm->isSavingAudioDiagnostic(); }, 5));
        QCOMPARE(saves, 1);
        QFETCH(QString, message);
        QCOMPARE(h.vm->audioDiagnosticMessage(), std::optional(message));
        // Called in both rows: after a failure there is no file to show, and the call must do
        // nothing.
        h.vm->revealAudioDiagnostic();
        if (succeeds) {
            QCOMPARE(h.vm->lastAudioDiagnosticURL(), std::optional(h.folder.path() / "system-audio-1.wav"));
            QCOMPARE(h.revealed, std::vector<fs::path>{h.folder.path() / "system-audio-1.wav"});
        } else {
            QVERIFY(!h.vm->lastAudioDiagnosticURL());
            QVERIFY(h.revealed.empty());
        }

        // While a stop is under way a request does nothing.
        h.start();
        h.stopCaptureSeconds = 2;
        h.vm->stopRecording();
        h.vm->requestAudioDiagnostic();
        QVERIFY(!h.vm->isSavingAudioDiagnostic());
        // Still the one save from the first part, so the request made during the stop did not
        // reach the recorder.
        QCOMPARE(saves, 1);
        QVERIFY(h.clock->advanceUntil([&] { return !h.vm->isStoppingRecording(); }, 30));
    }

    // ---- Transcript files beyond the save at stop

    // With auto-save off nothing is written at stop or by the notes write-back; saving on demand
    // writes the file with the notes that match the captions.
    void saveOnDemandWithAutoSaveOff()
    {
        Harness h([](Harness& s) { s.settings->setAutoSaveTranscripts(false); });
        // Without a transcript the save returns nothing instead of throwing or writing an empty
        // file.
        QCOMPARE(h.vm->saveCurrentTranscript(), std::nullopt); // nothing recorded yet
        h.record();
        QVERIFY(h.savedFiles().empty());
        // Auto-save governs files only: the stop still asks for notes, once.
        QCOMPARE(h.notes->requests.size(), std::size_t(1));
        const transcripts::MeetingTranscriptSnapshot snapshot = h.notes->requests[0].snapshot;
        // The fake keeps the completion until the test calls it, so the test decides when the
        // notes arrive.
        h.notes->requests[0].completion(Harness::notesFor(snapshot, "Automatic notes."));
        QVERIFY(h.savedFiles().empty());

        // Notes with the fingerprint of another transcript are not offered as the session's own,
        // so a save cannot mix them in.
        h.notes->notes = Harness::notesFor(transcripts::MeetingTranscriptSnapshot{"", "another", 1}, "Stale notes.");
        QVERIFY(!h.vm->currentSessionNotes());
        h.notes->notes = Harness::notesFor(snapshot, "Current notes.");
        // An empty string means success; an error would come back as its text. The export also
        // reveals the file, which the save used below does not have to do.
        QCOMPARE(h.vm->exportCurrentTranscript(), QString());
        const auto files = h.savedFiles();
        QCOMPARE(files.size(), std::size_t(1));
        QCOMPARE(h.revealed, files);
        QVERIFY(readAll(files[0]).find("Current notes.") != std::string::npos);
        QCOMPARE(h.vm->sessionTranscriptURL(), std::optional(files[0]));
        // Saved again unchanged, it replaces its own file in place.
        QCOMPARE(h.vm->saveCurrentTranscript(), std::optional(files[0]));
        QCOMPARE(h.savedFiles().size(), std::size_t(1));
    }

    void saveOnDemandReportsTheWriteError()
    {
        // A plain file stands where the transcript folder should be, so the save fails for root
        // too, and no change of permissions is needed.
        Harness h([](Harness& s) {
            const fs::path blocked = s.folder.path() / "blocked";
            writeAll(blocked, "not a folder");
            s.dependencies.transcriptsDirectoryOverride = blocked;
        });
        h.record();
        QVERIFY(h.vm->statusMessage().startsWith(QStringLiteral("Failed to save transcript: ")));
        // The same failure surfaces in two ways: the export returns it as text for the user, while
        // the save underneath throws it to its caller.
        QVERIFY(!h.vm->exportCurrentTranscript().isEmpty());
        QVERIFY(h.revealed.empty());
        QVERIFY_THROWS_EXCEPTION(FileError, h.vm->saveCurrentTranscript());
    }

    // A save at stop that failed leaves the planned location to the automatic notes, which try the
    // file again.
    void notesRetryAFailedSave()
    {
        Harness h([](Harness& s) {
            const fs::path later = s.folder.path() / "later";
            writeAll(later, "not a folder yet");
            s.dependencies.transcriptsDirectoryOverride = later;
        });
        h.record();
        QVERIFY(h.vm->statusMessage().startsWith(QStringLiteral("Failed to save transcript: ")));
        // The location is kept although nothing was written there; the retry has to arrive at this
        // same path.
        const fs::path planned = h.vm->sessionTranscriptURL().value();
        // The plain file gives way to a real folder, so the next write to the planned path can
        // succeed.
        fs::remove(h.folder.path() / "later");
        fs::create_directory(h.folder.path() / "later");
        // Taken as a copy, so calling the completion does not depend on what happens to the fake's
        // list meanwhile.
        const auto request = h.notes->requests.at(0);
        request.completion(Harness::notesFor(request.snapshot, "Retried notes."));
        QVERIFY(readAll(planned).find("Retried notes.") != std::string::npos);
        QCOMPARE(h.vm->statusMessage(),
                 QString::fromStdString("Meeting notes saved to " + planned.filename().string()));
    }

    // A transcript whose save failed stays unsaved until a save succeeds. A new start while the folder
    // is still read-only keeps it (and says so); once the folder can be written, the next stop or a
    // save on demand (History's export) writes it to its own file, beside the new recording's.
    void anUnsavedTranscriptIsKeptUntilItIsSaved_data()
    {
        QTest::addColumn<bool>("onDemand");
        QTest::newRow("by the next stop") << false;
        QTest::newRow("on demand") << true;
    }
    void anUnsavedTranscriptIsKeptUntilItIsSaved()
    {
        // This has to come before the harness is made: as root, the whole test runs in the child,
        // and this process only passes on its outcome.
        switch (runAsUnprivilegedUser()) {
        case Privileges::runHere: break;
        case Privileges::passedAsNobody: return;
        case Privileges::failedAsNobody: QFAIL("failed as an unprivileged user (output above)");
        case Privileges::cannotDrop: QSKIP("running as root without setpriv");
        }
        QFETCH(bool, onDemand);
        fs::path transcripts;
        Harness h([&](Harness& s) {
            transcripts = s.folder.path() / "Transcripts";
            fs::create_directory(transcripts);
            // Without the write permission the folder can be entered and listed, but no file can
            // be created in it.
            fs::permissions(transcripts, fs::perms::owner_read | fs::perms::owner_exec);
            s.dependencies.transcriptsDirectoryOverride = transcripts;
        });
        h.record();
        QVERIFY(h.vm->statusMessage().startsWith(QStringLiteral("Failed to save transcript: ")));
        QVERIFY(h.vm->statusMessage().contains(QStringLiteral("Permission denied")));
        QVERIFY(h.vm->hasUnsavedTranscripts());
        // Read now, because the captions of the next recording take the place of these in the view
        // model.
        const std::string first = captionTexts(*h.vm);

        h.start();
        QVERIFY(h.vm->isRecording());
        QVERIFY2(
            h.vm->statusMessage().startsWith(QStringLiteral("Recording... The last transcript is not saved yet: ")),
            qPrintable(h.vm->statusMessage()));
        // The failed transcript waits beside the running session instead of blocking the new
        // recording.
        QCOMPARE(h.vm->unsavedSessions().size(), std::size_t(1));
        h.play(2.0, 0); // the silence rule leaves the warning alone
        QVERIFY(h.vm->statusMessage().startsWith(QStringLiteral("Recording... The last")));
        // 2.5 s of sound against 1 s in the first recording. The captions have to differ, or the
        // test could not tell which file holds which recording.
        h.play(2.5, 0.2); // a longer phrase than the first recording's, so its caption differs
        h.play(2.0, 0);
        QVERIFY(!h.vm->transcriptions().empty());

        // Given back in the middle of the recording, so the saves that follow can succeed.
        fs::permissions(transcripts, fs::perms::owner_all);
        if (onDemand) {
            QCOMPARE(h.vm->saveUnsavedTranscripts(), QString());
            // One file, not two: this call writes the transcript left over, while the recording in
            // progress waits for its stop.
            QCOMPARE(markdownFilesIn(transcripts).size(), std::size_t(1));
        }
        h.stop();
        QVERIFY2(h.vm->statusMessage().startsWith(QStringLiteral("Transcript saved to ")),
                 qPrintable(h.vm->statusMessage()));
        QVERIFY(!h.vm->hasUnsavedTranscripts());
        const std::vector<fs::path> files = markdownFilesIn(transcripts);
        // Two in both rows. By the next stop, that stop writes both; on demand, the first is
        // already there and is not written a second time.
        QCOMPARE(files.size(), std::size_t(2));
        // Each recording in a file of its own (the second to save takes a unique name).
        const std::string second = captionTexts(*h.vm);
        // Guards the check below: with equal texts, one file holding both recordings' words could
        // pass for either.
        QVERIFY(first != second);
        auto holds = [](const fs::path& file, const std::string& texts) {
            const std::string saved = readAll(file);
            std::size_t line = 0;
            // Takes one line at a time: for "a\nb\n", `end` is 1 and then 3, giving "a" and "b",
            // each of which has to occur somewhere in the file. The lines are looked up singly
            // because the file may set other text between captions.
            for (std::size_t end; (end = texts.find('\n', line)) != std::string::npos; line = end + 1)
                if (saved.find(texts.substr(line, end - line)) == std::string::npos)
                    return false;
            return true;
        };
        // The files are sorted by name, and the name does not tell which recording came first, so
        // both pairings are accepted.
        const bool inOrder = holds(files[0], first) && holds(files[1], second);
        const bool swapped = holds(files[0], second) && holds(files[1], first);
        QVERIFY2(inOrder || swapped, (readAll(files[0]) + readAll(files[1])).c_str());
    }

    // Notes asked for after the stop go into the session's file in place; after the file was edited
    // they go into a new file beside it, and the edited file stays as it is.
    void notesForTheLastRecording()
    {
        Harness h;
        h.vm->generateNotesForLastRecording(); // no session yet
        QVERIFY(h.notes->requests.empty());
        h.record();
        const fs::path file = h.savedFiles().at(0);
        h.vm->generateNotesForLastRecording();
        // Request 0 is the automatic one made at the stop; the one asked for here is request 1 and
        // is marked as not automatic.
        QCOMPARE(h.notes->requests.size(), std::size_t(2));
        QVERIFY(!h.notes->requests[1].automatic);
        const transcripts::MeetingTranscriptSnapshot snapshot = h.notes->requests[1].snapshot;
        h.notes->requests[1].completion(Harness::notesFor(snapshot, "First notes."));
        QCOMPARE(h.savedFiles(), std::vector<fs::path>{file});
        QVERIFY(readAll(file).find("First notes.") != std::string::npos);

        // Stands for an edit made in another program. The file no longer holds what the session
        // last wrote, and that is what keeps the next notes out of it.
        const std::string edited = readAll(file) + "\nMy own line.\n";
        writeAll(file, edited);
        h.vm->generateNotesForLastRecording();
        // The earlier snapshot still fits, because the captions have not changed since; only the
        // file has.
        h.notes->requests.back().completion(Harness::notesFor(snapshot, "Second notes."));
        const auto files = h.savedFiles();
        QCOMPARE(files.size(), std::size_t(2));
        QCOMPARE(readAll(file), edited);
        const fs::path beside = files[0] == file ? files[1] : files[0];
        QVERIFY(readAll(beside).find("Second notes.") != std::string::npos);
        // The session moves on to the new file, so later notes and saves go there and leave the
        // edited one alone.
        QCOMPARE(h.vm->sessionTranscriptURL(), std::optional(beside));
        QCOMPARE(h.vm->statusMessage(), QString::fromStdString("Meeting notes saved to " + beside.filename().string()));

        // Notes of another transcript are refused and the file is left alone.
        h.vm->generateNotesForLastRecording();
        h.notes->requests.back().completion(
            Harness::notesFor(transcripts::MeetingTranscriptSnapshot{"", "other", 1}, "Foreign notes."));
        // The message has three parts: that saving failed, the reason, and the hint that the notes
        // can still be copied. Start and end are checked apart, which leaves the rest of the
        // reason free to change.
        QVERIFY(h.notes->errorMessage.value_or(QString()).startsWith(
            QStringLiteral("Meeting notes were generated but could not be saved: These meeting notes belong")));
        QVERIFY(h.notes->errorMessage->endsWith(QStringLiteral(". You can copy them from Meeting Notes.")));
        QVERIFY(readAll(beside).find("Foreign notes.") == std::string::npos);

        // Not while recording.
        h.start();
        // Counted after the start, so the comparison covers the call below and nothing else.
        const std::size_t asked = h.notes->requests.size();
        h.vm->generateNotesForLastRecording();
        QCOMPARE(h.notes->requests.size(), asked);
        h.stop();
    }

    // Notes that arrive after the next recording began go into their own session's file and leave
    // the new session's file and status alone.
    void lateNotesKeepToTheirOwnSession()
    {
        Harness h;
        h.record();
        const fs::path first = h.savedFiles().at(0);
        // Copied because the list is cleared below, while its completion is still to be called.
        const FakeMeetingNotes::Request request = h.notes->requests.at(0);
        h.start();
        h.notes->requests.clear();
        request.completion(Harness::notesFor(request.snapshot, "Late notes."));
        QVERIFY(readAll(first).find("Late notes.") != std::string::npos);
        // The status belongs to the running recording; the usual message about saved notes must
        // not replace it.
        QCOMPARE(h.vm->statusMessage(), AppViewModel::recordingStatus);
        // The new session may have no location yet. If it has one, it must not be the first
        // recording's.
        QVERIFY(!h.vm->sessionTranscriptURL() || *h.vm->sessionTranscriptURL() != first);
        h.stop();
    }

    // Notes of recording A that come back once recording B has stopped, B holding as many captions
    // as A, still go to A's file only: B keeps its location and status, and exporting B leaves A's
    // file as it was.
    void lateNotesAfterTheNextStopKeepToTheirOwnSession()
    {
        Harness h;
        h.record();
        const fs::path first = h.savedFiles().at(0);
        const FakeMeetingNotes::Request request = h.notes->requests.at(0);
        // Cleared so that the second recording's requests start again at index 0; the first one
        // lives on in the copy.
        h.notes->requests.clear();
        h.record();
        const std::size_t captions = h.vm->transcriptions().size();
        // Both recordings play the same audio, so the number of captions cannot tell them apart.
        // The notes have to find their session by something else.
        QCOMPARE(captions, std::size_t(request.snapshot.segmentCount));
        const std::optional<fs::path> second = h.vm->sessionTranscriptURL();
        QVERIFY(second && *second != first);
        const QString status = h.vm->statusMessage();

        // The notes arrive while the second recording is the current one, and at rest, so nothing
        // about its state would hold back a wrong write.
        request.completion(Harness::notesFor(request.snapshot, "Late notes."));
        const std::string firstWithNotes = readAll(first);
        QVERIFY(firstWithNotes.find("Late notes.") != std::string::npos);
        QCOMPARE(h.vm->sessionTranscriptURL(), second);
        QCOMPARE(h.vm->statusMessage(), status);
        QVERIFY(readAll(*second).find("Late notes.") == std::string::npos);

        // The export writes the current session again, so notes wrongly attached to it in memory
        // would reach a file here.
        QCOMPARE(h.vm->exportCurrentTranscript(), QString());
        QCOMPARE(readAll(first), firstWithNotes);
        QVERIFY(readAll(*second).find("Late notes.") == std::string::npos);
    }

    void aTakenNameGetsAUniqueSuffixForTheWholeSession()
    {
        Harness h;
        h.start();
        // The file name comes from the session's start time, known once the recording runs. The
        // test works out the same name in order to take it.
        const std::string stamp = transcripts::transcriptFileStamp(
            transcripts::TimePoint(std::chrono::milliseconds(h.vm->sessionStartDate()->toMSecsSinceEpoch())));
        writeAll(h.folder.path() / (stamp + ".md"), "someone else's file");
        // The same phrase as in record(), played here because the name has to be taken between the
        // start and the stop.
        for (int i = 0; i < 40; ++i) {
            h.recording->play(0.05, i < 20 ? 0.2f : 0.0f);
            h.clock->advance(0.05);
        }
        h.stop();
        const fs::path written = h.vm->sessionTranscriptURL().value();
        QVERIFY(written.filename().string().starts_with(stamp + "_"));
        // The name is the stamp, an underscore (1), a suffix of 36 characters and ".md" (3), so 40
        // characters longer than the stamp.
        QCOMPARE(written.filename().string().size(), stamp.size() + 1 + 36 + 3);
        QCOMPARE(readAll(h.folder.path() / (stamp + ".md")), std::string("someone else's file"));
        // A later save stays with the suffixed name instead of picking a new one, so the session
        // keeps to one file.
        QCOMPARE(h.vm->saveCurrentTranscript(), std::optional(written));
    }

    // ---- Saved conversations

    void selectingASavedTranscript_data()
    {
        // The "missing" row leaves the content empty, so no file is written and the path points at
        // nothing. The "foreign" row is a readable file that is not a transcript.
        QTest::addColumn<QString>("content"); // "" for a missing file
        QTest::addColumn<bool>("opens");
        QTest::addColumn<QString>("error");
        QTest::newRow("missing") << QString() << false << QStringLiteral("Could not open this conversation: ");
        QTest::newRow("foreign") << QStringLiteral("# Shopping list\n\n- milk\n") << false
                                 << QStringLiteral("Could not open this conversation: ");
    }
    void selectingASavedTranscript()
    {
        QFETCH(QString, content);
        QFETCH(QString, error);
        Harness h;
        h.record();
        const fs::path saved = h.savedFiles().at(0);
        // A good selection comes first, so the failed one below has something to clear.
        h.vm->savedMeetings().select(saved);
        QVERIFY(h.vm->savedMeetings().meeting());
        QCOMPARE(h.vm->savedMeetings().meeting()->snapshot.text, h.notes->requests.at(0).snapshot.text);
        QCOMPARE(h.vm->savedMeetings().meeting()->url, saved);

        const fs::path other = h.folder.path() / "other.md";
        if (!content.isEmpty())
            writeAll(other, content.toStdString());
        QSignalSpy changed(&h.vm->savedMeetings(), &SavedMeetingSelection::selectionChanged);
        h.vm->savedMeetings().selectFile(QString::fromStdString(other.string()));
        // Location, conversation and error change together, and listeners hear of it once.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(h.vm->savedMeetings().url(), std::optional(other));
        QVERIFY(!h.vm->savedMeetings().meeting()); // the earlier selection is gone
        QVERIFY(h.vm->savedMeetings().error().value_or(QString()).startsWith(error));
        // Longer than the fixed beginning, so a reason follows it.
        QVERIFY(h.vm->savedMeetings().error()->size() > error.size());

        // An empty path clears the selection along with its error, and is not reported as a
        // missing file.
        h.vm->savedMeetings().selectFile(QString());
        QVERIFY(!h.vm->savedMeetings().url() && !h.vm->savedMeetings().error());
    }

    // Notes for a saved conversation are written into its file in its own line ends, replace the
    // notes it had, and the selection is read again from the file written.
    void notesForASavedConversation()
    {
        Harness h;
        h.record();
        std::string text = readAll(h.savedFiles().at(0));
        std::string crlf;
        // Turns each "\n" into "\r\n" and leaves other characters as they are, giving the same
        // conversation with the other kind of line end.
        for (char c : text)
            crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        // A separate file, so the notes written here cannot be confused with those of the
        // session's own transcript.
        const fs::path file = h.folder.path() / "conversation.md";
        writeAll(file, crlf);
        const QString status = h.vm->statusMessage();
        h.vm->savedMeetings().select(file);
        QVERIFY(h.vm->savedMeetings().meeting());

        // While notes are being made, a further request is dropped rather than queued: clearing
        // the flag does not bring it back.
        h.notes->busy = true;
        h.vm->generateNotesForSelectedMeeting();
        QVERIFY(h.notes->savedRequests.empty());
        h.notes->busy = false;

        QSignalSpy revision(&h.vm->savedMeetings(), &SavedMeetingSelection::notesRevisionChanged);
        // The second round works only if the selection was read again after the first. Compared
        // with the old content, the file would look edited, and the new notes would go into a file
        // beside it.
        for (const char* line : {"Old notes.", "New notes."}) {
            h.vm->generateNotesForSelectedMeeting();
            const auto request = h.notes->savedRequests.back();
            request.completion(Harness::notesFor(request.snapshot, line));
        }
        QCOMPARE(h.notes->savedRequests.size(), std::size_t(2));
        // The revision goes up by one for each write of notes, here two.
        QCOMPARE(h.vm->savedMeetings().notesRevision(), 2);
        QCOMPARE(revision.count(), 2);
        const std::string written = readAll(file);
        QVERIFY(written.find("## Meeting Notes\r\n\r\nNew notes.\r\n") != std::string::npos);
        QVERIFY(written.find("Old notes.") == std::string::npos);
        QVERIFY(written.find("---\r\n\r\n## Transcript\r\n\r\n") != std::string::npos);
        // Visits each "\n" in the file and wants a "\r" right before it, so notes put in with bare
        // line ends would be caught.
        for (std::size_t at = written.find('\n'); at != std::string::npos; at = written.find('\n', at + 1))
            QVERIFY(at > 0 && written[at - 1] == '\r');
        // In memory the notes have plain "\n" line ends and no final newline; the file's own line
        // ends come back when they are written.
        QCOMPARE(h.vm->savedMeetings().meeting()->notesMarkdown.value_or(""),
                 std::string("## Meeting Notes\n\nNew notes."));
        QCOMPARE(h.vm->statusMessage(), status); // no status for saved conversations

        // The file changed after it was read: it stays, the notes go beside it and become the selection.
        h.vm->generateNotesForSelectedMeeting();
        // The snapshot is taken before the edit below, so the session holds the old content when
        // the notes arrive.
        const auto request = h.notes->savedRequests.back();
        const std::string edited = written + "\r\nAn edit.\r\n";
        writeAll(file, edited);
        request.completion(Harness::notesFor(request.snapshot, "Third notes."));
        QCOMPARE(readAll(file), edited);
        const fs::path beside = h.vm->savedMeetings().url().value();
        QVERIFY(beside != file);
        QVERIFY(readAll(beside).find("Third notes.") != std::string::npos);

        // Notes of another conversation are refused.
        h.vm->generateNotesForSelectedMeeting();
        // The selection is now the file beside the first, so that is the one the refused notes
        // must leave alone.
        const std::string before = readAll(beside);
        h.notes->savedRequests.back().completion(
            Harness::notesFor(transcripts::MeetingTranscriptSnapshot{"", "other", 1}, "Foreign."));
        QCOMPARE(readAll(beside), before);
        QVERIFY(h.notes->errorMessage.value_or(QString()).endsWith(
            QStringLiteral(". You can copy them from Meeting Notes.")));
        // Three writes (old, new and third notes); the refused ones do not count.
        QCOMPARE(h.vm->savedMeetings().notesRevision(), 3);
    }
};

// Runs the tests under a QCoreApplication, so no display is needed, and applicationFilePath()
// works for the unprivileged child. The generated file below supplies the Qt meta-object code for
// the class declared in this source file.
QTEST_GUILESS_MAIN(AppViewModelSettingsTest)
#include "AppViewModelSettingsTest.moc"
