// The caption translation worker over fakes on a virtual clock: which caption changes are queued
// and with which source language, one translation at a time in queue order, captions that changed
// or recordings that ended meanwhile, failures, and the bound the stop puts on the backlog.

#include <QTest>

#include <fstream>
#include <sstream>
#include <thread>

#include "Parlune/capture/CaptureAccess.h"
#include "Parlune/session/AppViewModel.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/PreferenceDomain.h"
#include "Parlune/speech/OnDeviceTranslationManager.h"
#include "Parlune/testing/ScriptedRecords.h"
#include "Parlune/testing/SessionFakes.h"
#include "Parlune/testing/SessionHarness.h"
#include "Parlune/testing/TemporaryFolder.h"
#include "core/Error.h"

using namespace parlune;
using namespace parlune::testing;
using parlune::captions::TranscriptionItem;
using parlune::captions::TranscriptionItemPtr;
using parlune::session::AppViewModel;
using Job = parlune::captions::CaptionTranslationQueue::Job;
using Update = parlune::speech::LocalSpeechSegmenter::Update;

namespace {

// The local model: each translation takes `seconds` of virtual time.
struct FakeTranslator {
    // The same clock object as the harness's, so advancing the harness moves a running translation
    // towards its end.
    std::shared_ptr<VirtualClock> clock;
    double seconds = 0.5;
    std::vector<std::string> texts;
    std::vector<std::pair<std::string, std::string>> languages;
    std::map<std::string, std::string> failures; // text → error message
    // Calls started and not yet finished. Tests wait for this to reach 1 to act while a
    // translation is under way.
    int running = 0;
    // The highest value `running` has reached. It stays 1 as long as no two translations overlap.
    int mostRunning = 0;
};

// A coroutine whose parameters are taken by value: its frame owns the texts and shares the fake,
// so they stay valid across the sleep even when the caller's own objects have gone.
QCoro::Task<std::optional<std::string>> translateWith(std::shared_ptr<FakeTranslator> fake, std::string text,
                                                      std::string source, std::string target)
{
    // Recorded before the sleep, so `texts` lists translations in the order they started,
    // including ones that later fail or whose result is dropped.
    fake->texts.push_back(text);
    fake->languages.emplace_back(source, target);
    // The count goes up inside the call, so the peak already includes this translation.
    fake->mostRunning = std::max(fake->mostRunning, ++fake->running);
    // `seconds` is read once, here. Changing it later affects only translations that start
    // afterwards, not one already sleeping.
    auto waiting = fake->clock->sleep(fake->seconds);
    co_await waiting;
    // Counted down before the failure check, so a translation that throws also leaves `running`
    // correct.
    --fake->running;
    if (auto failure = fake->failures.find(text); failure != fake->failures.end())
        throw Error(failure->second);
    co_return "EN: " + text;
}

// The on-device service: detection by a table, direct translation unless switched off.
struct FakeOnDevice {
    // Keyed by the whole text, which must match exactly. A text without an entry counts as
    // undetected.
    std::map<QString, QString> detected;
    // Asked again at each query, so a test can switch it off in the middle of a recording.
    bool direct = true;
};

// Finishes without waiting for the clock. The "FR: " prefix tells its results apart from the "EN:
// " ones of the local model's fake.
QCoro::Task<QString> onDeviceTranslation(QString text)
{
    co_return QStringLiteral("FR: ") + text;
}

// The callbacks that need the fake hold it by shared pointer, so entries and switches a test sets
// after the manager was built still take effect.
speech::OnDeviceTranslationServices onDeviceServices(std::shared_ptr<FakeOnDevice> fake)
{
    speech::OnDeviceTranslationServices services;
    services.supportsDirectTranslation = [fake] { return fake->direct; };
    // Reports an installed model for whatever language pair is asked, so no test has to go through
    // a model installation.
    services.availability = [](const QString&, const QString&) -> QCoro::Task<speech::TranslationAvailability> {
        co_return speech::TranslationAvailability::installed;
    };
    services.makeSession = [](const QString&,
                              const QString&) -> QCoro::Task<speech::OnDeviceTranslationServices::Session> {
        speech::OnDeviceTranslationServices::Session session;
        // A fresh identifier for each session, so two sessions can't be mistaken for one another.
        session.id = QUuid::createUuid();
        session.translate = [](const QString& text, const CancellationToken&) { return onDeviceTranslation(text); };
        co_return session;
    };
    // Preparation completes at once and without an error.
    services.prepareTranslation = [](const std::optional<QString>&, const QString&,
                                     const CancellationToken&) -> QCoro::Task<> { co_return; };
    services.detectLanguage = [fake](const QString& text) -> std::optional<QString> {
        auto found = fake->detected.find(text);
        return found == fake->detected.end() ? std::nullopt : std::optional(found->second);
    };
    return services;
}

// Sets up a view model with German speech and the local translation method, backed by the fakes
// above. A test changes these defaults through the `configure` callback, which runs before the
// view model is built.
struct Harness : SessionHarness {
    std::shared_ptr<FakeTranslator> translator = std::make_shared<FakeTranslator>();
    std::shared_ptr<FakeOnDevice> onDevice = std::make_shared<FakeOnDevice>();
    std::shared_ptr<speech::OnDeviceTranslationManager> manager;
    std::shared_ptr<FakeRoute> onDeviceRoute = std::make_shared<FakeRoute>();
    std::vector<std::string> phrases{"Guten Morgen, wie geht es Ihnen heute?"}; // one per phrase, in turn

