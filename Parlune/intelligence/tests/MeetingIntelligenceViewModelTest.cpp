/*
 * Drives the view model for meeting notes through its public calls and checks its state, messages
 * and saved files. Most tests use a Harness, whose latches hold each generator call until the test
 * releases it with a text or a failure, which fixes the order of events. The download tests build
 * a second view model with a fake loader instead. Work proceeds while spinUntil or wait runs, so a
 * check made directly after a call sees only what that call did at once. Manual jobs need a loaded
 * library first; automatic ones load it themselves.
 */
#include "Parlune/intelligence/MeetingIntelligenceError.h"
#include "Parlune/intelligence/NotesTexts.h"
#include "Parlune/intelligence/tests/ViewModelSupport.h"
#include "Parlune/testing/ConsoleCapture.h"
#include "Parlune/testing/TaskWaiting.h"
#include "platform/model_hub/HubError.h"
#include "core/Hash.h"

#include <atomic>
#include <fstream>
#include <thread>

using namespace parlune::intelligence;
using namespace parlune::intelligence::testing;
using parlune::context::ContextIndexStatus;
using parlune::context::ContextMemory;

namespace {

// Blocks until the coroutine has finished. With the vocabulary switched on, this also loads the
// library, which one test relies on.
std::vector<std::string> waitVocabulary(MeetingIntelligenceViewModel& model)
{
    return parlune::testing::wait(model.vocabularyForNextRecording(""));
}

} // namespace

TEST(NotesViewModelPreferences, AreReadOnceAndWrittenOnEveryAssignment)
{
    // Nothing stored selects the local download (there is no system model on Linux); a stored value
    // other than "localModel" selects the system provider.
    const std::pair<std::optional<nlohmann::json>, MeetingIntelligenceProvider> providers[] = {
        {std::nullopt, MeetingIntelligenceProvider::localModel},
        {"localModel", MeetingIntelligenceProvider::localModel},
        {"appleIntelligence", MeetingIntelligenceProvider::systemModel},
        {"LocalModel", MeetingIntelligenceProvider::systemModel},
        {"", MeetingIntelligenceProvider::systemModel},
        {5, MeetingIntelligenceProvider::systemModel},
    };
    for (const auto& [stored, expected] : providers) {
        // A fresh harness for each row keeps a stored value from leaking into the next. Its own
        // model already exists at this point, so the values are set first and a second model is
        // built to read them.
        Harness h;
        if (stored)
            h.defaults->set("meetingIntelligenceProvider", *stored);
        // The text "yes" instead of a boolean must still read as switched on.
        h.defaults->set("meetingContextVocabularyEnabled", "yes");
        MeetingIntelligenceViewModel model(h.defaults, h.store);
        EXPECT_EQ(model.provider(), expected) << stored.value_or("nothing stored");
        EXPECT_TRUE(model.vocabularyEnabled());
    }
    Harness h;
    // Building a model and reading its settings writes nothing; the key appears only after the
    // assignment below.
    EXPECT_FALSE(h.defaults->contains("meetingContextVocabularyEnabled"));
    h.model->setVocabularyEnabled(true);
    EXPECT_EQ(h.defaults->boolValue("meetingContextVocabularyEnabled"), true);
    h.model->setProvider(MeetingIntelligenceProvider::localModel);
    EXPECT_EQ(h.defaults->stringValue("meetingIntelligenceProvider"), "localModel");
    h.model->setVocabulary("Parlune");
    EXPECT_EQ(h.defaults->stringValue("meetingContextVocabulary"), "Parlune");
}

