/*
 * Lets a test drive the notes view model step by step on one event loop. Harness builds the model
 * and gives it a generator from Latches; each generation is recorded as a LatchedCall and polls
 * until the test releases it or its token is cancelled. Because that polling runs on timers, a
 * test has to keep the event loop turning with spinUntil for anything to advance.
 */
#pragma once

// What the notes view-model tests share: a model over a real context store in a temporary folder and
// in-memory preferences, notes generators held at latches the test opens, and event-loop waits.

#include "Parlune/context/ContextLibrary.h"
#include "Parlune/intelligence/MeetingIntelligenceViewModel.h"
#include "Parlune/intelligence/tests/NotesFakes.h"
#include "Parlune/testing/TemporaryFolder.h"
#include "core/AtomicFile.h"
#include "platform/system_language_model/FakeSystemLanguageModel.h"

#include <QCoreApplication>
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace parlune::intelligence::testing {

// Returns false at the time limit instead of failing the test, so the caller must assert the
// result. A condition that already holds returns at once without processing any events.
inline bool spinUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // Timers and resumed coroutines run here; without it the condition could never change on
        // this thread.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// One call of a latched operation: it waits until the test releases it or its caller cancels it.
struct LatchedCall {
    std::string input;
    std::string context;
    CancellationToken token;
    bool released = false;
    std::optional<std::string> result; // none: fails with failure
    std::string failure = "generator failed";
};

// Takes the shared pointer by value so that the coroutine keeps the call alive across its pauses.
inline QCoro::Task<std::string> waitForRelease(std::shared_ptr<LatchedCall> call)
{
    while (!call->released && !call->token.isCancelled()) {
        auto pause = QCoro::sleepFor(std::chrono::milliseconds(1));
        co_await pause;
    }
    // Release wins over cancellation: a call that is both released and cancelled still delivers
    // its result, which lets a test produce an answer that arrives late.
    if (!call->released)
        throw CancelledError();
    if (!call->result)
        throw Error(call->failure);
    co_return *call->result;
}

struct Latches {
    std::vector<std::shared_ptr<LatchedCall>> calls;
    // Answers at once with this text instead of waiting, when set.
    std::optional<std::string> immediate;

    MeetingIntelligenceViewModel::NotesGenerator generator()
    {
        // Captures this, so the Latches object must stay in place for as long as the generator is
        // used. The lambda is no coroutine itself; the call is listed before waiting starts, and
        // the coroutine holds nothing but the call.
        return [this](std::string transcript, std::string contextText, MeetingIntelligenceProvider,
                      CancellationToken token) {
            auto call = std::make_shared<LatchedCall>();
            call->input = std::move(transcript);
            call->context = std::move(contextText);
            call->token = token;
            if (immediate) {
                // Released beforehand, so waitForRelease skips its loop and finishes without a
                // pause.
                call->released = true;
                call->result = immediate;
            }
            calls.push_back(call);
            return waitForRelease(call);
        };
    }
    // Passing nullopt makes the call fail with its failure text. at() throws if call i has not
    // been made yet, so wait for it to appear in calls first.
    void release(std::size_t i, std::optional<std::string> result = std::string("Notes"))
    {
        calls.at(i)->result = std::move(result);
        calls.at(i)->released = true;
    }
};

// Captions share the same words and lie one second apart. The id ends in i % 10 to keep its
// length, so from the eleventh turn on ids repeat.
inline MeetingTranscriptSnapshot snapshotOf(const std::string& words, int turns = 1)
{
    std::vector<SnapshotCaption> captions;
    for (int i = 0; i < turns; ++i)
        captions.push_back({"00000000-0000-0000-0000-00000000000" + std::to_string(i % 10),
                            transcripts::TimePoint(std::chrono::milliseconds(1797253327000 + i * 1000)), words, true,
                            std::nullopt});
    return makeSnapshot(captions, "UTC");
}

inline context::ContextMemory memoryNamed(const std::string& name, const std::string& summaryText, bool enabled = true)
{
    context::ContextMemory m;
    m.id = context::Uuid::random();
    m.name = name;
    m.folderPath = "/srv/" + name;
    m.updatedAt = 100;
    m.isEnabled = enabled;
    // The same source value goes into the source list and the file summary, so the two agree. For
    // the text "Plan" the combined summary is "notes.md", a newline and "Plan".
    context::ContextSource source{"notes.md", 10, 5.0, {}};
    m.sources = {source};
    m.fileSummaries = {{source, std::string(64, 'a'), summaryText, 100, false, {}}};
    m.summary = "notes.md\n" + summaryText;
    return m;
}

// Members are destroyed in reverse order, so the model goes before the latches its generator
// points into and before the folder that holds its store. The callbacks capture this, so a Harness
// must not be moved.
struct Harness {
    parlune::testing::TemporaryFolder folder{"notes-model"};
    std::shared_ptr<InMemoryPreferences> defaults = std::make_shared<InMemoryPreferences>();
    std::shared_ptr<context::ContextMemoryStore> store;
    Latches latches;
    std::unique_ptr<MeetingIntelligenceViewModel> model;
    std::vector<std::string> statuses;

    explicit Harness(std::vector<context::ContextMemory> library = {}, bool writeLibrary = true,
                     MeetingIntelligenceViewModel::Options options = {})
    {
        const auto directory = folder.path() / "ContextMemory";
        // The file is written before the store is created, so the store finds it on loading. With
        // writeLibrary false the given library is ignored and no file exists.
        if (writeLibrary && !library.empty())
            writeFileAtomically(directory / "contexts.json", context::encodeLibrary(library));
        store = std::make_shared<context::ContextMemoryStore>(directory);
        // Fills in just what the test left unset, so a test can bring its own generator or system
        // model.
        if (!options.notesGenerator)
            options.notesGenerator = latches.generator();
        if (!options.engine.systemModel)
            options.engine.systemModel = system_language_model::systemLanguageModel();
        model = std::make_unique<MeetingIntelligenceViewModel>(defaults, store, std::move(options));
        QObject::connect(model.get(), &MeetingIntelligenceViewModel::statusChanged,
                         [this] { statuses.push_back(model->status()); });
    }

    void load()
    {
        bool done = false;
        // The model and flag are parameters and not captures, because a coroutine copies its
        // parameters into its own frame while captures stay in the lambda object.
        auto run = [](MeetingIntelligenceViewModel* m, bool* flag) -> QCoro::Task<> {
            co_await m->loadContexts();
            *flag = true;
        };
        run(model.get(), &done);
        // A failed assertion leaves this function but not the calling test, which goes on with
        // contexts that may not be loaded.
        ASSERT_TRUE(spinUntil([&] { return done; }));
    }
    bool idle() const { return !model->isBusy(); }
};

} // namespace parlune::intelligence::testing