    explicit Harness(const std::function<void(Harness&)>& configure = {}) : SessionHarness("translation")
    {
        requestGrants = true;
        // Needed before the first translation, because `translateWith` sleeps on this pointer.
        translator->clock = clock;
        settings->setTranslationMethod(TranslationMethod::localModel);
        defaults->set(keys::sourceLanguage, "de");
        // Built before `configure` runs. Detection entries added there are still seen, because the
        // services share `onDevice` rather than copy it.
        manager = std::make_shared<speech::OnDeviceTranslationManager>(onDeviceServices(onDevice));
        dependencies.translationManager = manager;
        dependencies.routes.onDeviceSpeech = everyRecording(onDeviceRoute);
        auto fake = translator;
        // Holds the fake itself and not the harness. The cancellation token is ignored, so a
        // cancelled translation still sleeps to its end and delivers a result, which is what the
        // tests on late results rely on.
        dependencies.recording.translate = [fake](std::string text, std::string source, std::string target,
                                                  CancellationToken) {
            return translateWith(fake, std::move(text), std::move(source), std::move(target));
        };
        // Captures the harness by plain pointer, so it may only be called while the harness
        // exists. A test can replace it in `configure` or later.
        recording->transcribe = [this](const speech::LocalSpeechSegmenter::Update& update) {
            return phraseText(update);
        };
        // Runs after the defaults and before `build()`: whatever it sets overrides the values
        // above and is in place when the view model is made.
        if (configure)
            configure(*this);
        build();
    }
    // The view model's operations reach this harness's members, so it goes before they do.
    ~Harness() { vm.reset(); }

    // Every update of the n-th phrase reads phrases[n].
    QCoro::Task<std::string> phraseText(const speech::LocalSpeechSegmenter::Update& update)
    {
        // Updates of one phrase share an id, so an id that differs from the last one starts a new
        // phrase. This relies on phrases not interleaving: an earlier id coming back would be
        // counted as another phrase.
        if (m_phraseIDs.empty() || m_phraseIDs.back() != update.id)
            m_phraseIDs.push_back(update.id);
        // Phrases beyond the list repeat its last text: with two texts, the third phrase gives
        // min(3, 2) - 1 = 1, the second text. `phrases` must not be empty, or the subtraction
        // would wrap around.
        std::string text = phrases[std::min(m_phraseIDs.size(), phrases.size()) - 1]; // co_return moves from it
        co_return text;
    }

