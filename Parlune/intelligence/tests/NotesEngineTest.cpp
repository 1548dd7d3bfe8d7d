/*
 * Exercises the notes engine against scripted models, from single requests up to whole transcripts
 * and model loading. The NotesEngineCore tests queue answers or install an answer function on the
 * fakes, run one operation, then read the recorded calls to see what was sent and how often. They
 * cover token budgets, splitting, digests, background compression and the tiers of the system
 * model. The load tests drive the asynchronous MeetingIntelligenceEngine instead: its loader
 * blocks on a separate thread while the test thread pumps Qt events, so each step must wait for
 * the one before it.
 */
#include "Parlune/intelligence/MeetingIntelligenceEngine.h"
#include "Parlune/intelligence/MeetingIntelligenceError.h"
#include "Parlune/intelligence/NotesEngineCore.h"
#include "Parlune/intelligence/NotesTexts.h"
#include "Parlune/intelligence/tests/NotesFakes.h"
#include "Parlune/testing/TaskWaiting.h"
#include "platform/system_language_model/FakeSystemLanguageModel.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

using namespace parlune::intelligence;
using parlune::CancellationToken;
using parlune::CancelledError;
using parlune::intelligence::testing::FakeLocalModel;
namespace slm = parlune::system_language_model;
namespace lm = parlune::language_model;
using Kind = MeetingIntelligenceErrorKind;
using Provider = MeetingIntelligenceProvider;

namespace {

// Turns the outcome of a call into a comparable value: the kind of a MeetingIntelligenceError, or
// nullopt when the call returns normally. Other exceptions, CancelledError among them where it is
// a separate type, pass through and fail the test.
template <typename F>
std::optional<Kind> failureOf(F&& f)
{
    try {
        f();
    } catch (const MeetingIntelligenceError& e) {
        return e.kind();
    }
    return std::nullopt;
}

// Keeps shared pointers to both fakes so that a test can script them and read their calls after
// handing them to the core. The system fake must stay declared before the core, because members
// are initialised in declaration order and the core is built from it.
struct Engine {
    std::shared_ptr<slm::FakeSystemLanguageModel> system = std::make_shared<slm::FakeSystemLanguageModel>();
    std::shared_ptr<FakeLocalModel> local = std::make_shared<FakeLocalModel>();
    NotesEngineCore core{system};
    Engine() { core.setLocalModel(local); }
};

// A request for `task` whose local prompt measures exactly `tokens`.
MeetingIntelligenceRequest requestOfSize(const NotesEngineCore& core, MeetingIntelligenceTask task, int tokens)
{
    MeetingIntelligenceRequest request{task, "", ""};
    // Measures the prompt with no material first, then fills the difference with 'a', which works
    // because the local fake charges one token for each such byte. The target must be at least the
    // empty size, since a negative difference would become a huge unsigned length.
    const int empty = core.promptTokenCount(request, Provider::localModel);
    request.sourceMaterial.assign(static_cast<std::size_t>(tokens - empty), 'a');
    return request;
}

// Adds no separator, so comparing the result with the input shows that splitting neither lost,
// repeated nor reordered a byte.
std::string join(const std::vector<std::string>& pieces)
{
    std::string out;
    for (const auto& p : pieces)
        out += p;
    return out;
}

} // namespace

TEST(NotesEngine, ARequestExactlyAtTheBudgetIsSentAndOneTokenMoreFails)
{
    for (auto task : {MeetingIntelligenceTask::transcriptNotes, MeetingIntelligenceTask::fileSummary}) {
        Engine e;
        // The prompt may use what remains of the 8192-token window after the task's response limit
        // and a further 256 tokens. Changing a response limit therefore moves this boundary as
        // well.
        const int budget = 8192 - responseLimit(task) - 256;
        const auto atBudget = requestOfSize(e.core, task, budget);
        EXPECT_EQ(e.core.generate(atBudget, Provider::localModel, {}), "None stated");
        ASSERT_EQ(e.local->calls.size(), 1u);
        EXPECT_EQ(e.local->calls[0].maxTokens, responseLimit(task));
        EXPECT_EQ(e.local->calls[0].temperature, 0.0f);

        const auto over = requestOfSize(e.core, task, budget + 1);
        EXPECT_EQ(failureOf([&] { e.core.generate(over, Provider::localModel, {}); }), Kind::inputTooLong);
        // The count stays at the one call made by the request at the budget, which shows that the
        // size is checked before the model runs.
        EXPECT_EQ(e.local->calls.size(), 1u) << "nothing is generated for a request over the budget";
    }
}

