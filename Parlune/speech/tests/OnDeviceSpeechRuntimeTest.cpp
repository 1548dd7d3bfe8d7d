/*
 * Drives the runtime through preparing, starting, appending, finishing and cancelling on a
 * scripted engine, and checks the phase, the errors and the result stream after each step. Tasks
 * are settled into Outcome values so that refusals can be compared like results. Where a test
 * needs to look at a call in progress, it arms one of the engine's holds, starts the task without
 * waiting, runs the event loop until the hold is entered, and releases it afterwards. Such a task
 * writes into a local of the test, so the test must see it end before that local goes.
 */
#include <QCoreApplication>
#include <QTest>

#include <qcoro/qcorotask.h>

#include <unicode/locid.h>

#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "Parlune/speech/OnDeviceSpeechRuntime.h"
#include "Parlune/speech/OnDeviceSpeechServices.h"
#include "platform/on_device_speech/testing/FakeSpeechEngine.h"

using namespace parlune::speech;
using namespace parlune::on_device_speech;
using parlune::CancelledError;
using parlune::on_device_speech::testing::FakeSpeechEngine;
using Phase = OnDeviceSpeechRuntime::Phase;

// Plain equality for the enums and optionals these tests compare.
#define CHECK_EQ(actual, expected) QVERIFY2((actual) == (expected), #actual " != " #expected)

namespace {

// How a task ended: nothing (success), the on-device error kind, or "cancelled".
struct Outcome {
    // Stays false for a failure and for a cancellation alike; at most one of ok, cancelled and
    // kind is set.
    bool ok = false;
    bool cancelled = false;
    std::optional<OnDeviceSpeechErrorKind> kind;
    std::string message;
};

// Drops the task's value and keeps how it ended. Exceptions other than the two caught here go on
// to whoever awaits the outcome, so an unexpected error is not mistaken for a refusal.
template <typename T>
QCoro::Task<Outcome> settle(QCoro::Task<T> task)
{
    Outcome outcome;
    try {
        co_await task;
        outcome.ok = true;
    } catch (const OnDeviceSpeechError& error) {
        outcome.kind = error.kind();
        outcome.message = error.what();
    } catch (const CancelledError&) {
        outcome.cancelled = true;
    }
    co_return outcome;
}

// Settles a task that runs while the test goes on; `out` is set when it ends.
template <typename T>
QCoro::Task<> settleInto(QCoro::Task<T> task, std::optional<Outcome>* out)
{
    *out = co_await settle(std::move(task));
}

// Blocks until the task has ended, while still running the event loop. A task parked on an armed
// hold needs settleInto instead, because the line that releases the hold would not be reached.
template <typename T>
Outcome outcomeOf(QCoro::Task<T> task)
{
    return QCoro::waitFor(settle(std::move(task)));
}

// Everything the stream delivers until its end, and how it ended.
struct Drained {
    std::vector<OnDeviceSpeechResult> results;
    // A failure fills in the kind here but not the message.
    Outcome end;
};

// Takes the stream by reference, so the stream must outlive the task. Results that arrived before
// an error or a cancellation are kept, which lets a test check both.
QCoro::Task<Drained> drain(OnDeviceSpeechResultStream& stream)
{
    Drained drained;
    try {
        // An empty optional is the stream's normal end; failures and cancellation arrive as
        // exceptions.
        while (auto result = co_await stream.next())
            drained.results.push_back(*result);
        drained.end.ok = true;
    } catch (const OnDeviceSpeechError& error) {
        drained.end.kind = error.kind();
    } catch (const CancelledError&) {
        drained.end.cancelled = true;
    }
    co_return drained;
}

struct Fixture {
    explicit Fixture(OnDeviceSpeechRuntime::Options options = {})
        : engine(std::make_shared<FakeSpeechEngine>()),
          runtime(std::make_unique<OnDeviceSpeechRuntime>(engine, options))
    {
    }
    // An error from start is rethrown here, so tests that expect a refusal call the runtime
    // through outcomeOf instead.
    OnDeviceSpeechResultStream start() { return QCoro::waitFor(runtime->start("en")); }
    Phase phase() { return QCoro::waitFor(runtime->phase()); }
    // Declared before the runtime because members are initialised in this order and the runtime is
    // built from the engine. The tests keep this pointer to script the engine and to read what
    // reached it.
    std::shared_ptr<FakeSpeechEngine> engine;
    std::unique_ptr<OnDeviceSpeechRuntime> runtime;
};

// Runs the event loop until `done` holds (a task started without waiting makes progress meanwhile).
template <typename F>
bool spinUntil(F done)
{
    // Gives up after five seconds and returns false, so a task that hangs fails its test instead
    // of blocking the run.
    return QTest::qWaitFor(done, 5000);
}

} // namespace