    void start()
    {
        // Named explicitly because this method hides the base one. A failed check below returns
        // only from this helper; the calling test is marked as failed but runs on.
        SessionHarness::start();
        QVERIFY(vm->isRecording());
    }
    // One spoken phrase followed by the silence that ends it.
    void speakPhrase()
    {
        // Fifty steps of 0.05 s: about 1 s at level 0.2, then about 1.5 s of silence. The 1e-9
        // margin keeps rounding in the summed `t` from adding a fifty-first step.
        for (double t = 0; t < 2.5 - 1e-9; t += 0.05) {
            recording->play(0.05, t < 1.0 ? 0.2f : 0.0f);
            // Sound and clock advance by the same step, so work that depends on time runs while
            // the phrase is being spoken, not only after it.
            clock->advance(0.05);
        }
    }
    // Gives null for a caption that doesn't exist yet, so wait conditions can ask for it before it
    // appears. They must test the pointer before using it.
    TranscriptionItemPtr caption(std::size_t index) const
    {
        return index < vm->transcriptions().size() ? vm->transcriptions()[index] : nullptr;
    }
    std::string savedTranscript() const
    {
        // Returns the first transcript found, and directory order is unspecified, so the result is
        // only definite while the folder holds a single one. With none it returns an empty string.
        for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
            if (entry.path().extension() == ".md") {
                std::stringstream text;
                text << std::ifstream(entry.path()).rdbuf();
                return text.str();
            }
        return {};
    }

private:
    // One id per phrase in order of first appearance. It is not reset between recordings, so a
    // second recording goes on counting where the first ended.
    std::vector<QUuid> m_phraseIDs;
};

// The jobs one enqueueTranslation call adds (the worker may take them at once).
std::vector<Job> queuedBy(AppViewModel& vm, const TranscriptionItemPtr& item, bool force = false)
{
    std::vector<Job> queued;
    // The slot runs directly inside the emitting call, so it sees a new job at the back of the
    // queue before the worker can remove it. The signal may come more than once for a job, hence
    // the comparison with the last one recorded.
    auto connection = QObject::connect(&vm, &AppViewModel::translationQueueChanged, [&] {
        if (!vm.translationQueue().jobs.empty() &&
            (queued.empty() || !(queued.back() == vm.translationQueue().jobs.back())))
            queued.push_back(vm.translationQueue().jobs.back());
    });
    vm.enqueueTranslation(item, force);
    // The slot refers to the local `queued` and must not outlive this call.
    QObject::disconnect(connection);
    return queued;
}

TranscriptionItemPtr captionOf(const QString& text, bool isFinal)
{
    auto item = TranscriptionItem::make(QUuid::createUuid(), QDateTime::currentDateTime(), text, QString(),
                                        QStringLiteral("auto"), isFinal);
    // Set as if the caption were waiting for a translation, so a test can see whether queueing
    // left it waiting or cleared the flag.
    item->setIsTranslationUpdatePending(true);
    return item;
}

} // namespace