TEST(NotesViewModelLibrary, LoadsRepairsAndReports)
{
    {
        Harness empty;
        empty.load();
        EXPECT_TRUE(empty.model->isLoaded());
        EXPECT_FALSE(empty.model->errorMessage());
    }
    {
        // A library saved in the middle of indexing, as after a sudden exit. No indexing is
        // running after a load, so the state has to become paused and the current path has to be
        // cleared.
        auto interrupted = memoryNamed("alpha", "Alpha summary");
        interrupted.indexState = parlune::context::ContextIndexState{};
        interrupted.indexState->status = ContextIndexStatus::indexing;
        interrupted.indexState->currentPath = "notes.md";
        auto failedA = memoryNamed("beta", "Beta");
        failedA.indexState = parlune::context::ContextIndexState{};
        failedA.indexState->status = ContextIndexStatus::failed;
        failedA.indexState->errorMessage = "Disk gone.";
        auto failedB = failedA;
        // The copy needs an id of its own to count as a separate folder. With two failed folders,
        // the message expected below names beta, the first of them, and not gamma.
        failedB.id = parlune::context::Uuid::random();
        failedB.name = "gamma";
        Harness h({interrupted, failedA, failedB});
        h.load();
        ASSERT_TRUE(h.model->isLoaded());
        EXPECT_EQ(h.model->memories()[0].indexState->status, ContextIndexStatus::paused);
        EXPECT_FALSE(h.model->memories()[0].indexState->currentPath);
        // Read from disk rather than from the model: the repaired state must have been saved too,
        // or the next start would find the folder indexing again.
        const auto stored = parlune::context::decodeLibrary(parlune::readFile(h.store->libraryPath()));
        EXPECT_EQ(stored.memories[0].indexState->status, ContextIndexStatus::paused);
        EXPECT_EQ(h.model->errorMessage(), "The last indexing attempt for beta needs attention. Saved summaries "
                                           "remain available; Resume retries unfinished files. Disk gone.");
    }
    {
        Harness newer;
        // A library with an unsupported version has to be in place before the load. The model then
        // stays unloaded and reports the file's path along with the reason.
        parlune::writeFileAtomically(newer.store->libraryPath(), R"({"version":3,"memories":[]})");
        bool chooserCalled = false;
        MeetingIntelligenceViewModel::Options options;
        // Only records that it was asked and returns no folder, so the test needs no dialog.
        options.chooseFolder = [&] {
            chooserCalled = true;
            return std::optional<std::string>();
        };
        MeetingIntelligenceViewModel model(newer.defaults, newer.store, options);
        parlune::testing::wait(model.loadContexts());
        EXPECT_FALSE(model.isLoaded());
        EXPECT_EQ(model.errorMessage(),
                  std::string("Could not read saved context: ") +
                      parlune::context::StoreError::unreadableLibrary(
                          parlune::context::StoreErrorKind::unsupportedVersion,
                          parlune::context::StoreError::unsupportedVersion().what(), newer.store->libraryPath())
                          .what());
        // Without a loaded library the call must return before the folder chooser opens, so the
        // user is not asked for a folder that cannot be added.
        model.addContextFolder();
        EXPECT_FALSE(chooserCalled);
    }
}

TEST(NotesViewModelLibrary, SwitchingAndForgettingSaveTheLibraryAndAFailedSaveChangesNothing)
{
    const auto alpha = memoryNamed("alpha", "Alpha");
    Harness h({alpha});
    h.load();
    // Kept to show that the fingerprint depends on which folders are enabled: it changes when
    // alpha is switched off and returns to this exact value when it is on again.
    const std::string enabledPrint = h.model->contextFingerprint();
    h.model->setMemoryEnabled(alpha.id, false);
    ASSERT_TRUE(spinUntil([&] { return h.idle(); }));
    EXPECT_FALSE(h.model->memories()[0].isEnabled);
    EXPECT_EQ(h.model->contextFingerprint(), parlune::sha256Hex(""));
    h.model->setMemoryEnabled(alpha.id, true);
    ASSERT_TRUE(spinUntil([&] { return h.idle(); }));
    EXPECT_EQ(h.model->contextFingerprint(), enabledPrint);

    h.statuses.clear();
    // An id that matches no folder still goes through an ordinary save and reports both of its
    // statuses, without an error.
    h.model->removeMemory(parlune::context::Uuid::random());
    ASSERT_TRUE(spinUntil([&] { return h.idle(); }));
    EXPECT_EQ(h.statuses, (std::vector<std::string>{"Saving context…", "Context saved"}));

    // The library file cannot be replaced: the switch stays where it was.
    std::filesystem::remove(h.store->libraryPath());
    // A directory with something in it now stands where the library file belongs. A file cannot
    // replace it, so the save fails in a predictable way.
    std::filesystem::create_directories(h.store->libraryPath() / "in-the-way");
    h.model->setMemoryEnabled(alpha.id, false);
    ASSERT_TRUE(spinUntil([&] { return h.idle(); }));
    // The model takes over the new value only once the save has succeeded. Otherwise the switch
    // would show a state that is not on disk and would be lost at the next start.
    EXPECT_TRUE(h.model->memories()[0].isEnabled);
    ASSERT_TRUE(h.model->errorMessage());
    EXPECT_TRUE(h.model->errorMessage()->starts_with("Could not save context: "));
    EXPECT_EQ(h.model->status(), "");
}

TEST(NotesViewModel, TheVocabularyIsEmptyWhenSwitchedOffAndOtherwiseStartsWithTheUsersPhrases)
{
    Harness h;
    h.model->setVocabularyEnabled(false);
    h.model->setVocabulary("Parlune, Qwen");
    // When switched off, the call returns at once although phrases are set, and the library stays
    // unloaded.
    EXPECT_TRUE(waitVocabulary(*h.model).empty());
    EXPECT_FALSE(h.model->isLoaded()) << "nothing is loaded for a vocabulary that is off";
    h.model->setVocabularyEnabled(true);
    const auto terms = waitVocabulary(*h.model);
    // At least two, not exactly two: terms from other sources may follow, but the user's
    // comma-separated phrases come first and in their own order.
    ASSERT_GE(terms.size(), 2u);
    EXPECT_EQ(terms[0], "Parlune");
    EXPECT_EQ(terms[1], "Qwen");
    EXPECT_TRUE(h.model->isLoaded());
}