// Qt Test runs each private slot as a test, with initTestCase once before them. The tests build
// their own engines and runtimes and share no state but the process-wide default locale.
class OnDeviceSpeechRuntimeTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Display names, and so the order of languages, follow the user's locale.
        UErrorCode status = U_ZERO_ERROR;
        // In German, for instance, Deutsch would sort before Englisch, and the order expected
        // below would not hold.
        icu::Locale::setDefault(icu::Locale("en_US"), status);
        QVERIFY(U_SUCCESS(status));
    }

    void statusResolvesAndReportsAssets()
    {
        Fixture f;
        // One locale for each inventory state the status has to translate.
        f.engine->locales = {{"en-US", AssetInventoryStatus::installed},
                             {"de-DE", AssetInventoryStatus::supported},
                             {"fr-FR", AssetInventoryStatus::downloading},
                             {"it-IT", AssetInventoryStatus::unsupported}};
        struct Case {
            const char* id;
            std::optional<std::string> selected;
            OnDeviceSpeechAssetStatus status;
            std::optional<OnDeviceSpeechErrorKind> message;
        };
        // A bare language selects the regional locale on offer, after trimming. Italian is listed
        // but unsupported, so it is still selected, whereas Japanese is not listed and selects
        // nothing; both report the same error. Blank text counts as "auto", which is recognised in
        // any case and asks for a language to be chosen.
        const std::vector<Case> cases{
            {" en\n", "en-US", OnDeviceSpeechAssetStatus::installed, std::nullopt},
            {"de", "de-DE", OnDeviceSpeechAssetStatus::notInstalled, OnDeviceSpeechErrorKind::assetsMissing},
            {"fr", "fr-FR", OnDeviceSpeechAssetStatus::downloading, OnDeviceSpeechErrorKind::assetsMissing},
            {"it", "it-IT", OnDeviceSpeechAssetStatus::unavailable, OnDeviceSpeechErrorKind::unsupportedLanguage},
            {"ja", std::nullopt, OnDeviceSpeechAssetStatus::unavailable, OnDeviceSpeechErrorKind::unsupportedLanguage},
            {" AuTo ", std::nullopt, OnDeviceSpeechAssetStatus::unavailable, OnDeviceSpeechErrorKind::chooseLanguage},
            {"  ", std::nullopt, OnDeviceSpeechAssetStatus::unavailable, OnDeviceSpeechErrorKind::chooseLanguage},
        };
        for (const auto& c : cases) {
            const auto support = QCoro::waitFor(f.runtime->status(c.id));
            // Availability describes the engine, so it holds even for a language that cannot be
            // used.
            QVERIFY2(support.isAvailable, c.id);
            CHECK_EQ(support.languages.size(), std::size_t{4});
            std::vector<std::string> ids;
            for (const auto& language : support.languages)
                ids.push_back(language.id);
            // By display name: English, French, German, Italian.
            CHECK_EQ(ids, (std::vector<std::string>{"en-US", "fr-FR", "de-DE", "it-IT"}));
            QVERIFY2(support.selectedLocaleID == c.selected, c.id);
            QVERIFY2(support.assetStatus == c.status, c.id);
            // An installed language carries no message at all, so the expected value is an empty
            // optional and not an empty string.
            const auto expected = c.message ? std::optional(std::string(messageOf(*c.message))) : std::nullopt;
            QVERIFY2(support.message == expected, c.id);
        }
        // The engine still has its four locales, yet an unavailable one must report no languages
        // and no selection.
        f.engine->available = false;
        const auto off = QCoro::waitFor(f.runtime->status("en"));
        QVERIFY(!off.isAvailable && off.languages.empty() && !off.selectedLocaleID);
        CHECK_EQ(off.message, std::optional(std::string(messageOf(OnDeviceSpeechErrorKind::unavailable))));
    }

    void prepareReportsProgressAndMissingAssets()
    {
        Fixture f;
        f.engine->locales = {{"en-US", AssetInventoryStatus::supported}};
        // Three reports become four: the unknown progress passes through as it is, 0.25 is
        // unchanged, 1.7 is capped at 1.0, and a closing 1.0 follows.
        f.engine->installProgress = {std::nullopt, 0.25, 1.7};
        std::vector<std::optional<double>> seen;
        QVERIFY(outcomeOf(f.runtime->prepare("en", [&](std::optional<double> v) { seen.push_back(v); })).ok);
        const std::vector<std::optional<double>> expected{std::nullopt, 0.25, 1.0, 1.0};
        QVERIFY(seen == expected);
        CHECK_EQ(f.phase(), Phase::idle);

        // A model the engine cannot install: the error names what is missing.
        f.engine->locales = {{"en-US", AssetInventoryStatus::supported}};
        // The installation now runs through without changing the asset's state, so prepare must
        // check the result instead of relying on the call having returned.
        f.engine->installMakesInstalled = false;
        const auto missing = outcomeOf(f.runtime->prepare("en", {}));
        CHECK_EQ(missing.kind, std::optional(OnDeviceSpeechErrorKind::assetsMissing));
        QVERIFY(missing.message.find("pocketsphinx-en-us") != std::string::npos);
        // Starting is refused for the same reason as long as the model is missing, and neither
        // failure may leave the runtime out of idle.
        CHECK_EQ(outcomeOf(f.runtime->start("en")).kind, std::optional(OnDeviceSpeechErrorKind::assetsMissing));
        CHECK_EQ(f.phase(), Phase::idle);
    }

    void cancelDuringPrepareOrStart()
    {
        // Preparing and starting each wait inside the engine at a different hold, but a cancel
        // must treat them alike.
        for (const bool duringStart : {false, true}) {
            Fixture f;
            auto& hold = duringStart ? f.engine->openHold : f.engine->installHold;
            // Armed before the task begins; otherwise the engine call could pass the hold before
            // the test looks at the phase.
            hold.arm();
            std::optional<Outcome> first;
            auto firstTask = duringStart ? settleInto(f.runtime->start("en"), &first)
                                         : settleInto(f.runtime->prepare("en", {}), &first);
            QVERIFY(spinUntil([&] { return hold.waitEntered(1); }));
            CHECK_EQ(f.phase(), duringStart ? Phase::starting : Phase::preparing);
            // Busy while it waits.
            CHECK_EQ(outcomeOf(f.runtime->prepare("en", {})).kind, std::optional(OnDeviceSpeechErrorKind::busy));
            std::optional<Outcome> cancelled;
            auto cancelTask = settleInto(f.runtime->cancel(), &cancelled);
            // Gives the cancel time to reach the runtime while the engine call is still held. With
            // the hold released straight away, the first task could succeed before it was
            // cancelled.
            QTest::qWait(20);
            hold.release();
            // Both tasks write through pointers to these locals, so both must have ended before
            // the scope does.
            QVERIFY(spinUntil([&] { return first && cancelled; }));
            QVERIFY2(first->cancelled, duringStart ? "start" : "prepare");
            QVERIFY(cancelled->ok);
            CHECK_EQ(f.phase(), Phase::idle);
            // The runtime is usable again.
            auto stream = f.start();
            // Reaching running shows that the cancelled attempt left nothing behind that would
            // keep the runtime busy.
            CHECK_EQ(f.phase(), Phase::running);
        }
    }

    void doubleCancelSharesTheTeardown()
    {
        Fixture f;
        auto stream = f.start();
        std::optional<Outcome> a;
        std::optional<Outcome> b;
        auto first = settleInto(f.runtime->cancel(std::make_exception_ptr(CancelledError())), &a);
        // Started without waiting for the first cancel, so it may arrive during that teardown. It
        // must succeed as well, not be refused as busy.
        auto second = settleInto(f.runtime->cancel(), &b);
        QVERIFY(spinUntil([&] { return a && b; }));
        QVERIFY(a->ok && b->ok);
        CHECK_EQ(f.phase(), Phase::idle);
        QVERIFY(QCoro::waitFor(drain(stream)).end.cancelled);
        CHECK_EQ(outcomeOf(f.runtime->appendAudio({0.1f})).kind, std::optional(OnDeviceSpeechErrorKind::notRunning));
    }

    void finishWithoutAudioEndsNormallyWithoutFinalizing()
    {
        Fixture f;
        QVERIFY(outcomeOf(f.runtime->finish()).ok); // idle: nothing to do
        auto stream = f.start();
        QVERIFY(outcomeOf(f.runtime->finish()).ok);
        const auto drained = QCoro::waitFor(drain(stream));
        QVERIFY(drained.end.ok);
        QVERIFY(drained.results.empty());
        // With no audio appended there is nothing to decode, so the stream closes normally without
        // the engine being asked for final results.
        QVERIFY(!f.engine->finishCalled());
        CHECK_EQ(f.phase(), Phase::idle);
    }

    void resultsFlowInOrderAndBadTimesAreDropped()
    {
        Fixture f;
        // Each inner list is what the engine returns for one buffer. Dropped are an end before its
        // start, a negative start and a NaN end. NaN makes every ordered comparison false, so a
        // check that merely looks for an end below the start would let it through. An empty text
        // with good times is kept.
        f.engine->onProcess = {
            {{0, 1, "hello", false}, {2, 1, "backwards", false}},
            {{-0.5, 1, "negative", false}, {0, std::nan(""), "nan", false}, {0, 1.8, "", false}},
        };
        f.engine->onFinish = {{0, 1.9, "hello world", true}};
        auto stream = f.start();
        QVERIFY(outcomeOf(f.runtime->appendAudio(std::vector<float>(20000, 0.1f))).ok); // two buffers
        QVERIFY(outcomeOf(f.runtime->finish()).ok);
        const auto drained = QCoro::waitFor(drain(stream));
        QVERIFY(drained.end.ok);
        const std::vector<OnDeviceSpeechResult> expected{
            {0, 1, "hello", false}, {0, 1.8, "", false}, {0, 1.9, "hello world", true}};
        QVERIFY(drained.results == expected);
        // Splitting the append into buffers must not lose or repeat a sample.
        CHECK_EQ(f.engine->framesProcessed(), 20000);
        CHECK_EQ(f.engine->buffersProcessed(), 2);
        CHECK_EQ(f.phase(), Phase::idle);
    }

    void decoderFailureEndsTheStreamAndIsReportedNext()
    {
        Fixture f;
        f.engine->processFailure = OnDeviceSpeechErrorKind::audioConversion;
        auto stream = f.start();
        QVERIFY(outcomeOf(f.runtime->appendAudio({0.1f})).ok); // accepted; the decoder fails on it later
        const auto drained = QCoro::waitFor(drain(stream));
        CHECK_EQ(drained.end.kind, std::optional(OnDeviceSpeechErrorKind::audioConversion));
        // The recognition stays running until the caller hears of the failure.
        CHECK_EQ(f.phase(), Phase::running);
        // Telling the caller does not use the failure up: this append reports it, finish reports
        // it again, and after that the runtime is idle.
        CHECK_EQ(outcomeOf(f.runtime->appendAudio({0.1f})).kind,
                 std::optional(OnDeviceSpeechErrorKind::audioConversion));
        CHECK_EQ(outcomeOf(f.runtime->finish()).kind, std::optional(OnDeviceSpeechErrorKind::audioConversion));
        CHECK_EQ(f.phase(), Phase::idle);
    }

    void refusalsByPhase()
    {
        Fixture f;
        CHECK_EQ(outcomeOf(f.runtime->appendAudio({0.1f})).kind, std::optional(OnDeviceSpeechErrorKind::notRunning));
        // These are refused before any locale is looked for, with a different error from a real
        // language the engine does not offer.
        for (const char* id : {"auto", " AUTO ", "", "\t"})
            CHECK_EQ(outcomeOf(f.runtime->start(id)).kind, std::optional(OnDeviceSpeechErrorKind::chooseLanguage));
        CHECK_EQ(outcomeOf(f.runtime->start("ja")).kind, std::optional(OnDeviceSpeechErrorKind::unsupportedLanguage));
        // An engine that names no audio format cannot be fed, so the start fails. The format is
        // put back because the same fixture goes on to a real recognition.
        f.engine->audioFormat = std::nullopt;
        CHECK_EQ(outcomeOf(f.runtime->start("en")).kind, std::optional(OnDeviceSpeechErrorKind::audioFormat));
        f.engine->audioFormat = AudioFormat{16000, 1, SampleType::int16};
        // None of the refused starts may leave the runtime in another phase.
        CHECK_EQ(f.phase(), Phase::idle);

        auto stream = f.start();
        CHECK_EQ(outcomeOf(f.runtime->prepare("en", {})).kind, std::optional(OnDeviceSpeechErrorKind::busy));
        CHECK_EQ(outcomeOf(f.runtime->start("en")).kind, std::optional(OnDeviceSpeechErrorKind::busy));
        // status answers during a recording without disturbing it
        CHECK_EQ(QCoro::waitFor(f.runtime->status("en")).assetStatus, OnDeviceSpeechAssetStatus::installed);
        CHECK_EQ(f.phase(), Phase::running);

        f.engine->finishHold.arm();
        std::optional<Outcome> finishing;
        // Needed for the hold to be reached: without audio, finish ends the recognition without
        // calling the engine's own finish.
        QVERIFY(outcomeOf(f.runtime->appendAudio({0.1f})).ok);
        auto task = settleInto(f.runtime->finish(), &finishing);
        QVERIFY(spinUntil([&] { return f.engine->finishHold.waitEntered(1); }));
        // While one finish is waiting, a second is refused as busy, but audio is refused as not
        // running because the recording has already been closed.
        CHECK_EQ(outcomeOf(f.runtime->finish()).kind, std::optional(OnDeviceSpeechErrorKind::busy));
        CHECK_EQ(outcomeOf(f.runtime->appendAudio({0.1f})).kind, std::optional(OnDeviceSpeechErrorKind::notRunning));
        f.engine->finishHold.release();
        QVERIFY(spinUntil([&] { return finishing.has_value(); }));
        QVERIFY(finishing->ok);
    }

    // A decoder slower than real time: the recording goes on, the oldest audio beyond the bound is
    // skipped, and results stay on the timeline of the audio appended. Each second of audio has its
    // own level, so the first sample of a buffer tells which second reached the recognizer.
    void aDecoderBehindRealTimeSkipsTheOldestAudio()
    {
        Fixture f;
        // Second 4, for example, is filled with 0.05. Adding one keeps second 0 apart from
        // silence.
        const auto secondOf = [](int s) { return std::vector<float>(16000, static_cast<float>(s + 1) / 100); };
        // The same level as the 16-bit sample the engine receives: for second 4, 0.05 times 32767
        // is 1638.35, which rounds to 1638.
        const auto levelOf = [](int s) { return static_cast<std::int16_t>(std::lround((s + 1) / 100.0 * 32767)); };
        // An utterance under way when the audio is skipped keeps its start; the next one begins
        // after the skipped seconds 1 to 4 (engine time 2.1 is second 6.1).
        f.engine->onProcess = {
            {{0.5, 0.9, "zero", false}}, {{0.5, 1.5, "zero five", true}}, {{2.1, 2.5, "six", false}}};
        // The engine hears second 0 and then 5 to 12, nine seconds in all, so its clock ends up
        // four seconds behind the recording.
        f.engine->onFinish = {{2.1, 8.9, "six to twelve", true}};
        auto stream = f.start();
        // Armed before the first append so that second 0 stays in the decoder, where it does not
        // count towards the backlog.
        f.engine->processHold.arm();
        QVERIFY(outcomeOf(f.runtime->appendAudio(secondOf(0))).ok);
        QVERIFY(f.engine->processHold.waitEntered()); // second 0 is being decoded; nothing pending
        for (int s = 1; s <= 12; ++s) {
            const auto appended = QCoro::waitFor(f.runtime->appendAudio(secondOf(s)));
            // Seconds 1 to 8 fill the backlog. From second 9 on each append pushes out the oldest
            // second, so 9, 10, 11 and 12 drop 1, 2, 3 and 4, and the backlog stays at 8.
            QCOMPARE(appended.skippedSeconds, s <= 8 ? 0.0 : 1.0);
            QCOMPARE(appended.backlogSeconds, static_cast<double>(std::min(s, 8)));
        }
        CHECK_EQ(f.phase(), Phase::running);
        f.engine->processHold.release();
        QVERIFY(outcomeOf(f.runtime->finish()).ok);
        // Nine buffers are expected: second 0, already in the decoder, and the eight that survived
        // in the backlog.
        std::vector<std::int16_t> heard{levelOf(0)};
        for (int s = 5; s <= 12; ++s)
            heard.push_back(levelOf(s));
        QVERIFY(f.engine->firstSamples() == heard);
        const auto drained = QCoro::waitFor(drain(stream));
        QVERIFY(drained.end.ok);
        // A result moves as a whole by the audio skipped before its start. "zero five" starts at
        // 0.5, ahead of the gap, and keeps both times; the last one starts at 2.1 and moves by 4,
        // from 2.1 and 8.9 to 6.1 and 12.9.
        const std::vector<OnDeviceSpeechResult> expected{{0.5, 0.9, "zero", false},
                                                         {0.5, 1.5, "zero five", true},
                                                         {6.1, 6.5, "six", false},
                                                         {6.1, 12.9, "six to twelve", true}};
        QCOMPARE(drained.results.size(), expected.size());
        // Compared field by field because QCOMPARE allows for rounding in doubles, and adding 4 to
        // 2.1 need not give exactly the double written as 6.1.
        for (std::size_t i = 0; i < expected.size(); ++i) {
            QCOMPARE(drained.results[i].text, expected[i].text);
            QCOMPARE(drained.results[i].startTime, expected[i].startTime);
            QCOMPARE(drained.results[i].endTime, expected[i].endTime);
            QCOMPARE(drained.results[i].isFinal, expected[i].isFinal);
        }
    }

    void consumerCancelStopsOnlyItsOwnRecognition()
    {
        Fixture f;
        {
            auto stream = f.start();
            stream.cancel();
            // The stream's cancel returns before the runtime has necessarily wound down, so the
            // phase is polled.
            QVERIFY(spinUntil([&] { return f.phase() == Phase::idle; }));
            CHECK_EQ(outcomeOf(f.runtime->appendAudio({0.1f})).kind,
                     std::optional(OnDeviceSpeechErrorKind::notRunning));
        }
        // A stream let go after a newer recognition began leaves that one alone.
        std::optional<OnDeviceSpeechResultStream> old(f.start());
        QVERIFY(outcomeOf(f.runtime->cancel()).ok);
        auto current = f.start();
        // Destroys the stream of the recognition cancelled above while the newer one is running.
        old.reset();
        // Leaves time for a stray cancel to take effect; checking the phase at once could miss it.
        QTest::qWait(50);
        CHECK_EQ(f.phase(), Phase::running);
        QVERIFY(outcomeOf(f.runtime->appendAudio({0.1f})).ok);
    }

    void stuckDecoderCannotStallFinish()
    {
        // A bound of 200 milliseconds on finishing keeps the wait for the stuck decoder short.
        Fixture f(OnDeviceSpeechRuntime::Options{std::chrono::milliseconds(200)});
        auto stream = f.start();
        QVERIFY(outcomeOf(f.runtime->appendAudio({0.1f})).ok);
        // Left armed across the finish below, so the time limit is what ends that call. The
        // runtime must still return to idle and end the stream as cancelled.
        f.engine->finishHold.arm();
        const auto finished = outcomeOf(f.runtime->finish());
        CHECK_EQ(finished.kind, std::optional(OnDeviceSpeechErrorKind::finishTimedOut));
        CHECK_EQ(f.phase(), Phase::idle);
        QVERIFY(QCoro::waitFor(drain(stream)).end.cancelled);
        // A new recognition runs on a fresh decoder while the old one is still stuck.
        auto next = f.start();
        QVERIFY(outcomeOf(f.runtime->appendAudio({0.1f})).ok);
        // The hold belongs to the engine both recognitions use, so it has to open before the new
        // one finishes, or that finish would be held up as well.
        f.engine->finishHold.release();
        QVERIFY(outcomeOf(f.runtime->finish()).ok);
    }

    void unavailableRecord()
    {
        const auto services = OnDeviceSpeechServices::unavailable();
        // Even "auto" gets the unavailable error here, not the request to choose a language.
        for (const char* id : {"en", "auto"}) {
            const auto support = QCoro::waitFor(services.status(id));
            QVERIFY(!support.isAvailable && support.languages.empty() && !support.selectedLocaleID);
            CHECK_EQ(support.assetStatus, OnDeviceSpeechAssetStatus::unavailable);
            CHECK_EQ(support.message, std::optional(std::string(messageOf(OnDeviceSpeechErrorKind::unavailable))));
        }
        // A refused prepare must not report any progress first.
        bool called = false;
        CHECK_EQ(outcomeOf(services.prepare("en", [&](std::optional<double>) { called = true; })).kind,
                 std::optional(OnDeviceSpeechErrorKind::unavailable));
        QVERIFY(!called);
        CHECK_EQ(outcomeOf(services.start("en")).kind, std::optional(OnDeviceSpeechErrorKind::unavailable));
        CHECK_EQ(outcomeOf(services.appendAudio({0.1f})).kind, std::optional(OnDeviceSpeechErrorKind::unavailable));
        // Finishing and cancelling succeed although nothing can run, so a caller can clean up
        // without asking whether recognition is available.
        QVERIFY(outcomeOf(services.finish()).ok);
        QVERIFY(outcomeOf(services.cancel()).ok);
    }

    void liveRecordCancelEndsTheStreamWithCancellation()
    {
        auto engine = std::make_shared<FakeSpeechEngine>();
        // The test keeps no pointer of its own to the runtime and reaches it through the record
        // alone.
        const auto services = OnDeviceSpeechServices::live(std::make_shared<OnDeviceSpeechRuntime>(engine));
        auto stream = QCoro::waitFor(services.start("en"));
        QVERIFY(outcomeOf(services.cancel()).ok);
        QVERIFY(QCoro::waitFor(drain(stream)).end.cancelled);
    }
};

// Creates a QCoreApplication, whose event loop the waiting helpers above depend on, without
// needing a display.
QTEST_GUILESS_MAIN(OnDeviceSpeechRuntimeTest)
#include "OnDeviceSpeechRuntimeTest.moc"