// Each test builds its own `Harness`, so settings, clock, captions and saved files don't carry
// over from one test to the next.
class AppViewModelTranslationTest : public QObject {
    Q_OBJECT

private slots:
    // Each row changes little against its neighbours, so a failing row points to one rule: draft
    // length, finality, force, method, or where the source language comes from.
    void queueingRules_data()
    {
        QTest::addColumn<TranslationMethod>("method");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<TranscriptionEngine>("engine");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("isFinal");
        QTest::addColumn<bool>("force");
        QTest::addColumn<QString>("source"); // empty: nothing queued
        // True for finals whose language can't be determined: nothing is queued, and the manager's
        // status asks the user to choose one.
        QTest::addColumn<bool>("asksForTheLanguage");
        using T = TranslationMethod;
        const auto local = TranscriptionEngine::localModel;
        // These two texts lie on either side of the limit for drafts: 23 characters are not
        // queued, 24 are.
        const QString twentyThree = QStringLiteral("Das ist ein Satz mit 23");
        const QString twentyFour = QStringLiteral("Das ist ein Satz mit 24!");
        QTest::newRow("draft of 23 characters")
            << T::localModel << "de" << local << twentyThree << false << false << "" << false;
        QTest::newRow("draft of 24 characters")
            << T::localModel << "de" << local << twentyFour << false << false << "de" << false;
        // 23 characters as a reader counts them, the flag being one. It is 24 code points, 26
        // UTF-16 units and 34 UTF-8 bytes, so counting in any of those units would wrongly reach
        // the limit of 24.
        QTest::newRow("characters, not bytes")
            << T::localModel << "de" << local << QStringLiteral("Größenwahn über Äpfel 🇩🇪") << false << false << ""
            << false;
        // The length limit applies to drafts only: three characters are enough for a final.
        QTest::newRow("short final") << T::localModel << "de" << local << "Ja." << true << false << "de" << false;
        // Force lifts the limit for a draft as well, and the job it makes is marked final.
        QTest::newRow("short draft, forced")
            << T::localModel << "de" << local << "Ja." << false << true << "de" << false;
        QTest::newRow("on-device method") << T::onDevice << "de" << local << "Ja." << true << false << "de" << false;
        QTest::newRow("method off") << T::off << "de" << local << "Ja." << true << false << "" << false;
        // The detection table has no entry for this text, and a final won't grow any further, so
        // the user is asked for the language.
        QTest::newRow("auto, final of 8")
            << T::localModel << "auto" << local << "Bonjour!" << true << false << "" << true;
        // Long enough to be queued, but its language is unknown. As a draft it may still grow, so
        // it keeps waiting and the user isn't asked.
        QTest::newRow("auto, undetected draft of 30")
            << T::localModel << "auto" << local << "Hmm hmm hmm hmm hmm hmm hmm hm" << false << false << "" << false;
        // The 29 characters pass the draft limit, and the entry added in `queueingRules` supplies
        // "fr" as the source.
        QTest::newRow("auto, detected") << T::localModel << "auto" << local << "Bonjour tout le monde, ça va?" << false
                                        << false << "fr" << false;
        // With the on-device engine the stored locale is cut to its language, "de-DE" to "de". The
        // last row shows the local engine passing the same value on whole.
        QTest::newRow("on-device route, locale")
            << T::localModel << "de-DE" << TranscriptionEngine::onDevice << "Ja." << true << false << "de" << false;
        // "und" yields no usable language here, so the final is treated like one whose language
        // was not detected.
        QTest::newRow("on-device route, no language code")
            << T::localModel << "und" << TranscriptionEngine::onDevice << "Ja." << true << false << "" << true;
        QTest::newRow("local route keeps the identifier")
            << T::localModel << "de-DE" << local << "Ja." << true << false << "de-DE" << false;
    }
    void queueingRules()
    {
        QFETCH(TranslationMethod, method);
        QFETCH(QString, stored);
        QFETCH(TranscriptionEngine, engine);
        // Runs after the harness's own defaults, so the row's method, engine and language replace
        // them before the view model is built.
        Harness h([&](Harness& s) {
            s.settings->setTranslationMethod(method);
            s.settings->setTranscriptionEngine(engine);
            s.defaults->set(keys::sourceLanguage, stored.toStdString());
            s.defaults->set(keys::targetLanguage, "en-GB");
            s.onDevice->detected[QStringLiteral("Bonjour tout le monde, ça va?")] = QStringLiteral("fr");
        });
        QFETCH(QString, text);
        QFETCH(bool, isFinal);
        QFETCH(bool, force);
        const TranscriptionItemPtr item = captionOf(text, isFinal);
        const std::vector<Job> jobs = queuedBy(*h.vm, item, force);
        QFETCH(QString, source);
        QFETCH(bool, asksForTheLanguage);
        if (source.isEmpty()) {
            QVERIFY(jobs.empty());
        } else {
            QCOMPARE(jobs.size(), std::size_t(1));
            const Job& job = jobs.front();
            QCOMPARE(job.sourceLanguage, source);
            QCOMPARE(job.targetLanguage, QStringLiteral("en-GB"));
            QCOMPARE(job.text, text);
            QCOMPARE(job.method, method);
            // A forced draft counts as final in its job although the caption itself is still a
            // draft.
            QCOMPARE(job.isFinal, isFinal || force);
            QCOMPARE(job.sessionID, h.vm->sessionID());
            QCOMPARE(job.itemID, item->id());
        }
        // A final the session cannot tell the language of stops waiting and says what to do.
        QCOMPARE(!item->isTranslationUpdatePending(), asksForTheLanguage);
        // The manager starts with an empty status, so rows that don't ask for a language also
        // prove that queueing leaves it empty.
        QCOMPARE(h.manager->languageStatus(),
                 asksForTheLanguage ? QStringLiteral("Choose the spoken language to translate short phrases.")
                                    : QString());
    }