TEST(NotesViewModel, CancellingWhileIdleChangesNothing)
{
    Harness h;
    h.load();
    // With no job running, cancelling must not show "Cancelling…", because no job would ever end
    // and replace that line.
    h.model->cancelOperation();
    EXPECT_EQ(h.model->status(), "");
    EXPECT_TRUE(h.statuses.empty());
}

TEST(NotesViewModel, PreparingTheSystemModelHereShowsItsAvailabilityText)
{
    Harness h;
    h.load();
    h.model->setProvider(MeetingIntelligenceProvider::systemModel);
    h.model->prepareProvider();
    ASSERT_TRUE(spinUntil([&] { return h.idle(); }));
    EXPECT_EQ(h.model->errorMessage(),
              "No system language model is available on Linux. Choose the local download instead.");
    EXPECT_EQ(h.model->status(), "");

    MeetingIntelligenceViewModel::Options options;
    // The loader returns immediately and reports no progress, so the status goes straight from the
    // opening line to ready.
    options.engine.loader = [](const parlune::CancellationToken&, const auto&) {
        return std::make_shared<FakeLocalModel>();
    };
    Harness local({}, false, options);
    local.load();
    local.model->setProvider(MeetingIntelligenceProvider::localModel);
    local.model->prepareProvider();
    // Checked before the event loop runs again, so prepareProvider itself has to set this line.
    EXPECT_EQ(local.model->status(), "Downloading or loading the local model…");
    ASSERT_TRUE(spinUntil([&] { return local.idle(); }));
    EXPECT_EQ(local.model->status(), "Qwen3.5 4B (local download) is ready");
    // The line spoke of that provider: choosing another clears it.
    local.model->setProvider(MeetingIntelligenceProvider::systemModel);
    EXPECT_EQ(local.model->status(), "");
}

TEST(NotesJobs, AutomaticRequestsQueueInOrderOnceEachAndTheBacklogCountsThem)
{
    Harness h;
    h.load();
    std::vector<std::string> completed;
    auto remember = [&](const MeetingNotes& n) { completed.push_back(n.markdown); };

    h.model->generateNotes(snapshotOf("manual"), false, remember);
    // Waits until the generator has really been called. From then on the manual job holds the slot
    // and the automatic requests below have to queue.
    ASSERT_TRUE(spinUntil([&] { return h.latches.calls.size() == 1; }));
    EXPECT_EQ(h.model->automaticNotesBacklog(), 0) << "a manual job is no automatic backlog";
    for (const char* words : {"first", "second", "third"})
        h.model->generateNotes(snapshotOf(words), true, remember);
    // The queue recognises a stop by its transcript, so a second request for "first" adds nothing
    // and the size stays 3.
    h.model->generateNotes(snapshotOf("first"), true, remember); // the same stop again
    EXPECT_EQ(h.model->automaticNotesQueue().size(), 3u);
    EXPECT_EQ(h.model->automaticNotesBacklog(), 3);

    h.latches.release(0, "manual notes");
    for (std::size_t i = 1; i <= 3; ++i) {
        ASSERT_TRUE(spinUntil([&] { return h.latches.calls.size() == i + 1; }));
        // The backlog includes the automatic job that is running. At i = 1, "first" runs and two
        // wait, giving 4 - 1 = 3; at i = 3 only the running "third" is left, giving 1.
        EXPECT_EQ(h.model->automaticNotesBacklog(), int(4 - i));
        // A manual request while an automatic job runs is ignored.
        h.model->generateNotes(snapshotOf("ignored"), false, remember);
        h.latches.release(i, "auto " + std::to_string(i));
    }
    ASSERT_TRUE(spinUntil([&] { return h.idle(); }));
    // Four calls in all, one manual and three automatic: neither the repeated stop nor the ignored
    // manual requests ever reached the generator.
    EXPECT_EQ(h.latches.calls.size(), 4u);
    EXPECT_EQ(h.latches.calls[1]->input, snapshotOf("first").text);
    EXPECT_EQ(h.latches.calls[2]->input, snapshotOf("second").text);
    EXPECT_EQ(h.latches.calls[3]->input, snapshotOf("third").text);
    EXPECT_EQ(completed, (std::vector<std::string>{"manual notes", "auto 1", "auto 2", "auto 3"}));
    // The manual notes are not among these; only automatic jobs add to the list.
    EXPECT_EQ(h.model->recentAutomaticNotes().size(), 3u);
    EXPECT_EQ(h.model->automaticNotesBacklog(), 0);
}

