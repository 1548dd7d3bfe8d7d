/*
 * Drives the view model's folder indexing over real files in a temporary folder and checks both
 * what it shows and what reaches the library on disk. IndexingHarness scripts the summarizer by
 * path and by call number, and run() waits on the event loop until the model is idle. Passing a
 * memory to run() plays Resume; passing none plays choosing the folder anew. Call numbers come
 * from the size of summarized, so clearing that list between runs also restarts the numbering of
 * the hooks.
 */
#include "Parlune/context/FileReading.h"
#include "Parlune/intelligence/NotesTexts.h"
#include "Parlune/intelligence/tests/ViewModelSupport.h"
#include "core/AtomicFile.h"

#include <fstream>
#include <map>

using namespace parlune::intelligence;
using namespace parlune::intelligence::testing;
using parlune::context::ContextIndexStatus;
using parlune::context::ContextMemory;
namespace fs = std::filesystem;

namespace {

// Takes the text by value so that it lives in the coroutine's frame, whatever becomes of the
// temporary passed in.
QCoro::Task<std::string> answerNow(std::string summary)
{
    co_return summary;
}

QCoro::Task<std::string> failNow(std::string message)
{
    throw parlune::Error(message);
    // Not reached, but it makes this function a coroutine. Without it the exception would leave
    // the call itself instead of being kept in the task until it is awaited.
    co_return std::string();
}

// Folder indexing over a real store and a real folder, with a file summarizer the test scripts.
struct IndexingHarness {
    // Declared before h, so it is destroyed after it: the model and store are gone before the
    // folder is.
    parlune::testing::TemporaryFolder documents{"notes-folder"};
    std::map<int, std::function<void()>> beforeCall; // by 1-based call number
    std::map<std::string, std::string> failures;     // relative path → error text
    std::map<std::string, std::string> answers;      // relative path → summary, else "Summary of <path>"
    std::vector<std::string> summarized;
    std::unique_ptr<Harness> h;
    // Counts changes of the library's bytes, so two saves with identical content would count once.
    int saves = 0;
    std::string lastFile;

    // Without a summarizer the engine does the work itself. adjust runs after the scripted options
    // are set and can override them. The lambdas keep this, so a harness has to stay where it was
    // constructed.
    explicit IndexingHarness(int files, MeetingIntelligenceViewModel::IndexRunLimits limits = {},
                             bool withSummarizer = true,
                             const std::function<void(MeetingIntelligenceViewModel::Options&)>& adjust = {})
    {
        for (int k = 1; k <= files; ++k)
            writeDocument(k, "Document " + std::to_string(k) + " explains part " + std::to_string(k) + ".\n");
        MeetingIntelligenceViewModel::Options options;
        options.runLimits = limits;
        if (withSummarizer)
            options.fileSummarizer = [this](parlune::context::ContextExcerpt excerpt, MeetingIntelligenceProvider,
                                            parlune::CancellationToken) {
                // Recorded before the hook is looked up, so the size is already the number of the
                // current call. A hook at 5 therefore runs with four files finished and the fifth
                // still unanswered.
                summarized.push_back(excerpt.relativePath);
                if (auto hook = beforeCall.find(int(summarized.size())); hook != beforeCall.end())
                    hook->second();
                if (auto f = failures.find(excerpt.relativePath); f != failures.end())
                    return failNow(f->second);
                auto a = answers.find(excerpt.relativePath);
                return answerNow(a != answers.end() ? a->second : "Summary of " + excerpt.relativePath);
            };
        if (adjust)
            adjust(options);
        h = std::make_unique<Harness>(std::vector<ContextMemory>{}, false, std::move(options));
        QObject::connect(h->model.get(), &MeetingIntelligenceViewModel::memoriesChanged, [this] {
            std::error_code ec;
            // The error_code overload returns false for a missing file instead of throwing. A
            // directory in its place is ignored too, which the failing-save test relies on.
            if (!fs::is_regular_file(h->store->libraryPath(), ec))
                return;
            const std::string now = parlune::readFile(h->store->libraryPath());
            if (now != lastFile)
                ++saves;
            lastFile = now;
        });
        h->load();
    }

    // The temporary stream closes at the end of the statement, so the text is on disk before a run
    // reads it. An existing document is overwritten.
    void writeDocument(int k, const std::string& text) { std::ofstream(documents.path() / name(k)) << text; }
    // The padding makes name order equal number order up to 99: doc02 comes before doc10. The
    // tests rely on this when they expect doc05 to be the fifth call.
    static std::string name(int k) { return std::string("doc") + (k < 10 ? "0" : "") + std::to_string(k) + ".md"; }