    void captionsAreTranslatedOneAtATime()
    {
        Harness h([](Harness& s) {
            // Both texts are longer than 24 characters, so their drafts qualify for translation as
            // well as their finals.
            s.phrases = {"Guten Morgen, wie geht es Ihnen heute?", "Danke, mir geht es wirklich sehr gut."};
            s.translator->seconds = 1.5;
        });
        h.start();
        h.speakPhrase();
        h.speakPhrase();
        // Waits on virtual time, at most 10 s of it, until both phrases have become final
        // captions.
        QVERIFY(h.clock->advanceUntil([&] { return h.caption(1) && h.caption(1)->isFinal(); }, 10));
        h.stop(); // waits for the worker
        QCOMPARE(h.translator->mostRunning, 1);
        // Only the first and last calls are compared. Drafts and the final of a phrase read the
        // same text, so the same text may be translated more than once in between.
        QCOMPARE(h.translator->texts.front(), h.phrases[0]);
        QCOMPARE(h.translator->texts.back(), h.phrases[1]);
        QCOMPARE(h.translator->languages.front(), std::make_pair(std::string("de"), std::string("en")));
        for (std::size_t i = 0; i < 2; ++i) {
            QCOMPARE(h.caption(i)->translatedText(), QString::fromStdString("EN: " + h.phrases[i]));
            QVERIFY(!h.caption(i)->isTranslationUpdatePending());
        }
        QVERIFY(!h.vm->hasTranslationWorker());
        QVERIFY(h.savedTranscript().find("EN: " + h.phrases[1]) != std::string::npos);
        QCOMPARE(h.vm->statusMessage().contains(QStringLiteral("untranslated")), false);
    }

    // A draft, another and a final of one caption, queued while the worker is busy, wait as one job.
    void draftsAndAFinalOfOneCaptionLeaveOneJob()
    {
        // At 5 s per translation the worker stays busy with the spoken caption while the jobs
        // below are queued; the clock doesn't move in between.
        Harness h([](Harness& s) { s.translator->seconds = 5; });
        h.start();
        h.speakPhrase();
        QVERIFY(h.clock->advanceUntil([&] { return h.translator->running == 1; }, 5));
        // Made by the test and not part of the recording's captions. Only its place in the queue
        // matters here.
        const TranscriptionItemPtr other = captionOf(QStringLiteral("Ein Entwurf, der wächst und wächst"), false);
        h.vm->enqueueTranslation(other);
        other->setOriginalText(QStringLiteral("Ein Entwurf, der wächst und wächst und"));
        h.vm->enqueueTranslation(other);
        other->setOriginalText(QStringLiteral("Ein Entwurf, der wächst und wächst und endet."));
        other->setIsFinal(true);
        h.vm->enqueueTranslation(other);
        // A reference to the live queue, so the checks below must come before anything lets the
        // worker go on.
        const auto& jobs = h.vm->translationQueue().jobs;
        QCOMPARE(std::count_if(jobs.begin(), jobs.end(), [&](const Job& job) { return job.itemID == other->id(); }),
                 std::ptrdiff_t(1));
        const Job& last =
            *std::find_if(jobs.begin(), jobs.end(), [&](const Job& job) { return job.itemID == other->id(); });
        // The remaining job carries the state of the last call, both its final flag and its text,
        // not those of the first draft.
        QVERIFY(last.isFinal);
        QCOMPARE(last.text, other->originalText());
        h.stop();
    }