TEST(NotesJobs, TheCompletionRunsWhileTheSlotIsHeldAndAFailureNeverStopsTheQueue)
{
    Harness h;
    h.load();
    bool busyInCompletion = false, automaticInCompletion = false;
    // Samples the state from inside the completion. The job must still hold the slot there, so
    // that work done by the completion finishes before the next job starts.
    h.model->generateNotes(snapshotOf("one"), true, [&](const MeetingNotes&) {
        busyInCompletion = h.model->isBusy();
        automaticInCompletion = h.model->isPreparingAutomaticNotes();
    });
    h.model->generateNotes(snapshotOf("two"), true, [](const MeetingNotes&) { ADD_FAILURE() << "a failed job"; });
    h.model->generateNotes(snapshotOf("three"), true, [](const MeetingNotes&) {});
    ASSERT_TRUE(spinUntil([&] { return h.latches.calls.size() == 1; }));
    h.latches.release(0);
    ASSERT_TRUE(spinUntil([&] { return h.latches.calls.size() == 2; }));
    EXPECT_TRUE(busyInCompletion);
    EXPECT_TRUE(automaticInCompletion);
    EXPECT_EQ(h.model->status(), "Summarizing the conversation on device…");
    // A release without a text makes the generator fail. The second completion must then not run,
    // and the third job must start all the same.
    h.latches.release(1, std::nullopt);
    ASSERT_TRUE(spinUntil([&] { return h.latches.calls.size() == 3; }));
    // The message remains while the third job runs, because an automatic job does not clear the
    // error of the one before it.
    EXPECT_EQ(h.model->errorMessage(), "Could not summarize the conversation: generator failed");
    // Cancelling the running automatic job starts the next; the cancelled stop is not taken again.
    h.model->cancelOperation();
    EXPECT_EQ(h.model->status(), "Cancelling…");
    ASSERT_TRUE(spinUntil([&] { return h.idle(); }));
    // "Cancelled" is shown first and then gives way to an empty status, because the error of the
    // second job is still displayed. The checks below look for both steps in the recorded
    // statuses.
    EXPECT_EQ(h.model->status(), "");
    EXPECT_EQ(h.statuses.back(), "") << "the error message replaces the status";
    EXPECT_NE(std::find(h.statuses.begin(), h.statuses.end(), "Cancelled"), h.statuses.end());
    // The cancelled stop still counts as taken in this session, so asking again starts nothing and
    // the model is idle at once.
    h.model->generateNotes(snapshotOf("three"), true, [](const MeetingNotes&) {});
    EXPECT_TRUE(h.idle());
}

TEST(NotesJobs, ANewSessionCancelsOnlyAManualJobOfTheCurrentSession)
{
    Harness h;
    h.load();
    bool manualCompleted = false;
    h.model->generateNotes(snapshotOf("manual"), false, [&](const MeetingNotes&) { manualCompleted = true; });
    ASSERT_TRUE(spinUntil([&] { return h.latches.calls.size() == 1; }));
    // The generator is still waiting on its latch, so the job can only end through the
    // cancellation. Its completion must not run.
    h.model->startNewSession();
    ASSERT_TRUE(spinUntil([&] { return h.idle(); }));
    EXPECT_EQ(h.model->status(), "Cancelled");
    EXPECT_FALSE(manualCompleted);

    int automaticCompleted = 0;
    h.model->generateNotes(snapshotOf("auto"), true, [&](const MeetingNotes&) { ++automaticCompleted; });
    ASSERT_TRUE(spinUntil([&] { return h.latches.calls.size() == 2; }));
    // The same call leaves an automatic job alone: its recording has ended, but its notes are
    // still wanted. The token shows that no cancellation was even requested.
    h.model->startNewSession();
    EXPECT_FALSE(h.latches.calls[1]->token.isCancelled());
    // The whitespace around the text checks that notes are stored exactly as the generator
    // returned them. Blank text is refused, but other text is not trimmed.
    h.latches.release(1, "\n  Notes of an earlier session  \n");
    ASSERT_TRUE(spinUntil([&] { return h.idle(); }));
    EXPECT_EQ(automaticCompleted, 1);
    // The late notes go to the completion and to the recent list only. Showing them as the current
    // notes would attach them to the wrong conversation.
    EXPECT_FALSE(h.model->notes()) << "an earlier session's notes do not replace this session's";
    ASSERT_EQ(h.model->recentAutomaticNotes().size(), 1u);
    EXPECT_EQ(h.model->recentAutomaticNotes()[0].markdown, "\n  Notes of an earlier session  \n");
    // A new session's requests are new, even for the same transcript.
    h.model->generateNotes(snapshotOf("auto"), true, [](const MeetingNotes&) {});
    // Starting a session forgets which stops were taken, so a transcript that has already been
    // summarized is accepted again and the job begins immediately.
    EXPECT_TRUE(h.model->isBusy());
}