TEST(NotesEngine, TheLocalStreamDecidesTheOutcome)
{
    using R = std::optional<Kind>;
    // An expected value of nullopt means success. Text that arrived before a failure does not
    // rescue the answer: a tool call, a missing stop reason and reasoning tags all make it
    // invalid, while a stop at the token limit is reported as too long.
    const struct {
        const char* name;
        FakeLocalModel::Answer answer;
        R expected;
    } cases[] = {
        {"tool call after text",
         {{lm::ChunkEvent{"Notes"}, lm::ToolCallEvent{"{}"}, lm::ChunkEvent{" more"}}, lm::StopReason::endOfSequence},
         Kind::invalidOutput},
        {"token limit", {{lm::ChunkEvent{"Notes"}}, lm::StopReason::length}, Kind::outputTooLong},
        {"no completion record", {{lm::ChunkEvent{"Notes"}}, std::nullopt}, Kind::invalidOutput},
        {"reasoning", FakeLocalModel::text("<think>x</think>"), Kind::invalidOutput},
        {"finished", FakeLocalModel::text("Summary\nNone stated"), std::nullopt},
    };
    for (const auto& c : cases) {
        // A new engine for each case keeps its queued answer and its call at index 0, untouched by
        // the case before.
        Engine e;
        e.local->answers.push_back(c.answer);
        EXPECT_EQ(failureOf([&] {
                      e.core.generate({MeetingIntelligenceTask::transcriptNotes, "[T1 | 1:00:00]\nHi", ""},
                                      Provider::localModel, {});
                  }),
                  c.expected)
            << c.name;
        if (std::string_view(c.name) == "tool call after text") {
            EXPECT_TRUE(e.local->calls[0].stoppedEarly) << "generation stops at the tool call";
        }
    }
    // Even counting tokens needs the local model, so removing it makes the count fail instead of
    // returning an estimate.
    Engine unloaded;
    unloaded.core.setLocalModel(nullptr);
    EXPECT_EQ(failureOf([&] { unloaded.core.tokenCount("x", Provider::localModel); }), Kind::modelUnavailable);
}

TEST(NotesEngine, CancellingTheCallerStopsGenerationBeforeTheCallReturns)
{
    Engine e;
    CancellationToken caller;
    e.local->answers.push_back({{lm::ChunkEvent{"a"}, lm::ChunkEvent{"b"}, lm::ChunkEvent{"c"}, lm::ChunkEvent{"d"}},
                                lm::StopReason::endOfSequence});
    // The hook runs ahead of the event with the given index, so the cancellation lands after "a"
    // has been delivered and before "b". The partial text must be dropped in favour of
    // CancelledError.
    e.local->beforeEvent = [&](std::size_t i) {
        if (i == 1)
            caller.cancel();
    };
    EXPECT_THROW(e.core.generate({MeetingIntelligenceTask::fileSummary, "x", ""}, Provider::localModel, caller),
                 CancelledError);
    EXPECT_TRUE(e.local->calls[0].stoppedEarly);
}