    // A job whose caption changed is dropped before and after its translation; the newest text wins,
    // and a worker that ran out is followed by a new one.
    void aCaptionChangedMeanwhileKeepsOnlyItsNewestText()
    {
        Harness h([](Harness& s) { s.translator->seconds = 4; });
        h.start();
        h.speakPhrase();
        QVERIFY(h.clock->advanceUntil([&] { return h.caption(0) && h.caption(0)->isFinal(); }, 5));
        // The first version is now being translated, so the edits below happen during its sleep.
        QCOMPARE(h.translator->running, 1);
        const TranscriptionItemPtr item = h.caption(0);
        item->setOriginalText(QStringLiteral("Die zweite Fassung dieses Satzes, bitte."));
        h.vm->enqueueTranslation(item);
        // Changed without queueing it again, so the waiting job still holds the second version and
        // no longer matches the caption.
        item->setOriginalText(QStringLiteral("Die dritte Fassung dieses Satzes, bitte."));
        QVERIFY(h.clock->advanceUntil([&] { return !h.vm->hasTranslationWorker(); }, 20));
        // The second version never reached the model: its job was dropped when its turn came. The
        // first had already started, and the next check shows that its result was discarded.
        QCOMPARE(h.translator->texts, std::vector<std::string>{h.phrases[0]});
        QCOMPARE(item->translatedText(), QString());

        h.vm->enqueueTranslation(item);
        // Queueing starts the new worker within the call itself; the clock has not moved.
        QVERIFY(h.vm->hasTranslationWorker());
        QVERIFY(h.clock->advanceUntil([&] { return !h.vm->hasTranslationWorker(); }, 20));
        QCOMPARE(item->translatedText(), QStringLiteral("EN: Die dritte Fassung dieses Satzes, bitte."));
        // Two calls in all: the spoken phrase and the third version.
        QCOMPARE(h.translator->texts.size(), std::size_t(2));
        h.stop();
    }

    void aFailingModelShowsTheErrorAndGoesOn()
    {
        Harness h([](Harness& s) {
            s.phrases = {"Dieser Satz bringt das Modell zum Absturz.", "Danke, mir geht es wirklich sehr gut."};
            // The key is read from `phrases` after the assignment above, so it matches the text
            // the first phrase will have.
            s.translator->failures[s.phrases[0]] = "the model ran out of memory";
        });
        h.start();
        h.speakPhrase();
        h.speakPhrase();
        h.stop();
        // Still shown although the second caption was translated afterwards: a success doesn't
        // clear the earlier error.
        QCOMPARE(h.vm->localModelError(),
                 std::optional(QStringLiteral("Translation unavailable: the model ran out of memory")));
        QCOMPARE(h.caption(0)->translatedText(), QString());
        // Without clearing the flag, a caption whose translation failed would look as if it were
        // still waiting.
        QVERIFY(!h.caption(0)->isTranslationUpdatePending());
        QCOMPARE(h.caption(1)->translatedText(), QString::fromStdString("EN: " + h.phrases[1]));
    }

    // A translation that outlasts the stop's bound: the caption is saved with its recognised text,
    // the status says so, and the late result, arriving in the next recording, is dropped.
    void aBacklogAtStopIsSavedUntranslatedAndItsLateResultDropped()
    {
        Harness h([](Harness& s) { s.translator->seconds = 60; });
        // The three limits add up to 50 s, less than the 60 s one translation takes, so the stop
        // can't outlast it.
        h.vm->setStopLimits({10, 30, 10});
        h.start();
        h.speakPhrase();
        QVERIFY(h.clock->advanceUntil([&] { return h.caption(0) && h.caption(0)->isFinal(); }, 5));
        const TranscriptionItemPtr first = h.caption(0);
        // Puts the caption into the waiting state explicitly, so the check after the stop shows
        // that the stop itself ends the wait.
        first->beginTranslationUpdate();
        first->setIsTranslationUpdatePending(true);
        h.stop();
        QVERIFY(h.vm->statusMessage().endsWith(
            QStringLiteral("(1 caption saved untranslated: translation did not finish)")));
        QVERIFY(h.vm->statusMessage().startsWith(QStringLiteral("Transcript saved to ")));
        QVERIFY(!first->isTranslationUpdatePending());
        const std::string saved = h.savedTranscript();
        QVERIFY(saved.find(h.phrases[0]) != std::string::npos);
        QVERIFY(saved.find("EN: ") == std::string::npos);
        QVERIFY(!h.vm->hasTranslationWorker());

        // The phrase count goes on from the first recording, so a new phrase would read the second
        // entry. Both hold the same text, which makes the index irrelevant.
        h.phrases = {"Guten Abend, wir fangen noch einmal an.", "Guten Abend, wir fangen noch einmal an."};
        h.translator->seconds = 0.5;
        h.start();
        // Takes the first recording's translation past its 60 s. It still produces a result, since
        // the fake ignores cancellation, and the checks below show that it changes neither the old
        // caption nor the new recording.
        h.clock->advance(60);
        QCOMPARE(first->translatedText(), QString());
        QVERIFY(h.vm->transcriptions().empty());
        h.stop();
    }