TEST(NotesJobs, BlankNotesFailAndNotesRecordTheirTranscriptAndContext)
{
    // Three folders test the choice of background: this one shares words such as "quarterly",
    // "budget" and "hiring" with the transcript, the second shares no topic with it, and the third
    // would match but is disabled.
    const auto matching = memoryNamed("budget", "The quarterly budget review covers hiring and travel spend.");
    const auto unrelated = memoryNamed("garden", "Tomatoes need sun and regular watering in summer.");
    const auto disabled = memoryNamed("old", "Budget quarterly review hiring travel.", false);
    Harness h({matching, unrelated, disabled});
    h.load();
    const auto snapshot = snapshotOf("We went through the quarterly budget review and the hiring plan.");
    h.model->generateNotes(snapshot, false, [](const MeetingNotes&) {});
    ASSERT_TRUE(spinUntil([&] { return h.latches.calls.size() == 1; }));
    // Text made only of whitespace counts as a failure, so it produces an error instead of empty
    // notes.
    h.latches.release(0, " \n\t ");
    ASSERT_TRUE(spinUntil([&] { return h.idle(); }));
    EXPECT_EQ(h.model->errorMessage(),
              "Could not summarize the conversation: The model did not return usable notes. Try generating again.");

    h.model->generateNotes(snapshot, false, [](const MeetingNotes&) {});
    ASSERT_TRUE(spinUntil([&] { return h.latches.calls.size() == 2; }));
    EXPECT_FALSE(h.model->errorMessage()) << "a manual job clears the error";
    // The summary of the matching folder has to reach the generator as context, separately from
    // the transcript in the input.
    EXPECT_NE(h.latches.calls[1]->context.find("quarterly budget"), std::string::npos);
    h.latches.release(1, "## Summary\nBudget.");
    ASSERT_TRUE(spinUntil([&] { return h.idle(); }));
    ASSERT_TRUE(h.model->notes());
    const MeetingNotes& notes = *h.model->notes();
    EXPECT_EQ(notes.transcriptFingerprint, snapshot.fingerprint);
    EXPECT_EQ(notes.segmentCount, 1);
    EXPECT_EQ(notes.provider, MeetingIntelligenceProvider::localModel);
    // The notes keep the context fingerprint they were made with, which notesAreCurrent later
    // compares with that of the model.
    EXPECT_EQ(notes.contextFingerprint, h.model->contextFingerprint());
    // Only the folder whose summary went into the background is cited.
    ASSERT_EQ(notes.references.size(), 1u);
    EXPECT_EQ(notes.references[0].name, "budget");
    EXPECT_EQ(h.model->status(), "Meeting notes are ready");

    EXPECT_TRUE(h.model->notesAreCurrent(snapshot.fingerprint));
    // This folder is not cited in the notes, yet switching it off makes them out of date, because
    // the context fingerprint covers all enabled folders. Switching it on again restores the
    // fingerprint and the notes are current once more, with no new run.
    h.model->setMemoryEnabled(unrelated.id, false);
    ASSERT_TRUE(spinUntil([&] { return h.idle(); }));
    EXPECT_FALSE(h.model->notesAreCurrent(snapshot.fingerprint));
    h.model->setMemoryEnabled(unrelated.id, true);
    ASSERT_TRUE(spinUntil([&] { return h.idle(); }));
    EXPECT_TRUE(h.model->notesAreCurrent(snapshot.fingerprint));
}

TEST(NotesJobs, AJobBeforeTheLibraryLoadsLoadsItFirstAndSavedConversationsKeepTheirOwnNotes)
{
    Harness h({memoryNamed("alpha", "Alpha")});
    // Both kinds of manual request are dropped, not queued, while the library is unloaded. The
    // call count of 1 further down confirms that neither runs later.
    h.model->generateNotes(snapshotOf("ignored"), false, [](const MeetingNotes&) {});
    h.model->generateSavedConversationNotes(snapshotOf("ignored"), [](const MeetingNotes&) {});
    EXPECT_FALSE(h.model->isBusy()) << "manual requests wait for the library";
    // An automatic request has no user who could repeat it, so it is accepted at once and loads
    // the library before it calls the generator.
    h.model->generateNotes(snapshotOf("auto"), true, [](const MeetingNotes&) {});
    ASSERT_TRUE(spinUntil([&] { return h.latches.calls.size() == 1; }));
    EXPECT_TRUE(h.model->isLoaded());
    h.latches.release(0);
    ASSERT_TRUE(spinUntil([&] { return h.idle(); }));

    const auto saved = snapshotOf("saved conversation");
    h.model->generateSavedConversationNotes(saved, [](const MeetingNotes&) {});
    EXPECT_EQ(h.model->status(), "Summarizing the saved conversation on device…");
    EXPECT_TRUE(h.model->isPreparingSavedNotes());
    // A job for a saved conversation does not belong to the current session, so a new session must
    // let it finish.
    h.model->startNewSession();
    ASSERT_TRUE(spinUntil([&] { return h.latches.calls.size() == 2; }));
    h.latches.release(1, "Saved notes");
    ASSERT_TRUE(spinUntil([&] { return h.idle(); }));
    // Saved notes are kept under the fingerprint of their transcript, so they can be found again
    // for that conversation. The current notes stay empty: the new session began without any, and
    // this job does not fill them.
    EXPECT_EQ(h.model->recentSavedNotes().at(saved.fingerprint).markdown, "Saved notes");
    EXPECT_FALSE(h.model->notes());
}