    MeetingIntelligenceViewModel& model() { return *h->model; }
    // The memory is taken by value, so passing memory() hands over a copy that stays valid while
    // the model changes its own list. A failed ASSERT leaves only this function; the calling test
    // goes on.
    void run(std::optional<ContextMemory> existing = std::nullopt)
    {
        model().indexFolder(documents.path().string(), std::move(existing));
        ASSERT_TRUE(spinUntil([&] { return !model().isBusy(); }));
        EXPECT_FALSE(model().isIndexing());
    }
    const ContextMemory& memory() { return model().memories().at(0); }
    // Decodes the file again, so a check on it proves what was saved and not merely what the model
    // holds.
    ContextMemory stored()
    {
        return parlune::context::decodeLibrary(parlune::readFile(h->store->libraryPath())).memories.at(0);
    }
    bool sawStatus(const std::string& s) const
    {
        return std::find(h->statuses.begin(), h->statuses.end(), s) != h->statuses.end();
    }
};

} // namespace

TEST(FolderIndexing, ARunSavesAfterTheMergeEveryEighthFileAndAtTheEnd)
{
    // Seven files give the save after the merge and the one at the end, 2 in all. Sixteen add one
    // after the eighth and one after the sixteenth file, which makes 4, so the last periodic save
    // does not stand in for the final one.
    const std::pair<int, int> cases[] = {{7, 2}, {16, 4}};
    for (const auto& [files, saves] : cases) {
        IndexingHarness x(files);
        x.run();
        EXPECT_EQ(x.saves, saves) << files << " files";
        ASSERT_EQ(x.model().memories().size(), 1u);
        const auto stored = x.stored();
        EXPECT_EQ(stored.indexState->status, ContextIndexStatus::completed);
        EXPECT_EQ(stored.indexState->completedFiles, files);
        EXPECT_EQ(stored.fileSummaries.size(), std::size_t(files));
        EXPECT_EQ(stored.report.includedFiles, files);
        // The overview is built from the first three files only, however many were summarised.
        EXPECT_EQ(stored.summary, "doc01.md\nSummary of doc01.md\n\ndoc02.md\nSummary of doc02.md\n\n"
                                  "doc03.md\nSummary of doc03.md");
        EXPECT_EQ(x.model().status(), std::to_string(files) + " file summaries saved; 0 unchanged files reused.");
    }
}

TEST(FolderIndexing, APauseKeepsTheFinishedFilesAndResumeReusesThem)
{
    IndexingHarness x(10);
    // Cancels from inside the fifth call. The summarizer still returns its answer, but that file
    // does not count as completed, hence 4 below.
    x.beforeCall[5] = [&] { x.model().cancelOperation(); };
    x.run();
    EXPECT_EQ(x.model().status(), "Indexing paused. Completed summaries are saved; Resume continues unfinished files.");
    const auto paused = x.stored();
    EXPECT_EQ(paused.indexState->status, ContextIndexStatus::paused);
    EXPECT_FALSE(paused.indexState->currentPath);
    EXPECT_EQ(paused.indexState->completedFiles, 4);
    EXPECT_EQ(paused.fileSummaries.size(), 4u);

    x.summarized.clear();
    // Needed because the numbering starts again: the old hook would cancel the resumed run at its
    // fifth call.
    x.beforeCall.clear();
    x.run(x.memory());
    EXPECT_EQ(x.summarized.size(), 6u) << "the four finished files are reused";
    EXPECT_EQ(x.summarized.front(), "doc05.md");
    EXPECT_EQ(x.model().status(), "10 file summaries saved; 4 unchanged files reused.");
    EXPECT_EQ(x.stored().id, paused.id);
    EXPECT_EQ(x.model().memories().size(), 1u);
}

