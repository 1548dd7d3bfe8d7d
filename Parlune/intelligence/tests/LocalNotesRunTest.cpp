// A real notes run: a tiny Qwen 3.5 folder in the layout of the 4-bit checkpoints, with a byte-level
// tokenizer and a ChatML template, loaded by the runtime and driven through the view model and the
// engine; the notes are written into a saved transcript and read back.

#include "Parlune/transcripts/SavedTranscriptDocument.h"
#include "Parlune/intelligence/NotesOutputCheck.h"
#include "Parlune/intelligence/tests/ViewModelSupport.h"
#include "Parlune/testing/TaskWaiting.h"
#include "core/Text.h"
#include "platform/language_model_runtime/Generation.h"
#include "platform/model_hub/testing/FakeHub.h"
#include "tools/make-test-lm/TestLanguageModels.h"

#include <fstream>

using namespace parlune::intelligence;
using namespace parlune::intelligence::testing;
namespace transcripts = parlune::transcripts;
namespace lm = parlune::language_model;
namespace fs = std::filesystem;

namespace {

// The greedy continuation of `prompt` up to the first token that repeats none before it once some
// text is visible; that token becomes an end of sequence, so the model stops there by itself.
std::pair<std::string, lm::TokenId> greedyUntilVisibleText(const fs::path& folder,
                                                           const std::vector<lm::TokenId>& prompt)
{
    const lm::ModelContext context = lm::loadModelContext({folder, {"<|im_end|>"}, std::nullopt});
    auto state = context.model->newState();
    // The whole prompt goes through once and fills the state. Each later step passes only the
    // newest token with that same state, so the state must not be shared with another run.
    auto logits = context.model->forward(prompt, *state);
    std::vector<lm::TokenId> output;
    for (;;) {
        const lm::TokenId next = lm::greedyToken(logits);
        // An end of sequence before a suitable stop was found leaves nothing to expect. The id -1
        // reports this, and the caller's ASSERT_GE turns it into a failure.
        if (context.isEndOfSequence(next))
            return {"", -1};
        // Decoded before the new token is appended, so the returned text ends just before the
        // token that will become the stop.
        const std::string text = context.tokenizer.decode(output, true);
        // A token that already occurred cannot be the stop. With output 5, 7, 9 and next 7, making
        // 7 an end of sequence would end the real run after 5, and the expected text would never
        // be produced.
        if (!parlune::text::isBlank(text) && std::find(output.begin(), output.end(), next) == output.end())
            return {text, next};
        // Bounds the search: it gives up once 49 tokens are collected without a suitable stop,
        // instead of looping forever on a model that repeats itself.
        if (output.size() > 48)
            return {"", -1};
        output.push_back(next);
        const lm::TokenId one[1] = {next};
        logits = context.model->forward(one, *state);
    }
}

// Replaces the end-of-sequence setting with the pair of 260 and the given id. The file is read and
// closed in one statement before it is opened for writing, which would empty it. Only models
// loaded afterwards see the change.
void addEndOfSequence(const fs::path& folder, lm::TokenId id)
{
    nlohmann::json config = nlohmann::json::parse(std::ifstream(folder / "config.json"));
    config["text_config"]["eos_token_id"] = {260, id};
    std::ofstream(folder / "config.json") << config.dump(1);
}

} // namespace