TEST(NotesJobs, TheRecentAutomaticNotesAreBounded)
{
    Harness h;
    // Every call is answered immediately with this text, so the 55 jobs need no release one by
    // one.
    h.latches.immediate = "Notes";
    h.load();
    for (int i = 0; i < 55; ++i)
        h.model->generateNotes(snapshotOf("stop " + std::to_string(i)), true, [](const MeetingNotes&) {});
    ASSERT_TRUE(spinUntil([&] { return h.idle() && h.model->automaticNotesQueue().empty(); }));
    ASSERT_EQ(h.model->recentAutomaticNotes().size(), 50u);
    // The oldest entries are dropped first. Of stops 0 to 54 the list keeps the last 50, so "stop
    // 5" is at the front and "stop 54" at the back.
    EXPECT_EQ(h.model->recentAutomaticNotes().back().transcriptFingerprint, snapshotOf("stop 54").fingerprint);
    EXPECT_EQ(h.model->recentAutomaticNotes().front().transcriptFingerprint, snapshotOf("stop 5").fingerprint);
}

// Automatic notes never start the local model's download: without the model on disk each queued job
// ends at once with the line, its completion never runs, and the queue drains. With the model on disk
// the job runs, and the status names the part it is on.
TEST(NotesJobs, AutomaticNotesWithoutTheDownloadedLocalModelEndAtOnceAndTheQueueGoesOn)
{
    Harness h;
    auto local = std::make_shared<FakeLocalModel>();
    local->answer = [](const std::string&, const std::string&) { return FakeLocalModel::text("Notes"); };
    bool downloaded = false;
    int loads = 0;
    MeetingIntelligenceViewModel::Options options;
    // Counts the loads so that the test can prove that no download began. It captures by
    // reference, so the counter and the flag below are declared before the model that uses them.
    options.engine.loader = [&](const parlune::CancellationToken&, const auto&) -> std::shared_ptr<LocalNotesModel> {
        ++loads;
        return local;
    };
    // Answers with the current value of the flag, so setting it later acts like a download that
    // has completed in the meantime.
    options.engine.localModelDownloaded = [&] { return downloaded; };
    MeetingIntelligenceViewModel model(h.defaults, h.store, std::move(options));
    ASSERT_EQ(model.provider(), MeetingIntelligenceProvider::localModel);
    std::vector<std::string> statuses;
    QObject::connect(&model, &MeetingIntelligenceViewModel::statusChanged, [&] { statuses.push_back(model.status()); });
    parlune::testing::wait(model.loadContexts());

    int completed = 0;
    const auto count = [&](const MeetingNotes&) { ++completed; };
    // The slot is free, so the refusal happens inside the call: there is no wait before the
    // checks, and the model never becomes busy.
    model.generateNotes(snapshotOf("alone"), true, count);
    EXPECT_FALSE(model.isBusy());
    EXPECT_EQ(model.errorMessage(), "Meeting notes were not generated: they need the local model (about 3.1 GB), "
                                    "which is not downloaded yet. Choose Prepare Model to download it.");
    EXPECT_EQ(model.status(), ""); // said once, in the banner

    // Two stops while the library is being saved: both wait, then both end without a download.
    model.saveContexts({});
    // The save must hold the slot here. Otherwise both requests would end at once and the path
    // through the queue would not be tested.
    ASSERT_TRUE(model.isBusy());
    model.generateNotes(snapshotOf("one"), true, count);
    model.generateNotes(snapshotOf("two"), true, count);
    EXPECT_EQ(model.automaticNotesBacklog(), 2);
    ASSERT_TRUE(spinUntil([&] { return !model.isBusy(); }));
    EXPECT_EQ(model.automaticNotesBacklog(), 0);
    EXPECT_EQ(model.errorMessage(), std::string(texts::automaticNotesNeedLocalModel));
    // Three requests have been refused by now, one directly and two from the queue, and none has
    // touched the loader or run its completion.
    EXPECT_EQ(loads, 0);
    EXPECT_EQ(completed, 0);
    EXPECT_FALSE(model.notes());

    downloaded = true;
    // Drops the statuses of the refused jobs, so the search below can find only those of the job
    // that runs.
    statuses.clear();
    model.generateNotes(snapshotOf("three"), true, count);
    ASSERT_TRUE(spinUntil([&] { return completed == 1 && !model.isBusy(); }));
    EXPECT_EQ(loads, 1);
    // A short transcript fits into one part, hence "part 1 of 1". The search covers the history
    // because the ready line has replaced this status by the time the wait ends.
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Summarizing the conversation on device: part 1 of 1…"),
              statuses.end());
    EXPECT_EQ(model.status(), std::string(texts::notesReady));
}