TEST(FolderIndexing, FailedFilesAreCountedAndTheFirstErrorIsShown)
{
    IndexingHarness x(10);
    x.failures = {{"doc02.md", "first problem"}, {"doc05.md", "second problem"}};
    // An answer of nothing but white space counts as a failure. With the two thrown errors that
    // makes 3 failed and 7 saved of 10 files.
    x.answers = {{"doc07.md", " \n "}};
    x.run();
    const auto stored = x.stored();
    EXPECT_EQ(stored.indexState->status, ContextIndexStatus::failed);
    EXPECT_EQ(stored.indexState->failedFiles, 3);
    EXPECT_EQ(stored.indexState->errorMessage, "first problem");
    EXPECT_EQ(x.model().errorMessage(), "3 files could not be summarized. Saved summaries remain available; Resume "
                                        "retries unfinished files. first problem");
    // Looked up in the recorded history, because the error clears this line afterwards.
    EXPECT_TRUE(x.sawStatus("7 file summaries saved; 0 unchanged files reused."));
    EXPECT_EQ(x.model().status(), "") << "the error replaces the status line";

    // Resume retries only the failed files, reusing the seven.
    x.failures.clear();
    x.answers.clear();
    x.summarized.clear();
    x.run(x.memory());
    EXPECT_EQ(x.summarized, (std::vector<std::string>{"doc02.md", "doc05.md", "doc07.md"}));
    EXPECT_EQ(x.stored().indexState->status, ContextIndexStatus::completed);
}

TEST(FolderIndexing, AChangedFileIsSummarisedAgainAndAnUnchangedOneKeepsItsSummary)
{
    IndexingHarness x(3);
    x.run();
    const auto first = x.stored();
    x.writeDocument(2, "Document 2 now says something else entirely.\n");
    // Touched without a change of content.
    fs::last_write_time(x.documents.path() / "doc03.md", fs::file_time_type::clock::now() + std::chrono::hours(1));
    x.summarized.clear();
    x.answers = {{"doc02.md", "New summary"}};
    x.run(x.memory());
    EXPECT_EQ(x.summarized, (std::vector<std::string>{"doc02.md"}));
    const auto second = x.stored();
    EXPECT_EQ(second.fileSummaries[1].summary, "New summary");
    EXPECT_EQ(second.fileSummaries[2].summary, first.fileSummaries[2].summary);
    EXPECT_EQ(second.fileSummaries[2].updatedAt, first.fileSummaries[2].updatedAt);
    // The touched file gets a new source record but keeps its summary and time of update: content,
    // not the modification time, decides whether a file is summarised again.
    EXPECT_NE(second.fileSummaries[2].source, first.fileSummaries[2].source);
    EXPECT_EQ(second.indexState->reusedFiles, 2);
}

TEST(FolderIndexing, AFolderWithoutDocumentsSavesNothing)
{
    IndexingHarness x(0);
    x.run();
    ASSERT_TRUE(x.model().errorMessage());
    // Only the start is compared, which leaves the rest of the report free to change.
    EXPECT_TRUE(x.model().errorMessage()->starts_with("No supported readable documents were found. 0 files indexed"));
    EXPECT_TRUE(x.model().memories().empty());
    EXPECT_FALSE(fs::exists(x.h->store->libraryPath()));
}

TEST(FolderIndexing, ARunStopsAtItsBoundAndResumeGoesOn)
{
    // Two files per run. The other bound, 1 << 20 or 1,048,576, is far above these five short
    // texts, so the file count is what stops the run.
    IndexingHarness x(5, {2, 1 << 20});
    x.run();
    EXPECT_EQ(x.summarized.size(), 2u);
    EXPECT_EQ(x.model().status(), std::string(texts::indexingRunLimitReached));
    EXPECT_EQ(x.stored().indexState->status, ContextIndexStatus::paused);
    // The runs summarise 2, 2 and 1 files. Reused files do not use up the bound; otherwise the
    // second run would spend it on doc01 and doc02 and get no further.
    x.run(x.memory());
    x.run(x.memory());
    EXPECT_EQ(x.summarized.size(), 5u);
    EXPECT_EQ(x.stored().indexState->status, ContextIndexStatus::completed);
}

TEST(FolderIndexing, APauseWhoseSaveFailsSaysSo)
{
    IndexingHarness x(4);
    x.beforeCall[2] = [&] {
        // The save after the merge has already created the file, and it has to go before a
        // directory can take its name. The inner folder keeps that directory from being empty, so
        // a file cannot simply be renamed over it.
        fs::remove(x.h->store->libraryPath());
        fs::create_directories(x.h->store->libraryPath() / "in-the-way");
        x.model().cancelOperation();
    };
    x.run();
    ASSERT_TRUE(x.model().errorMessage());
    EXPECT_TRUE(x.model().errorMessage()->starts_with("Could not save the latest indexing progress: "))
        << *x.model().errorMessage();
}