    // A flush that misses its bound cancels the route at once: its decode, returning while a
    // translation still holds the stop, adds nothing to the stopped recording.
    void aDecodeAfterAMissedFlushNeverReachesTheRecording()
    {
        Harness h([](Harness& s) { s.translator->seconds = 8; });
        // The final decode below takes 5 s and so exceeds the 2 s limit, while the 8 s translation
        // keeps the stop going long enough for that decode to return before it ends.
        h.vm->setStopLimits({10, 2, 20});
        h.start();
        h.speakPhrase();
        QVERIFY(h.clock->advanceUntil([&] { return h.caption(0) && h.caption(0)->isFinal(); }, 5));
        // Replaced only after the first caption is final, so just the next phrase gets the slow
        // decode. The flag is read before the first suspension, because `update` is a reference
        // that may not outlive it.
        h.recording->transcribe = [clock = h.clock](const Update& update) -> QCoro::Task<std::string> {
            if (!update.isFinal)
                co_return std::string("draft words");
            auto working = clock->sleep(5);
            co_await working;
            co_return std::string("late words");
        };
        h.recording->play(0.6, 0.2); // an open phrase whose final decode outlasts the flush bound
        // Less than the 0.6 s played and without closing silence, so the phrase is still open when
        // the stop begins.
        h.clock->advance(0.3);
        h.vm->stopRecording();
        QVERIFY(h.clock->advanceUntil([&] { return !h.vm->isStoppingRecording(); }, 40));
        for (const TranscriptionItemPtr& item : h.vm->transcriptions()) {
            // Draft words may stay; the check is only that the late decode didn't replace them.
            QVERIFY2(item->originalText() != QStringLiteral("late words"), "a late decode reached the recording");
            QVERIFY(item->isFinal());
        }
        QVERIFY(h.savedTranscript().find("late words") == std::string::npos);
        // Runs well past the end of the decode to catch a result that would arrive only after the
        // stop has finished.
        h.clock->advance(10);
        for (const TranscriptionItemPtr& item : h.vm->transcriptions())
            QVERIFY(item->originalText() != QStringLiteral("late words"));
    }

    // A phrase whose final decode comes back empty keeps the words of its last draft, turns final,
    // and is queued for its final translation.
    void anEmptyFinalDecodeKeepsTheDraftWords()
    {
        Harness h([](Harness& s) {
            // Takes the place of the harness's own transcription, which was set before this
            // callback runs. Drafts return words, the final returns none.
            s.recording->transcribe = [](const Update& update) -> QCoro::Task<std::string> {
                co_return update.isFinal ? std::string() : std::string("Guten Morgen");
            };
        });
        h.start();
        h.speakPhrase();
        QVERIFY(h.clock->advanceUntil([&] { return h.caption(0) && h.caption(0)->isFinal(); }, 5));
        QCOMPARE(h.caption(0)->originalText(), QStringLiteral("Guten Morgen"));
        // At 12 characters this text is too short to be queued as a draft, so the translation can
        // only come from the final.
        QVERIFY(h.clock->advanceUntil(
            [&] { return h.caption(0)->translatedText() == QStringLiteral("EN: Guten Morgen"); }, 5));
        QVERIFY(std::find(h.translator->texts.begin(), h.translator->texts.end(), "Guten Morgen") !=
                h.translator->texts.end());
        h.stop();
    }