// A manual request downloads the model it needs.
TEST(NotesJobs, AManualRequestLoadsTheLocalModelThatIsNotDownloaded)
{
    Harness h;
    auto local = std::make_shared<FakeLocalModel>();
    local->answer = [](const std::string&, const std::string&) { return FakeLocalModel::text("Notes"); };
    int loads = 0;
    MeetingIntelligenceViewModel::Options options;
    options.engine.loader = [&](const parlune::CancellationToken&, const auto&) -> std::shared_ptr<LocalNotesModel> {
        ++loads;
        return local;
    };
    // The model is reported as missing throughout. The single load therefore comes from the
    // request being manual, in contrast to the automatic requests of the test before.
    options.engine.localModelDownloaded = [] { return false; };
    MeetingIntelligenceViewModel model(h.defaults, h.store, std::move(options));
    parlune::testing::wait(model.loadContexts());
    bool completed = false;
    model.generateNotes(snapshotOf("manual"), false, [&](const MeetingNotes&) { completed = true; });
    ASSERT_TRUE(spinUntil([&] { return !model.isBusy(); }));
    EXPECT_EQ(loads, 1);
    // If no notes arrive, the failure output carries the model's own error message, or nothing
    // when there is none.
    EXPECT_TRUE(completed) << model.errorMessage().value_or("");
}

// A failed download says what failed in words; the hub's repository and the transfer's reason go to
// the console alone.
TEST(NotesViewModel, AFailedDownloadIsSaidInWordsAndDetailedOnTheConsole)
{
    // Being static, this can be used inside the loader lambda without a capture.
    static const std::string kTransportError = "Couldn't resolve host name";
    struct Case {
        parlune::hub::HubErrorKind kind;
        std::string shown;
    };
    // The network case has a complete text of its own, while the missing repository combines a
    // general first sentence with a description of the error.
    const Case cases[] = {
        {parlune::hub::HubErrorKind::network, std::string(texts::modelHubUnreachable)},
        {parlune::hub::HubErrorKind::notFound,
         "The local model could not be downloaded. The model repository, revision or file was not found on the "
         "model hub."},
    };
    for (const Case& c : cases) {
        Harness h;
        MeetingIntelligenceViewModel::Options options;
        options.engine.localModelDownloaded = [] { return false; };
        options.engine.loader = [kind = c.kind](const parlune::CancellationToken&,
                                                const auto&) -> std::shared_ptr<LocalNotesModel> {
            // The message joins the repository and the transport reason. Both must turn up on the
            // console, and the exact comparison with the shown text proves that neither reaches
            // the user.
            throw parlune::hub::HubError(kind,
                                         std::string(LocalNotesModelDescription::repository) + ": " + kTransportError);
        };
        MeetingIntelligenceViewModel model(h.defaults, h.store, std::move(options));
        parlune::testing::wait(model.loadContexts());
        // Capturing starts after the library has loaded, so the single line expected below can
        // only come from the failed download.
        parlune::testing::ConsoleCapture console;
        model.prepareProvider();
        ASSERT_TRUE(spinUntil([&] { return !model.isBusy(); }));
        EXPECT_EQ(model.errorMessage(), c.shown);
        ASSERT_EQ(console.lines().size(), 1u);
        EXPECT_NE(console.lines()[0].find("[MeetingNotes] Local model download failed: "), std::string::npos);
        EXPECT_NE(console.lines()[0].find(std::string(LocalNotesModelDescription::repository) + ": " + kTransportError),
                  std::string::npos);
    }
}