TEST(FolderIndexing, IndexingAgainTheSameFolderContinuesItsMemory)
{
    IndexingHarness x(2);
    x.run();
    const auto id = x.memory().id;
    x.summarized.clear();
    // No memory is passed, so the model has to find the existing one by its folder. The empty list
    // and the equal id show that it did.
    x.run(); // chosen again as a new folder
    EXPECT_TRUE(x.summarized.empty());
    ASSERT_EQ(x.model().memories().size(), 1u);
    EXPECT_EQ(x.memory().id, id);

    // Busy or unloaded models do not start a run.
    IndexingHarness idle(1);
    // Notes generation occupies the model, and the indexing request that follows is dropped, not
    // queued.
    idle.model().generateNotes(snapshotOf("hold the slot"), true, [](const MeetingNotes&) {});
    ASSERT_TRUE(idle.model().isBusy());
    idle.model().indexFolder(idle.documents.path().string(), std::nullopt);
    EXPECT_FALSE(idle.model().isIndexing());
}

TEST(FolderIndexing, AProviderThatCannotBePreparedEndsTheRunAndSavesItAsFailed)
{
    // No summarizer: the engine summarises, and this system's model is unavailable.
    IndexingHarness x(3, {}, false);
    x.model().setProvider(MeetingIntelligenceProvider::systemModel);
    x.run();
    const std::string reason = "No system language model is available on Linux. Choose the local download instead.";
    EXPECT_EQ(x.model().errorMessage(), "Could not prepare context: " + reason);
    const auto stored = x.stored();
    // The failure is on disk although no file was summarised. The stored message is the bare
    // reason; the "Could not prepare context" lead is added for display only.
    EXPECT_EQ(stored.indexState->status, ContextIndexStatus::failed);
    EXPECT_EQ(stored.indexState->errorMessage, reason);
}

// Adding a folder never starts the local model's download: without the model on disk the run ends
// at the first file to summarise, says where to get the model, and Resume goes on once it is there.
TEST(FolderIndexing, WithoutTheDownloadedLocalModelTheRunSaysSoAndDownloadsNothing)
{
    // The option lambdas refer to these locals, so they are declared before x and outlive its
    // model.
    bool downloaded = false;
    int loads = 0;
    auto local = std::make_shared<FakeLocalModel>();
    local->answer = [](const std::string&, const std::string&) { return FakeLocalModel::text("A summary"); };
    IndexingHarness x(2, {}, false, [&](MeetingIntelligenceViewModel::Options& options) {
        options.engine.localModelDownloaded = [&] { return downloaded; };
        options.engine.loader = [&](const parlune::CancellationToken&,
                                    const auto&) -> std::shared_ptr<LocalNotesModel> {
            ++loads;
            return local;
        };
    });
    x.model().setProvider(MeetingIntelligenceProvider::localModel);
    x.run();
    EXPECT_EQ(loads, 0);
    EXPECT_EQ(x.model().errorMessage(), "Indexing needs the local model (about 3.1 GB), which is not downloaded yet. "
                                        "Choose Prepare Model to download it, then Resume.");
    auto stored = x.stored();
    EXPECT_EQ(stored.indexState->status, ContextIndexStatus::failed);
    EXPECT_EQ(stored.indexState->errorMessage, std::string(texts::indexingNeedsLocalModel));

    downloaded = true;
    // Resumes from the copy read from disk. One load serves both files, so the model is kept
    // between summaries.
    x.run(stored);
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(x.memory().fileSummaries.size(), 2u);
    EXPECT_EQ(x.stored().indexState->status, ContextIndexStatus::completed);
}

TEST(FolderIndexing, AnOverviewFromAnEarlierVersionStaysUntilTheRunHasASummaryOfItsOwn)
{
    IndexingHarness x(2);
    ContextMemory earlier;
    // This memory is handed to the run without being in the library first, so an absent file
    // afterwards proves that nothing was saved.
    earlier.id = parlune::context::Uuid::random();
    earlier.name = "old";
    earlier.folderPath = x.documents.path().string();
    earlier.summary = "An overview written by an earlier version.";

    // Every file fails: nothing is written, so the stored overview would stay as it was.
    x.failures = {{"doc01.md", "no"}, {"doc02.md", "no"}};
    x.run(earlier);
    EXPECT_FALSE(fs::exists(x.h->store->libraryPath()));
    EXPECT_TRUE(x.model().memories().empty());

    x.failures.clear();
    x.run(earlier);
    const auto stored = x.stored();
    // The run adopts the id it was given, so the folder's earlier memory is continued and not
    // duplicated.
    EXPECT_EQ(stored.id, earlier.id);
    EXPECT_EQ(stored.fileSummaries.size(), 2u);
    EXPECT_EQ(stored.indexState->status, ContextIndexStatus::completed);
}