TEST(NotesEngine, SplittingFindsTheLongestFittingPiecesAndPrefersLineEnds)
{
    Engine e;
    const auto task = MeetingIntelligenceTask::transcriptNotes;
    // Instructions and prompt framing cost tokens even without material. Adding this size to the
    // wanted 100 makes the budget below apply to the transcript alone.
    const int empty = e.core.promptTokenCount({task, "", ""}, Provider::localModel);

    // Turns of 40 bytes each; a budget of 100 bytes of material.
    std::string transcript;
    for (int i = 1; i <= 12; ++i)
        transcript += "[T" + std::to_string(i) + " | 10:00:" + (i < 10 ? "0" : "") + std::to_string(i) + "]\nline " +
                      std::string(15, 'x') + "\n\n";
    const auto pieces = e.core.splitToBudget(transcript, task, "", Provider::localModel, empty + 100, {});
    ASSERT_GT(pieces.size(), 3u);
    EXPECT_EQ(join(pieces), transcript);
    // The last piece is left out because it ends where the transcript ends, not at a chosen cut.
    // Writing the bound as i + 1 also avoids subtracting from an unsigned size.
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        EXPECT_LE(pieces[i].size(), 100u);
        EXPECT_TRUE(pieces[i].ends_with("\n")) << pieces[i];
    }

    // The continuation headers name the last turn header of the pieces before.
    const auto headed =
        addContinuationHeaders({"[T1 | 10:00:01]\na\n[T2 | 10:00:02]\nb", "more of b\n", "[T3 | 10:00:03]\nc", "tail"});
    // A piece that opens with its own turn header stays unchanged. The second piece starts inside
    // a turn and gets T2, the last header of the piece before it, not T1; the fourth gets T3 in
    // the same way.
    EXPECT_EQ(headed[0], "[T1 | 10:00:01]\na\n[T2 | 10:00:02]\nb");
    EXPECT_EQ(headed[1], "Continuation of source turn [T2 | 10:00:02]:\nmore of b\n");
    EXPECT_EQ(headed[2], "[T3 | 10:00:03]\nc");
    EXPECT_EQ(headed[3], "Continuation of source turn [T3 | 10:00:03]:\ntail");
}

TEST(NotesEngine, ALongLineIsCutAtTheLargestPieceAndNothingFittingFails)
{
    Engine e;
    const auto task = MeetingIntelligenceTask::fileSummary;
    const std::string line(30000, 'w');
    // The budget of a million tokens is far from binding, so the cut comes from the separate limit
    // on piece size: 30000 bytes give 24000 and then 6000.
    const auto pieces = e.core.splitToBudget(line, task, "", Provider::localModel, 1'000'000, {});
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].size(), 24000u);
    EXPECT_EQ(join(pieces), line);

    // Characters are grapheme clusters: a CR LF is one character and no line end.
    const std::string crlf = "ab\r\ncd";
    const int empty = e.core.promptTokenCount({task, "", ""}, Provider::localModel);
    // Only the rejoined text is compared, which leaves the place of the cut open but requires both
    // bytes of the line break to survive.
    EXPECT_EQ(join(e.core.splitToBudget(crlf, task, "", Provider::localModel, empty + 4, {})), crlf);

    // With a budget equal to the empty prompt, not one character fits, so splitting must fail
    // instead of producing empty pieces without end. Empty text needs no piece and therefore
    // succeeds under the same budget.
    EXPECT_EQ(failureOf([&] { e.core.splitToBudget("abc", task, "", Provider::localModel, empty, {}); }),
              Kind::inputTooLong);
    EXPECT_TRUE(e.core.splitToBudget("", task, "", Provider::localModel, empty, {}).empty());
}

TEST(NotesEngine, TheFixedWindowSystemModelCarriesAtMost1048TranscriptBytesAPart)
{
    Engine e;
    e.system->tierValue = slm::Tier::fixedWindow;
    const auto task = MeetingIntelligenceTask::transcriptNotes;
    // 4096 - 1536 - 256 - 128 gives 2176. This tier counts the bytes of the instructions and the
    // quoted prompt against that figure too, so rewording them can change the 1048 expected below.
    const int budget = e.core.contextWindowTokens(Provider::systemModel) - 1536 - 256 - 128;
    EXPECT_EQ(budget, 2176);
    const auto pieces = e.core.splitToBudget(std::string(3000, 'a'), task, "", Provider::systemModel, budget, {});
    EXPECT_EQ(pieces[0].size(), 1048u);
}