// A download that reports its progress and waits at each step for the test: Prepare and a manual
// notes request both show the per cent in the status line and as the download fraction, then the
// load, then their outcome; a report after Cancel shows nothing.
TEST(NotesViewModel, PreparingTheLocalModelShowsTheDownloadsProgress)
{
    // Shared by the test and the loader, which waits on a thread of its own, hence the atomics.
    // Each holds it through a shared pointer, so it outlives whichever of them finishes first.
    struct Download {
        std::atomic<int> step{0};    // the test moves it on
        std::atomic<int> reached{0}; // the download has reported up to here
    };
    const auto makeModel = [](Harness& h, const std::shared_ptr<Download>& download) {
        auto local = std::make_shared<FakeLocalModel>();
        local->answer = [](const std::string&, const std::string&) { return FakeLocalModel::text("Notes"); };
        MeetingIntelligenceViewModel::Options options;
        options.engine.localModelDownloaded = [] { return false; };
        options.engine.loader =
            [download,
             local](const parlune::CancellationToken& token,
                    const MeetingIntelligenceEngine::DownloadProgress& progress) -> std::shared_ptr<LocalNotesModel> {
            // The values check that percentages are cut off, not rounded: 0.004 shows 0%, 0.426
            // shows 42% although 42.6 would round to 43, and 0.999 shows 99%. Only 1.0 ends the
            // download.
            const double fractions[] = {0.0, 0.004, 0.426, 0.999, 1.0};
            for (int i = 0; i < int(std::size(fractions)); ++i) {
                // Fraction i is held back until the test has moved step to i, so the first one is
                // reported without waiting. Cancellation also ends the wait, or the thread would
                // sleep forever.
                while (download->step < i && !token.isCancelled())
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                token.throwIfCancelled();
                progress(fractions[i]);
                // Set after the report, so reached = 3 means that fractions 0, 1 and 2 have been
                // passed on.
                download->reached = i + 1;
            }
            // The load after the download holds until the test has seen its status.
            while (download->step < int(std::size(fractions)) && !token.isCancelled())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            token.throwIfCancelled();
            return local;
        };
        auto model = std::make_unique<MeetingIntelligenceViewModel>(h.defaults, h.store, std::move(options));
        parlune::testing::wait(model->loadContexts());
        return model;
    };
    const auto stepTo = [](MeetingIntelligenceViewModel& model, Download& download, int step,
                           const std::string& status) {
        // Moving on by more than one step lets the fractions between pass as well: from 0 to 2,
        // both 0.004 and 0.426 are reported. The wait needs both conditions, because the status
        // can follow the report a little later, and an unchanged status alone would not prove that
        // the new report was made.
        download.step = step;
        return spinUntil([&] { return download.reached > step && model.status() == status; });
    };
    // Both entry points must show the same progress. The notes request passes an empty completion,
    // so the run also shows that a job can end without one.
    const std::pair<const char*, std::function<void(MeetingIntelligenceViewModel&)>> starts[] = {
        {"Prepare", [](MeetingIntelligenceViewModel& m) { m.prepareProvider(); }},
        {"Generate Notes", [](MeetingIntelligenceViewModel& m) { m.generateNotes(snapshotOf("manual"), false, {}); }},
    };
    for (const auto& [name, start] : starts) {
        SCOPED_TRACE(name);
        Harness h;
        auto download = std::make_shared<Download>();
        auto model = makeModel(h, download);
        start(*model);
        ASSERT_TRUE(stepTo(*model, *download, 0, "Downloading the local model… 0%"));
        EXPECT_EQ(model->downloadProgress(), 0.0);
        EXPECT_EQ(model->downloadProgressValue(), QVariant(0.0));
        ASSERT_TRUE(stepTo(*model, *download, 2, "Downloading the local model… 42%"));
        // The default of -1 turns a missing fraction into an ordinary test failure instead of
        // reading an empty optional.
        EXPECT_NEAR(model->downloadProgress().value_or(-1), 0.426, 0.001);
        // Nearly done is not done.
        ASSERT_TRUE(stepTo(*model, *download, 3, "Downloading the local model… 99%"));
        ASSERT_TRUE(stepTo(*model, *download, 4, "Loading the local model…"));
        // At 1.0 the download is over and only the load remains. It has no measurable progress, so
        // the fraction disappears while the job is still running.
        EXPECT_FALSE(model->downloadProgress());
        // Five equals the number of fractions, which releases the loader's last wait and lets it
        // return the model.
        download->step = 5;
        ASSERT_TRUE(spinUntil([&] { return !model->isBusy(); }));
        EXPECT_FALSE(model->errorMessage()) << *model->errorMessage();
        EXPECT_EQ(model->status(), name == std::string("Prepare") ? "Qwen3.5 4B (local download) is ready"
                                                                  : std::string(texts::notesReady));
        EXPECT_TRUE(model->downloadProgressValue().isNull());
    }

    Harness h;
    auto download = std::make_shared<Download>();
    auto model = makeModel(h, download);
    model->prepareProvider();
    ASSERT_TRUE(stepTo(*model, *download, 0, "Downloading the local model… 0%"));
    model->cancelOperation();
    // Recording starts after the cancel call, so "Cancelling…" is not in the list. Any progress
    // line that slipped through afterwards would be, and would fail the comparison below.
    std::vector<std::string> statuses;
    QObject::connect(model.get(), &MeetingIntelligenceViewModel::statusChanged,
                     [&] { statuses.push_back(model->status()); });
    download->step = 2; // the download may report once more before it sees the cancellation
    ASSERT_TRUE(spinUntil([&] { return !model->isBusy(); }));
    EXPECT_EQ(statuses, std::vector<std::string>{"Cancelled"});
    EXPECT_FALSE(model->downloadProgress());
}