TEST(LocalNotesRun, NotesFromTheRealRuntimeAreWrittenIntoTheSavedTranscriptAndReadBack)
{
    parlune::testing::TemporaryFolder root("notes-run");
    const fs::path model = root.path() / "qwen";
    parlune::test_models::writeTinyQwen35(model);

    // One list feeds the snapshot, the segments of the written file and its start and end times,
    // so the file and the notes describe the same conversation. The second caption carries a
    // speaker label and the first has none, so both forms pass through.
    const std::vector<SnapshotCaption> captionList = {
        {"6F1C1A52-0C5B-4D7E-9A52-3C1D2E3F4A5B", transcripts::TimePoint(std::chrono::milliseconds(1797253327000)),
         "Let's start with the budget.", true, std::nullopt},
        {"0D2E9B6A-7C1F-4E8A-B3D2-9F8E7D6C5B4A", transcripts::TimePoint(std::chrono::milliseconds(1797253335000)),
         "Agreed, I'll send the figures by Friday.", true, std::string("Speaker 2")}};
    const MeetingTranscriptSnapshot snapshot = makeSnapshot(captionList);

    // What the engine will send: one part, no background.
    const MeetingIntelligenceRequest request{MeetingIntelligenceTask::transcriptNotes, snapshot.text, ""};
    // This copy of the model serves only to turn the request into tokens. It is loaded before the
    // configuration is changed; the engine loads its own copy later through the loader.
    const auto runtime = RuntimeNotesModel::load(model);
    const auto prompt = runtime->chatTokens(chatMessages(request));
    const lm::Tokenizer tokenizer = lm::Tokenizer::load(model);
    // With thinking switched off, the template must end in an already closed think block, so that
    // the model's first token belongs to the answer.
    lm::ChatTemplateOptions noThinking;
    noThinking.extraContext = {{"enable_thinking", false}};
    EXPECT_TRUE(tokenizer.renderChatTemplate(chatMessages(request), noThinking)
                    .ends_with("<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n"));
    const auto [expectedText, stop] = greedyUntilVisibleText(model, prompt);
    ASSERT_GE(stop, 0) << "this seed gives no visible text";
    // Has to come after the continuation is computed and before the engine loads the folder. The
    // engine's greedy run then meets this token right after expectedText and stops.
    addEndOfSequence(model, stop);
    // The notes hold what the output check returns, not the raw model text, so the expectation
    // goes through the same function.
    const std::string expected = validateNotesOutput(expectedText, true, request);

    // The real engine over the folder: no notes generator.
    MeetingIntelligenceViewModel::Options options;
    options.engine.loader = [model](const parlune::CancellationToken&, const auto&) {
        return RuntimeNotesModel::load(model);
    };
    // The request below is automatic, and automatic notes end at once when the model is not on
    // disk. This check is what lets the job reach the loader.
    options.engine.localModelDownloaded = [model] { return fs::exists(model / "config.json"); };
    auto defaults = std::make_shared<parlune::InMemoryPreferences>();
    auto store = std::make_shared<parlune::context::ContextMemoryStore>(root.path() / "ContextMemory");
    MeetingIntelligenceViewModel viewModel(defaults, store, options);
    viewModel.setProvider(MeetingIntelligenceProvider::localModel);
    parlune::testing::wait(viewModel.loadContexts());

    // The session's completion: the transcript file with the notes in it.
    const fs::path folder = root.path() / "Transcripts";
    fs::create_directories(folder);
    std::optional<fs::path> written;
    // The completion captures local variables by reference, which holds because the test waits for
    // the job to end before they go out of scope. If it never runs, written stays empty and the
    // later assertion fails.
    viewModel.generateNotes(snapshot, true, [&](const MeetingNotes& notes) {
        std::vector<transcripts::TranscriptSegment> segments;
        for (const auto& c : captionList)
            segments.push_back({c.timestamp, c.originalText, "", "", c.speakerLabel});
        const auto rendered = transcripts::TranscriptDocument::make(segments, captionList.front().timestamp,
                                                                    captionList.back().timestamp);
        const transcripts::TranscriptDocument document{snapshot, rendered.header, rendered.body};
        written = transcripts::writeTranscriptFile(
            document.document(transcriptNotes(notes)),
            transcripts::transcriptFileLocation(folder, captionList.front().timestamp), std::nullopt);
    });
    // The limit is generous because a model is really loaded and run here. The completion runs
    // before the view model stops being busy, so the file is written once this wait succeeds.
    ASSERT_TRUE(spinUntil([&] { return !viewModel.isBusy(); }, std::chrono::seconds(120)));
    // The message is dereferenced only when the assertion fails, which is exactly when it has a
    // value.
    ASSERT_FALSE(viewModel.errorMessage()) << *viewModel.errorMessage();
    ASSERT_TRUE(viewModel.notes());
    EXPECT_EQ(viewModel.notes()->markdown, expected);
    EXPECT_EQ(viewModel.notes()->provider, MeetingIntelligenceProvider::localModel);
    EXPECT_TRUE(viewModel.engine().isLocalModelLoaded());

    ASSERT_TRUE(written);
    const auto saved = transcripts::SavedTranscriptDocument::read(*written);
    ASSERT_TRUE(saved.notesMarkdown);
    // The section read back is compared with the trimmed export, since whitespace around the notes
    // is not kept. The next check looks for the model's text inside it, because the export may
    // hold more than that text.
    EXPECT_EQ(*saved.notesMarkdown, parlune::text::trimmed(exportMarkdown(*viewModel.notes())));
    EXPECT_NE(saved.notesMarkdown->find(parlune::text::trimmed(expected)), std::string::npos);
    EXPECT_EQ(saved.snapshot.segmentCount, 2);
}

TEST(LocalNotesRun, ThePinnedRevisionIsDownloadedOnceThroughTheHubWithItsProgressAndThenLoadedFromDisk)
{
    parlune::testing::TemporaryFolder root("notes-hub");
    const fs::path source = root.path() / "source";
    parlune::test_models::writeTinyQwen35(source);
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(source))
        files[entry.path().filename().string()] = parlune::readFile(entry.path());
    const parlune::hub::HubCache cache(root.path() / "hub");
    // The cache folder is still empty, so this sets the starting point for the same check after
    // the download.
    EXPECT_FALSE(isLocalNotesModelDownloaded(cache));
    {
        // The hub lives only in this block. Leaving it destroys the hub, so the load at the end of
        // the test cannot be served by it.
        parlune::hub::testing::FakeHub hub;
        hub.addRepository(std::string(LocalNotesModelDescription::repository),
                          std::string(LocalNotesModelDescription::revision), files, "");
        parlune::hub::HubClientConfiguration configuration;
        configuration.endpoint = hub.endpoint();
        const parlune::hub::HubClient client(cache, configuration);
        std::vector<double> fractions; // one reporting thread at a time
        const auto model = loadLocalNotesModel(client, {}, [&](double f) { fractions.push_back(f); });
        ASSERT_TRUE(model);
        ASSERT_FALSE(fractions.empty());
        // Sorted order allows equal neighbours, so a repeated fraction is fine but a step back is
        // not. The last value must be exactly 1.0, not merely close to it.
        EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
        EXPECT_GE(fractions.front(), 0.0);
        EXPECT_EQ(fractions.back(), 1.0);
        EXPECT_GT(model->tokenCount("hello there"), 0u);
        EXPECT_EQ(hub.listingCount(std::string(LocalNotesModelDescription::repository)), 1);
    }
    EXPECT_TRUE(fs::exists(localNotesModelFolder(cache) / "config.json"));
    EXPECT_TRUE(isLocalNotesModelDownloaded(cache));
    // The hub is gone: the copy on disk is enough.
    parlune::hub::HubClientConfiguration offline;
    // This configuration no longer points at the fake hub, so a successful load has to come from
    // the files in the cache.
    offline.endpoint = "http://127.0.0.1:9";
    EXPECT_TRUE(loadLocalNotesModel(parlune::hub::HubClient(cache, offline), {}));
}