TEST(NotesEngine, TwoPartsGiveTheDigestLayoutAndAFailedDigestKeepsEveryPart)
{
    std::string transcript;
    for (int i = 1; i <= 400; ++i)
        transcript += "[T" + std::to_string(i) + " | 10:" + (i % 60 < 10 ? "0" : "") + std::to_string(i % 60) +
                      ":00]\nWe talked about item number " + std::to_string(i) + ".\n\n";
    // At one token per byte, a transcript above 8192 bytes cannot fit the window, so the notes
    // must be made in several parts.
    ASSERT_GT(transcript.size(), 8192u);
    for (const bool digestFails : {false, true}) {
        Engine e;
        // Tells the two kinds of call apart by the task text that opens the system prompt. The
        // failing digest cites T999, a turn absent from the 400 in the transcript, so the answer
        // arrives normally and is rejected for its citation.
        e.local->answer = [&](const std::string& system, const std::string& user) {
            if (system.starts_with(texts::notesDigestTask))
                return FakeLocalModel::text(digestFails ? "Digest [T999]" : "Digest [T1]");
            // Each part cites the first turn it holds.
            const auto from = user.find("[T") + 1;
            return FakeLocalModel::text("Part notes [" + user.substr(from, user.find(' ', from) - from) + "]");
        };
        std::vector<NotesProgress> progress;
        // Part k is reported when k - 1 calls have been made, and the digest when all parts are
        // done. The first report expects zero calls, so measuring and splitting must not generate
        // anything.
        const auto record = [&](const NotesProgress& where) {
            progress.push_back(where);
            // Each report comes before the model call it names.
            EXPECT_EQ(e.local->calls.size(), static_cast<std::size_t>(where.digest ? where.parts : where.part - 1));
        };
        const std::string notes = e.core.meetingNotes(transcript, "", Provider::localModel, {}, record);
        int parts = 0;
        for (const auto& call : e.local->calls)
            parts += call.system.starts_with(texts::transcriptNotesTask) ? 1 : 0;
        ASSERT_GE(parts, 2);
        std::vector<NotesProgress> expected;
        for (int k = 1; k <= parts; ++k)
            expected.push_back({k, parts, false});
        // The digest is reported even in the run where it fails, because the report precedes its
        // call. Both runs therefore expect the same sequence.
        expected.push_back({parts, parts, true});
        EXPECT_EQ(progress, expected);
        // The second part begins with the header naming the first part's last turn.
        const auto& second = e.local->calls[1].user;
        EXPECT_NE(second.find("Continuation of source turn [T"), std::string::npos);
        const std::string sections = "### Transcript part 1\n\nPart notes [T1 | 10:01:00]\n\n### Transcript part 2";
        // A rejected digest costs only the digest section: a notice takes its place and the part
        // notes follow as before. In both layouts the short [T1] is expanded with the time from
        // the transcript's header.
        if (digestFails) {
            EXPECT_TRUE(notes.starts_with("## Notes from every transcript part\n\n> A combined digest could not be "
                                          "completed. All part notes are retained below.\n\n" +
                                          sections))
                << notes;
        } else {
            EXPECT_TRUE(notes.starts_with("## Meeting digest\n\nDigest [T1 | 10:01:00]\n\n## Notes from every "
                                          "transcript part\n\n" +
                                          sections))
                << notes;
        }
    }

    // One part: the model's notes exactly.
    Engine e;
    // The outer blanks are trimmed and the citation gains its time, but a single part gets neither
    // a digest nor part headings.
    e.local->answers.push_back(FakeLocalModel::text("  Notes [T1]  "));
    EXPECT_EQ(e.core.meetingNotes("[T1 | 10:00:00]\nHi", "", Provider::localModel, {}), "Notes [T1 | 10:00:00]");
}