    // A translation that has to fetch its model first shows that download like a preparation does;
    // reports after the translation ended are dropped.
    void aDownloadForATranslationShowsItsProgress()
    {
        // Declared before the harness, so it outlives the view model that passes it in. It is
        // filled while the harness is being constructed, which the check after it confirms.
        models::ModelPreparationServices::ProgressHandler handler;
        Harness h([&](Harness& s) {
            s.translator->seconds = 3;
            s.dependencies.observeTranslationDownloads = [&](models::ModelPreparationServices::ProgressHandler given) {
                handler = std::move(given);
            };
        });
        QVERIFY(handler);
        models::ModelDownload::ProgressUpdate update;
        update.model = models::ModelCache::Model::translation(LocalTranslationModel::compact4B);
        update.phase = models::ModelDownload::ProgressUpdate::Phase::downloading;
        update.fractionCompleted = 0.4;
        auto send = [&] {
            // Calls the handler from another thread, as a download may. Joining first means the
            // report has been handed over before the clock advances and lets the view model take
            // it in.
            std::thread([&] { handler(update); }).join();
            h.clock->advance(0.1);
        };
        h.start();
        h.speakPhrase();
        // The report must arrive while a translation runs; sent earlier it would not belong to
        // one.
        QVERIFY(h.clock->advanceUntil([&] { return h.translator->running == 1; }, 5));
        send();
        QCOMPARE(h.vm->localModelStatus(), QStringLiteral("Downloading TranslateGemma for translation…"));
        QCOMPARE(h.vm->localModelDownloadProgress(), std::optional(update));
        // Waits for the worker, so the translation has ended and the progress must be gone.
        h.stop();
        QVERIFY(!h.vm->localModelDownloadProgress());
        QCOMPARE(h.vm->localModelStatus(), QStringLiteral("Local models ready — audio stays on this computer."));
        // The same report again, now with no translation under way: it must not bring the progress
        // display back.
        send();
        QVERIFY(!h.vm->localModelDownloadProgress());
    }

    // The on-device method goes through the manager; when it gives nothing, the caption's pending
    // flag is cleared and its previous translation stays on show.
    void onDeviceMethodKeepsThePreviousTranslationWhenItGivesNothing()
    {
        Harness h([](Harness& s) { s.settings->setTranslationMethod(TranslationMethod::onDevice); });
        h.start();
        h.speakPhrase();
        QVERIFY(h.clock->advanceUntil([&] { return h.caption(0) && !h.caption(0)->translatedText().isEmpty(); }, 5));
        const TranscriptionItemPtr item = h.caption(0);
        QCOMPARE(item->translatedText(), QString::fromStdString("FR: " + h.phrases[0]));
        // The local model's fake was not called at all, so the method setting alone decides who
        // translates.
        QVERIFY(h.translator->texts.empty());

        // From here on the manager finds no direct translation and returns nothing.
        h.onDevice->direct = false;
        // Moves the current translation aside as the retained one. The caption then has no
        // translated text of its own but can still show the old one.
        item->beginTranslationUpdate();
        item->setOriginalText(QStringLiteral("Ein ganz anderer Satz, der nicht übersetzt wird."));
        h.vm->enqueueTranslation(item);
        QVERIFY(h.clock->advanceUntil([&] { return !h.vm->hasTranslationWorker(); }, 5));
        QCOMPARE(item->translatedText(), QString());
        QVERIFY(!item->isTranslationUpdatePending());
        QCOMPARE(item->retainedTranslationText(), std::optional(QString::fromStdString("FR: " + h.phrases[0])));
        h.stop();
    }
};

// Runs the tests with a core application, so an event loop is available but no display is needed.
QTEST_GUILESS_MAIN(AppViewModelTranslationTest)
#include "AppViewModelTranslationTest.moc"