TEST(NotesEngine, ACancelledDigestCancelsTheNotes)
{
    Engine e;
    CancellationToken caller;
    // The 9000 bytes exceed the window and force a digest. An ordinary digest failure falls back
    // to the part notes, so cancellation has to be told apart from it and passed on to the caller.
    e.local->answer = [&](const std::string& system, const std::string&) {
        if (system.starts_with(texts::notesDigestTask))
            caller.cancel();
        return FakeLocalModel::text("Part");
    };
    EXPECT_THROW(e.core.meetingNotes(std::string(9000, 'a'), "", Provider::localModel, caller), CancelledError);
}

TEST(NotesEngine, BackgroundUpToAFifthOfTheWindowIsKeptAndLongerIsCompressed)
{
    // Integer division gives 1638. The fake charges one token per 'c', so 1638 bytes come back
    // untouched without a model call and 1639 cause one compression.
    const int limit = 8192 / 5;
    Engine e;
    const std::string atLimit(static_cast<std::size_t>(limit), 'c');
    EXPECT_EQ(e.core.fitBackgroundContext(atLimit, Provider::localModel, {}), atLimit);
    EXPECT_TRUE(e.local->calls.empty());
    EXPECT_EQ(e.core.fitBackgroundContext(" \n ", Provider::localModel, {}), "");

    e.local->answers.push_back(FakeLocalModel::text("short memory"));
    EXPECT_EQ(e.core.fitBackgroundContext(atLimit + "c", Provider::localModel, {}), "short memory");
    ASSERT_EQ(e.local->calls.size(), 1u);
    EXPECT_TRUE(e.local->calls[0].system.starts_with(texts::referenceMemoryTask));

    // A context that never shrinks enough fails after a sixth compression.
    Engine stubborn;
    // Each answer is 1639 tokens, one above the limit, so another round is always needed. Every
    // round fits into a single call, which makes the call count equal to the number of rounds.
    stubborn.local->answer = [&](const std::string&, const std::string&) {
        return FakeLocalModel::text(std::string(static_cast<std::size_t>(limit) + 1, 'd'));
    };
    EXPECT_EQ(failureOf([&] { stubborn.core.fitBackgroundContext(atLimit + "c", Provider::localModel, {}); }),
              Kind::inputTooLong);
    EXPECT_EQ(stubborn.local->calls.size(), 6u);
}

TEST(NotesEngine, AFileSummaryNamesTheFileAndItsCoverage)
{
    Engine e;
    e.local->answers.push_back(FakeLocalModel::text("It parses."));
    // The third field marks the content as an excerpt, and it selects the coverage sentence
    // checked below. Path and coverage travel as a JSON string, so the newline between them
    // appears as a backslash and an n.
    EXPECT_EQ(e.core.summarizeFile({"src/a.cpp", "int main() {}", true}, Provider::localModel, {}), "It parses.");
    EXPECT_NE(e.local->calls[0].user.find("\"background_context\":\"File path: src/a.cpp\\nCoverage: Partial file "
                                          "excerpt; do not claim to cover the entire file.\""),
              std::string::npos);
    EXPECT_EQ(failureOf([&] {
                  e.core.summarizeFile({"a.md", " \n", false}, Provider::localModel, {});
              }),
              Kind::emptyInput);
}

TEST(NotesEngine, TheSystemModelIsMeasuredAndCheckedByItsTier)
{
    const auto request = MeetingIntelligenceRequest{MeetingIntelligenceTask::notesDigest, "x", ""};
    const auto instructions = notesInstructions(request.task, true);
    {
        Engine e;
        e.system->tierValue = slm::Tier::fixedWindow;
        EXPECT_EQ(e.core.contextWindowTokens(Provider::systemModel), 4096);
        EXPECT_EQ(e.core.promptTokenCount(request, Provider::systemModel),
                  int(instructions.size() + quotedPrompt(request).size()));
        EXPECT_EQ(e.core.tokenCount("\u00e9", Provider::systemModel), 2);
        // This tier reports no token usage, and completeness is read from the closing marker in
        // the text, which is removed from the result. The next answer lacks the marker and fails
        // although its completion flag is true.
        e.system->responses.push_back({"Digest\n<!-- PARLUNE_COMPLETE -->", std::nullopt, true});
        EXPECT_EQ(e.core.generate(request, Provider::systemModel, {}), "Digest");
        EXPECT_EQ(e.system->calls[0].instructions, instructions);
        e.system->responses.push_back({"Digest", std::nullopt, true});
        EXPECT_EQ(failureOf([&] { e.core.generate(request, Provider::systemModel, {}); }), Kind::incompleteOutput);
    }
    {
        Engine e;
        e.system->tierValue = slm::Tier::tokenCounting;
        e.system->contextSizeValue = 6000;
        // The extra 1000 applies only when the flag for instructions is set. Finding it exactly
        // once in the total proves that instructions and prompt are counted separately, each with
        // the right flag.
        e.system->counter = [](std::string_view text, bool instructionsCount) {
            return int(text.size() / 4) + (instructionsCount ? 1000 : 0);
        };
        EXPECT_EQ(e.core.contextWindowTokens(Provider::systemModel), 6000);
        EXPECT_EQ(e.core.promptTokenCount(request, Provider::systemModel),
                  int(instructions.size() / 4) + 1000 + int(quotedPrompt(request).size() / 4));
    }
    {
        Engine e; // the newest tier reports usage and completion
        // Answers are used in this order. The first fails because its 1536 tokens reach the
        // response limit, even though it is marked complete; the second is short but unfinished;
        // the third passes without a marker, as the instructions for this tier are built without
        // asking for one.
        e.system->responses.push_back({"Digest", 1536, true});
        e.system->responses.push_back({"Digest", 10, false});
        e.system->responses.push_back({"Digest", 10, true});
        EXPECT_EQ(failureOf([&] { e.core.generate(request, Provider::systemModel, {}); }), Kind::outputTooLong);
        EXPECT_EQ(failureOf([&] { e.core.generate(request, Provider::systemModel, {}); }), Kind::incompleteOutput);
        EXPECT_EQ(e.core.generate(request, Provider::systemModel, {}), "Digest");
        EXPECT_EQ(e.system->calls[0].instructions, notesInstructions(request.task, false));
    }
    Engine none;
    none.system->tierValue = slm::Tier::none;
    // Without a system model the window still has a size to plan with; the absence shows only when
    // something is generated.
    EXPECT_EQ(none.core.contextWindowTokens(Provider::systemModel), 8192);
    EXPECT_EQ(failureOf([&] { none.core.generate(request, Provider::systemModel, {}); }), Kind::modelUnavailable);
}

TEST(NotesEngine, AvailabilityTextsFollowTheSystem)
{
    using A = slm::Availability;
    const std::pair<A, std::optional<std::string_view>> cases[] = {
        {A::available, std::nullopt},
        {A::deviceNotEligible, texts::systemModelDeviceNotEligible},
        {A::notEnabled, texts::systemModelNotEnabled},
        {A::modelNotReady, texts::systemModelNotReady},
        {A::notOnThisSystem, texts::systemModelNotOnThisSystem},
        {A::otherReason, texts::systemModelOtherReason},
    };
    for (const auto& [availability, text] : cases) {
        Engine e;
        e.system->availabilityValue = availability;
        EXPECT_EQ(e.core.systemUnavailableMessage(), text ? std::optional<std::string>(*text) : std::nullopt);
    }
    Engine old;
    old.system->tierValue = slm::Tier::none;
    EXPECT_EQ(old.core.systemUnavailableMessage(), std::string(texts::systemModelNeedsNewerSystem));

    // This system has no model: preparing it fails with the text that points to the local download.
    MeetingIntelligenceEngine engine;
    // A default-constructed engine asks the real platform and not a fake, so this expectation
    // holds on Linux only. The error from prepare must carry the same words as the message offered
    // beforehand.
    EXPECT_EQ(engine.systemModelUnavailableMessage(),
              "No system language model is available on Linux. Choose the local download instead.");
    const auto error = parlune::testing::errorOf<MeetingIntelligenceError>(engine.prepare(Provider::systemModel));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::unavailable);
    EXPECT_EQ(std::string(error->what()), *engine.systemModelUnavailableMessage());
}

namespace {

// A loader that blocks until released, counting its calls.
struct GatedLoader {
    // The flags are atomic because the loader runs on another thread while the test sets and reads
    // them.
    std::atomic<int> calls{0};
    std::atomic<bool> release{false};
    std::atomic<bool> fail{false};
    std::atomic<bool> sawCancellation{false};
    MeetingIntelligenceEngine::LocalModelLoader loader()
    {
        // The returned function captures this object, so a GatedLoader must outlive its engine.
        // The tests ensure that by declaring the gate first.
        return [this](const CancellationToken& token,
                      const MeetingIntelligenceEngine::DownloadProgress&) -> std::shared_ptr<LocalNotesModel> {
            ++calls;
            while (!release && !token.isCancelled())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Cancellation is looked at before the failure flag and wins even if the gate was
            // released at the same moment.
            if (token.isCancelled()) {
                sawCancellation = true;
                throw CancelledError();
            }
            if (fail)
                throw parlune::Error("download failed");
            return std::make_shared<FakeLocalModel>();
        };
    }
};

// Keeps processing Qt events so that coroutines waiting on this thread can resume; a plain sleep
// would stall them. After ten seconds it returns without reporting anything, so callers have to
// check the condition themselves.
void spinUntil(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Records the end of a task in three states: nullopt while it runs, a null exception pointer on
// success and a set one on failure. The tests drop the returned task and poll the outcome, which
// must therefore outlive the coroutine.
QCoro::Task<> settleInto(QCoro::Task<> task, std::optional<std::exception_ptr>& outcome)
{
    try {
        co_await task;
        outcome = std::exception_ptr{};
    } catch (...) {
        outcome = std::current_exception();
    }
}

} // namespace

TEST(NotesEngineLoad, ConcurrentPreparationsShareOneLoadAndALoadedModelNeedsNone)
{
    GatedLoader gated;
    MeetingIntelligenceEngine engine({std::make_shared<slm::FakeSystemLanguageModel>(), gated.loader(), {}});
    std::optional<std::exception_ptr> first, second;
    settleInto(engine.prepare(Provider::localModel), first);
    settleInto(engine.prepare(Provider::localModel), second);
    // Waiting for the loader to start guarantees that the load is in progress when the state is
    // checked, and that neither preparation could finish before the gate opens.
    spinUntil([&] { return gated.calls == 1; });
    EXPECT_TRUE(engine.isLocalModelLoading());
    gated.release = true;
    spinUntil([&] { return first && second; });
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(*first);
    EXPECT_FALSE(*second);
    EXPECT_EQ(gated.calls, 1);
    EXPECT_TRUE(engine.isLocalModelLoaded());
    // The model is already loaded, so this returns without a further loader call.
    parlune::testing::wait(engine.prepare(Provider::localModel));
    EXPECT_EQ(gated.calls, 1);
}

TEST(NotesEngineLoad, ACancelledWaiterLeavesTheLoadToTheOthersAndTheLastOneCancelsIt)
{
    GatedLoader gated;
    MeetingIntelligenceEngine engine({std::make_shared<slm::FakeSystemLanguageModel>(), gated.loader(), {}});
    CancellationToken impatient;
    std::optional<std::exception_ptr> cancelled, patient;
    settleInto(engine.prepare(Provider::localModel, impatient), cancelled);
    settleInto(engine.prepare(Provider::localModel), patient);
    spinUntil([&] { return gated.calls == 1; });
    impatient.cancel();
    spinUntil([&] { return cancelled.has_value(); });
    ASSERT_TRUE(cancelled && *cancelled);
    EXPECT_THROW(std::rethrow_exception(*cancelled), CancelledError);
    // One waiter has left but another remains, so the shared load must not see the cancellation.
    // Releasing the gate then completes it for the patient one.
    EXPECT_FALSE(gated.sawCancellation);
    gated.release = true;
    spinUntil([&] { return patient.has_value(); });
    EXPECT_FALSE(*patient);

    GatedLoader alone;
    MeetingIntelligenceEngine other({std::make_shared<slm::FakeSystemLanguageModel>(), alone.loader(), {}});
    CancellationToken only;
    std::optional<std::exception_ptr> outcome;
    settleInto(other.prepare(Provider::localModel, only), outcome);
    spinUntil([&] { return alone.calls == 1; });
    only.cancel();
    // The waiter may settle before the loader thread notices its token, so all three conditions
    // are awaited together before checking.
    spinUntil([&] { return outcome.has_value() && alone.sawCancellation && !other.isLocalModelLoading(); });
    EXPECT_TRUE(alone.sawCancellation);
    EXPECT_FALSE(other.isLocalModelLoaded());
}

TEST(NotesEngineLoad, AFailedLoadIsForgottenAndTheNextPreparationLoadsAgain)
{
    GatedLoader gated;
    gated.fail = true;
    // The gate is open from the start, so each load ends at once with the result chosen by the
    // fail flag. Two loader calls at the end show that the failure was not kept for the second
    // preparation.
    gated.release = true;
    MeetingIntelligenceEngine engine({std::make_shared<slm::FakeSystemLanguageModel>(), gated.loader(), {}});
    EXPECT_THROW(parlune::testing::wait(engine.prepare(Provider::localModel)), parlune::Error);
    gated.fail = false;
    parlune::testing::wait(engine.prepare(Provider::localModel));
    EXPECT_EQ(gated.calls, 2);
    EXPECT_TRUE(engine.isLocalModelLoaded());
}

TEST(NotesEngine, RepeatedSummarisingStopsBeforeALastRoundThatCouldNotFinish)
{
    // Only an "x" of the prompt costs a token ("background_context" holds one) and a piece holds two;
    // every answer carries one "x" in fewer bytes, so each round halves the number of pieces.
    auto summarize = [](int xs) {
        Engine e;
        // Leaves three tokens for the prompt: one goes to the "x" in "background_context" and two
        // remain for material. With 1024 the first round needs 512 calls, whose answers hold 512
        // "x" and lead to 256 calls, and so on down to one.
        e.system->contextSizeValue = 1536 + 256 + 3;
        e.system->counter = [](std::string_view text, bool instructions) {
            return instructions ? 0 : int(std::count(text.begin(), text.end(), 'x'));
        };
        int calls = 0;
        e.system->answer = [&](std::string_view, std::string_view) {
            ++calls;
            return slm::Response{"xyyyyy", 3, true};
        };
        std::string material;
        for (int i = 0; i < xs; ++i)
            material += "x" + std::string(10, 'y');
        std::optional<Kind> failure = failureOf([&] {
            e.core.summarizeInParts({material}, MeetingIntelligenceTask::notesDigest, "", Provider::systemModel, {});
        });
        return std::make_pair(failure, calls);
    };
    // 1024 "x": the tenth round holds one piece and finishes.
    EXPECT_EQ(summarize(1024), std::make_pair(std::optional<Kind>(), 512 + 256 + 128 + 64 + 32 + 16 + 8 + 4 + 2 + 1));
    // 2048 "x": the tenth round would hold two pieces, so it is not run.
    EXPECT_EQ(summarize(2048),
              std::make_pair(std::optional<Kind>(Kind::inputTooLong), 1024 + 512 + 256 + 128 + 64 + 32 + 16 + 8 + 4));
}
