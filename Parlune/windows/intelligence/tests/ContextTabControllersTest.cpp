// The Context tab's controllers over the real notes model and session on a virtual clock: the folder
// cards (coverage, state words, button states, source links, forgetting, revealing), the context
// search (query, quiet time, caption polling, dropped rankings, revealing) and the vocabulary
// preview (texts, quiet time, controls during a recording).

#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include <qcoro/qcorotimer.h>

#include "Parlune/windows/intelligence/ContextFoldersController.h"
#include "Parlune/windows/intelligence/ContextSearchController.h"
#include "Parlune/windows/intelligence/RecordingVocabularyController.h"
#include "Parlune/context/ContextLibrary.h"
#include "Parlune/testing/SessionHarness.h"
#include "Parlune/testing/TaskWaiting.h"
#include "core/AtomicFile.h"

using namespace parlune;
using namespace parlune::testing;
using context::ContextIndexState;
using context::ContextIndexStatus;
using context::ContextMemory;
using context::retrieval::Hit;
using Provider = parlune::intelligence::MeetingIntelligenceProvider;
using parlune::intelligence::MeetingIntelligenceViewModel;

namespace {

// Builds a folder entry without touching the disk. memoryNamed("Docs", 2) has the path
// "/srv/Docs", the sources doc0.md and doc1.md, the summaries "Docs summary 0" and "Docs summary
// 1", and the overview "Docs overview".
ContextMemory memoryNamed(const std::string& name, int sourceCount = 1, bool enabled = true)
{
    ContextMemory m;
    m.id = context::Uuid::random();
    m.name = name;
    m.folderPath = "/srv/" + name;
    m.updatedAt = 100;
    m.isEnabled = enabled;
    for (int i = 0; i < sourceCount; ++i) {
        context::ContextSource source{"doc" + std::to_string(i) + ".md", 10, 5.0, {}};
        m.sources.push_back(source);
        // One summary goes with each source, so sourceCount also sets how many saved summaries a
        // card can count.
        m.fileSummaries.push_back(
            {source, std::string(64, 'a'), name + " summary " + std::to_string(i), 100, false, {}});
    }
    m.summary = name + " overview";
    return m;
}

// A notes job that holds the model busy until the test lets it go.
QCoro::Task<std::string> heldNotes(std::shared_ptr<std::atomic<bool>> release, CancellationToken token)
{
    // The pause is a real millisecond, not virtual time, so the event loop has to run before a
    // release or a cancellation is noticed.
    while (!*release && !token.isCancelled()) {
        auto pause = QCoro::sleepFor(std::chrono::milliseconds(1));
        co_await pause;
    }
    co_return std::string("Notes");
}

// A file summary at once, so folders with documents can be indexed.
QCoro::Task<std::string> summaryOf(context::ContextExcerpt excerpt)
{
    co_return "Summary of " + excerpt.relativePath;
}

// What a ranker on the search thread was asked, read on the main thread.
struct RankLog {
    // Mutable, so that the const readers can lock it too.
    mutable std::mutex mutex;
    std::vector<std::string> queries;
    std::vector<long long> limits;

    void add(const std::string& query, long long limit)
    {
        std::lock_guard lock(mutex);
        queries.push_back(query);
        limits.push_back(limit);
    }
    std::size_t size() const
    {
        std::lock_guard lock(mutex);
        return queries.size();
    }
    std::string at(std::size_t i) const
    {
        std::lock_guard lock(mutex);
        return queries.at(i);
    }
    // Returns a copy, so a test can walk the queries without holding the lock while a ranking adds
    // another.
    std::vector<std::string> all() const
    {
        std::lock_guard lock(mutex);
        return queries;
    }
};

// A session harness with a notes model over a context library in the harness's temporary folder.
// Notes jobs block until releaseNotes is set, file summaries come back at once, and revealed paths
// are collected instead of being opened.
struct Harness : SessionHarness {
    std::shared_ptr<InMemoryPreferences> notesDefaults = std::make_shared<InMemoryPreferences>();
    std::shared_ptr<context::ContextMemoryStore> store;
    std::shared_ptr<std::atomic<bool>> releaseNotes = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<MeetingIntelligenceViewModel> notes;
    std::vector<std::filesystem::path> revealed;

    // With load false the library file is still written, but the model has not read it, which
    // gives the state before loading.
    explicit Harness(const std::vector<ContextMemory>& library = {}, bool load = true) : SessionHarness("context-tab")
    {
        build();
        const auto directory = folder.path() / "ContextMemory";
        // The file must be there before loadContexts() reads it. An empty library writes none, so
        // those tests begin without a library file.
        if (!library.empty())
            writeFileAtomically(directory / "contexts.json", context::encodeLibrary(library));
        store = std::make_shared<context::ContextMemoryStore>(directory);
        MeetingIntelligenceViewModel::Options options;
        // The job holds its own share of the flag, so the flag lives as long as a job that polls
        // it.
        options.notesGenerator = [release = releaseNotes](std::string, std::string, Provider, CancellationToken token) {
            return heldNotes(release, token);
        };
        options.fileSummarizer = [](context::ContextExcerpt excerpt, Provider, CancellationToken) {
            return summaryOf(std::move(excerpt));
        };
        notes = std::make_unique<MeetingIntelligenceViewModel>(notesDefaults, store, std::move(options));
        notes->setProvider(Provider::localModel);
        if (load) {
            bool done = false;
            // The lambda captures nothing and takes pointers as parameters: a coroutine keeps its
            // parameters in its frame, whereas captures would stay behind in the lambda object.
            auto run = [](MeetingIntelligenceViewModel* m, bool* flag) -> QCoro::Task<> {
                co_await m->loadContexts();
                *flag = true;
            };
            run(notes.get(), &done);
            // QVERIFY returns from the function it stands in. Inside this lambda a failure is
            // recorded and the constructor still runs to its end.
            [&] { QVERIFY(spinUntil([&] { return done; })); }();
        }
    }
    ~Harness()
    {
        *releaseNotes = true;
        // The flag was set just before, so a held job can finish; the event loop has to run for it
        // to see that.
        spinUntil([&] { return !notes->isBusy(); });
        // Searches and previews of controllers already gone wake from their last wait and end.
        clock->advance(1.5);
        // The models go last and in this order, after the jobs and waits that use them have been
        // given the chance to end.
        notes.reset();
        vm.reset();
    }

    // Starts a notes job that keeps the model busy.
    void makeBusy()
    {
        // One caption is enough to start a notes job. The job then stays unfinished until the
        // destructor sets releaseNotes, so the model is busy for the rest of the test.
        std::vector<parlune::intelligence::SnapshotCaption> captions{
            {"00000000-0000-0000-0000-000000000001", transcripts::TimePoint(std::chrono::milliseconds(1797253327000)),
             "hello there", true, std::nullopt}};
        notes->generateNotes(parlune::intelligence::makeSnapshot(captions, "UTC"), false, {});
        QVERIFY(notes->isBusy());
    }
    void waitIdle()
    {
        // A timeout here ends only this helper; the failure is recorded and the calling test goes
        // on.
        QVERIFY(spinUntil([&] { return !notes->isBusy(); }));
    }

    // Reads through a new store, so the result is what was written to disk and not what the model
    // or its own store holds in memory.
    std::vector<ContextMemory> storedLibrary() const
    {
        context::ContextMemoryStore reread(folder.path() / "ContextMemory");
        return reread.load().get();
    }
    // Keeps what the controllers reveal.
    std::function<void(const std::filesystem::path&)> revealer()
    {
        // The returned function points back at this harness, so it must not be called after the
        // harness is gone.
        return [this](const std::filesystem::path& p) { revealed.push_back(p); };
    }
    // Nothing was revealed when `expected` is empty, otherwise that path alone.
    void verifyRevealed(const QString& expected) const
    {
        if (expected.isEmpty()) {
            QVERIFY(revealed.empty());
        } else {
            QCOMPARE(revealed.size(), 1u);
            QCOMPARE(QString::fromStdString(revealed[0].string()), expected);
        }
    }
    void speakPhrase()
    {
        // Fifty steps of 0.05 s make one phrase: about a second of sound at 0.2, then a second and
        // a half of silence. The 1e-9 keeps accumulated rounding from adding a step at 2.5.
        for (double t = 0; t < 2.5 - 1e-9; t += 0.05) {
            recording->play(0.05, t < 1.0 ? 0.2f : 0.0f);
            // Audio and clock advance together; otherwise the session would receive sound without
            // the matching time passing.
            clock->advance(0.05);
        }
    }
};

// The tab's controllers over a harness, wired as the tab wires them. They go before the harness's
// teardown, which lets their last waits end.
struct Tab : Harness {
    // Declared before the controllers and so destroyed after them, since the logging ranker given
    // to the search writes into it.
    RankLog ranked;
    windows::intelligence::ContextFoldersController folders;
    windows::intelligence::ContextSearchController search;
    windows::intelligence::RecordingVocabularyController vocabulary;

    explicit Tab(const std::vector<ContextMemory>& library = {}, bool load = true) : Harness(library, load)
    {
        // Counts each matches change, which waitForRanking() compares with the number of rankings
        // asked for.
        QObject::connect(&search, &windows::intelligence::ContextSearchController::matchesChanged,
                         [this] { ++rankingsBack; });
        // Wiring alone computes nothing for the search and the vocabulary; a test calls start() on
        // the one it needs.
        folders.setNotesModel(notes.get());
        search.setAppViewModel(vm.get());
        search.setNotesModel(notes.get());
        vocabulary.setAppViewModel(vm.get());
        vocabulary.setNotesModel(notes.get());
    }

    // The search logs what it is asked to rank, finding nothing, and starts.
    void startLoggedSearch()
    {
        // The ranker runs on the search's thread, so it only touches the locked log.
        search.setRanker([this](const std::string& query, const std::vector<ContextMemory>&, long long limit) {
            ranked.add(query, limit);
            return std::vector<Hit>{};
        });
        // The ranker has to be set first, because a blank field is ranked as soon as the search
        // starts.
        search.start();
    }

    // Rankings whose results reached the main thread.
    std::size_t rankingsBack = 0;
    // Runs the event loop until the logged search's latest ranking has come back from its thread.
    // The search then waits on the virtual clock alone, so time advanced after this reaches it.
    bool waitForRanking()
    {
        // Without any query there is nothing to wait for. Otherwise two things must hold: as many
        // results are back as rankings were logged (3 logged and 2 back means one is still
        // running), and the last logged query is the latest one, since a query can be set before
        // its thread has logged it.
        return spinUntil([&] {
            const auto& last = search.lastQuery();
            return !last || (ranked.size() == rankingsBack && ranked.at(ranked.size() - 1) == *last);
        });
    }
};

QString idOf(const ContextMemory& m)
{
    return QString::fromStdString(m.id.toString());
}

} // namespace

// Qt Test runs each private slot as a test, once per row where a slot of the same name ending in
// _data supplies rows. The class has no fields, so tests share nothing; those that need the
// controllers build their own Tab.
class ContextTabControllersTest : public QObject {
    Q_OBJECT

private slots:
    // --- Folder cards ---

    void cardCoverageAndStateWords_data()
    {
        QTest::addColumn<int>("status");        // -1: no index state
        QTest::addColumn<QList<int>>("counts"); // total, completed, failed, skipped, reused, saved summaries
        QTest::addColumn<QString>("indexTitle");
        QTest::addColumn<QString>("savedText");
        QTest::addColumn<QString>("processedLine");
        QTest::addColumn<double>("coverage");
        QTest::addColumn<bool>("warning");
        QTest::addColumn<QStringList>("extraLines"); // failed, skipped, reused
        const auto S = [](ContextIndexStatus s) { return static_cast<int>(s); };
        // Three saved summaries without an index state still give no saved text, no processed line
        // and an empty bar, because those texts come from the state.
        QTest::newRow("earlier version, no state") << -1 << QList<int>{0, 0, 0, 0, 0, 3} << "Index All Files"
                                                   << ""
                                                   << "" << 0.0 << false << QStringList{"", "", ""};
        QTest::newRow("completed clean") << S(ContextIndexStatus::completed) << QList<int>{4, 4, 0, 0, 0, 4}
                                         << "Refresh"
                                         << "4 of 4 file summaries saved (100%)"
                                         << "4 of 4 files processed · Indexing complete" << 1.0 << false
                                         << QStringList{"", "", ""};
        // Failed files count as processed but not as saved: 3 completed + 1 failed = 4 of 4
        // processed, while coverage is 3 / 4 = 0.75. The failure turns the bar to its warning look
        // although the run completed.
        QTest::newRow("completed with failures")
            << S(ContextIndexStatus::completed) << QList<int>{4, 3, 1, 0, 0, 3} << "Refresh"
            << "3 of 4 file summaries saved (75%)"
            << "4 of 4 files processed · Needs retry" << 0.75 << true
            << QStringList{"1 files need another attempt. Resume retries them.", "", ""};
        // Skipped files are processed too, 2 + 3 = 5 of 10, but coverage counts only the 2 saved
        // ones. Reused files add nothing to either number.
        QTest::newRow("paused, skipped and reused")
            << S(ContextIndexStatus::paused) << QList<int>{10, 2, 0, 3, 1, 2} << "Resume"
            << "2 of 10 file summaries saved (20%)"
            << "5 of 10 files processed · Paused" << 0.2 << false
            << QStringList{"", "3 empty, binary, sensitive, or unsupported files excluded.",
                           "1 unchanged file summaries reused."};
        // Here "Needs retry" comes from the run's status. No single file failed, so there is
        // neither a warning nor a failure line, and 1 / 3 is shown as 33%.
        QTest::newRow("failed run") << S(ContextIndexStatus::failed) << QList<int>{3, 1, 0, 0, 0, 1} << "Resume"
                                    << "1 of 3 file summaries saved (33%)"
                                    << "1 of 3 files processed · Needs retry" << 1.0 / 3 << false
                                    << QStringList{"", "", ""};
        // A state stored as indexing, shown on a card built without a live run, offers Resume.
        QTest::newRow("still indexing") << S(ContextIndexStatus::indexing) << QList<int>{8, 0, 0, 0, 0, 0} << "Resume"
                                        << "0 of 8 file summaries saved (0%)"
                                        << "0 of 8 files processed · Indexing" << 0.0 << false
                                        << QStringList{"", "", ""};
        // A total of zero must give a coverage of 0 and not a division by zero.
        QTest::newRow("no files: an empty bar")
            << S(ContextIndexStatus::completed) << QList<int>{0, 0, 0, 0, 0, 0} << "Refresh"
            << "0 of 0 file summaries saved (0%)"
            << "0 of 0 files processed · Indexing complete" << 0.0 << false << QStringList{"", "", ""};
        // Counts beyond the total are clamped for the bar and its texts; the stored failure count is
        // what the warning line reports.
        QTest::newRow("stored counts beyond the total")
            << S(ContextIndexStatus::completed) << QList<int>{2, 5, 4, 0, 9, 7} << "Refresh"
            << "2 of 2 file summaries saved (100%)"
            << "2 of 2 files processed · Needs retry" << 1.0 << true
            << QStringList{"4 files need another attempt. Resume retries them.", "",
                           "2 unchanged file summaries reused."};
    }
    void cardCoverageAndStateWords()
    {
        QFETCH(int, status);
        QFETCH(QList<int>, counts);
        // The sixth count becomes the number of file summaries. In the last row there are 7
        // against a total of 2, and the text still has to say "2 of 2".
        ContextMemory m = memoryNamed("Docs", counts[5]);
        // The value -1 leaves indexState unset, which is different from a state whose counts are
        // all zero.
        if (status >= 0) {
            ContextIndexState state;
            state.status = static_cast<ContextIndexStatus>(status);
            state.totalFiles = counts[0];
            state.completedFiles = counts[1];
            state.failedFiles = counts[2];
            state.skippedFiles = counts[3];
            state.reusedFiles = counts[4];
            m.indexState = state;
        }
        const QVariantMap card = windows::intelligence::memoryCard(m, {});
        QTEST(card.value("indexTitle").toString(), "indexTitle");
        QCOMPARE(card.value("hasIndexState").toBool(), status >= 0);
        // The partial note appears exactly when there is no index state.
        QCOMPARE(card.value("partialNote").toString().isEmpty(), status >= 0);
        QTEST(card.value("savedText").toString(), "savedText");
        QTEST(card.value("processedLine").toString(), "processedLine");
        QFETCH(double, coverage);
        // Thirds have no exact binary value, so coverage is compared with a tolerance, and the
        // actual number is printed on a failure.
        QVERIFY2(std::abs(card.value("coverage").toDouble() - coverage) < 1e-9,
                 qPrintable(QString::number(card.value("coverage").toDouble())));
        QTEST(card.value("coverageWarning").toBool(), "warning");
        // The extra parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        QTEST((QStringList{card.value("failedLine").toString(), card.value("skippedLine").toString(),
                           card.value("reusedLine").toString()}),
              "extraLines");
        QVERIFY(card.value("updatedLine").toString().startsWith("Updated "));
        // These two counts are the folder's own and not the index state's; memoryNamed() leaves
        // them unset, so they read 0 in all rows.
        QVERIFY(card.value("updatedLine").toString().contains(" · 0 files indexed · 0 entries excluded"));
    }

    // The number shown is the smaller of the source count and 20 + 50 per press. With 100 sources
    // one press gives 70, and two presses give 100 because the limit of 120 exceeds the list. More
    // is offered only while some remain hidden.
    void sourceLinksTwentyThenFiftyMore_data()
    {
        QTest::addColumn<int>("sources");
        QTest::addColumn<int>("presses");
        QTest::addColumn<int>("shown");
        QTest::addColumn<bool>("showsMore");
        QTest::newRow("exactly twenty") << 20 << 0 << 20 << false;
        QTest::newRow("twenty-one") << 21 << 0 << 20 << true;
        QTest::newRow("twenty-one, one press") << 21 << 1 << 21 << false;
        QTest::newRow("a hundred, one press") << 100 << 1 << 70 << true;
        QTest::newRow("a hundred, two presses") << 100 << 2 << 100 << false;
        QTest::newRow("two hundred, two presses") << 200 << 2 << 120 << true;
    }
    void sourceLinksTwentyThenFiftyMore()
    {
        QFETCH(int, sources);
        QFETCH(int, presses);
        const ContextMemory docs = memoryNamed("Docs", sources);
        // Thirty sources exceed the first limit, so this folder would show more than 20 if a press
        // on Docs also raised its limit.
        const ContextMemory other = memoryNamed("Other", 30);
        Tab h({docs, other});
        for (int i = 0; i < presses; ++i)
            h.folders.showMoreSources(idOf(docs));
        const QVariantList cards = h.folders.cards();
        QCOMPARE(cards.size(), 2);
        const QVariantMap card = cards[0].toMap();
        QTEST(static_cast<int>(card.value("sources").toStringList().size()), "shown");
        QTEST(card.value("showsMoreSources").toBool(), "showsMore");
        QCOMPARE(card.value("sources").toStringList().first(), QStringLiteral("doc0.md"));
        // Limits are kept per folder.
        QCOMPARE(cards[1].toMap().value("sources").toStringList().size(), 20);
        // Expanding is per folder as well.
        h.folders.setExpanded(idOf(docs), true);
        // The cards are fetched anew for each check, because a card is a plain map that does not
        // follow later changes.
        QVERIFY(h.folders.cards()[0].toMap().value("expanded").toBool());
        QVERIFY(!h.folders.cards()[1].toMap().value("expanded").toBool());
        h.folders.setExpanded(idOf(docs), false);
        QVERIFY(!h.folders.cards()[0].toMap().value("expanded").toBool());
    }

    // Switching and forgetting share one column because they need only an idle model, while adding
    // and indexing also need a usable provider.
    void buttonStates_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<bool>("addFolder");
        QTest::addColumn<bool>("index");
        QTest::addColumn<bool>("toggleAndForget");
        QTest::newRow("idle") << "idle" << true << true << true;
        QTest::newRow("busy") << "busy" << false << false << false;
        // The system model is unavailable here: adding and indexing wait for another provider,
        // switching and forgetting do not.
        QTest::newRow("provider unavailable") << "unavailable" << false << false << true;
    }
    void buttonStates()
    {
        QFETCH(QString, situation);
        Tab h({memoryNamed("Docs")});
        // The job started here is held until teardown, so the states below are read while the
        // model is surely busy.
        if (situation == "busy")
            h.makeBusy();
        if (situation == "unavailable")
            h.notes->setProvider(Provider::systemModel);
        // Taken after the situation is set up, since the map is a snapshot.
        const QVariantMap card = h.folders.cards()[0].toMap();
        QTEST(h.folders.addFolderEnabled(), "addFolder");
        QTEST(card.value("indexEnabled").toBool(), "index");
        QTEST(card.value("toggleEnabled").toBool(), "toggleAndForget");
        QTEST(card.value("forgetEnabled").toBool(), "toggleAndForget");
    }

    // While the library loads there is nothing to show and no folder can be added.
    void nothingToAddBeforeTheLibraryLoads()
    {
        // The library on disk holds one folder, so the empty card list shows that loading has not
        // happened rather than that there is nothing to load.
        Tab h({memoryNamed("Docs")}, false);
        QVERIFY(!h.folders.addFolderEnabled());
        QVERIFY(h.folders.cards().isEmpty());
        QVERIFY(!h.folders.showsSearch());
    }

    // A library file that cannot be read leaves Add Folder offered: each press reads the file again.
    // Once the user moves it away, the same tab adds, switches and forgets folders in an empty
    // library, and the file moved away is never touched.
    void anUnreadableLibraryRecoversOnceMovedAway()
    {
        // Nothing is loaded by the harness, because the broken file has to be in place before the
        // first read.
        Tab h({}, false);
        const auto library = h.store->libraryPath();
        const std::string broken = "{\"version\":2,";
        // An empty library made the harness write no file, so the folder may not exist yet.
        std::filesystem::create_directories(library.parent_path());
        writeFileAtomically(library, broken);
        QSignalSpy dialogs(&h.folders, &windows::intelligence::ContextFoldersController::folderDialogRequested);
        bool loaded = false;
        // As in the harness, the coroutine lambda takes parameters instead of capturing, since the
        // lambda object is gone after this statement.
        [](MeetingIntelligenceViewModel* m, bool* flag) -> QCoro::Task<> {
            co_await m->loadContexts();
            *flag = true;
        }(h.notes.get(), &loaded);
        QVERIFY(spinUntil([&] { return loaded; }));
        // Loading ends but does not count as loaded, and the message names the file so the user
        // can find it.
        QVERIFY(!h.notes->isLoaded());
        QVERIFY(h.notes->errorMessage()->find(library.string()) != std::string::npos);
        QVERIFY(h.folders.addFolderEnabled());

        // Still unreadable: said again, and no folder dialog.
        h.notes->setErrorMessage(std::nullopt);
        // The earlier message has just been cleared, so the one waited for next can come only from
        // this press.
        h.folders.beginAddFolder();
        QVERIFY(spinUntil([&] { return h.notes->errorMessage().has_value(); }));
        QVERIFY(h.notes->errorMessage()->find("Move that file elsewhere") != std::string::npos);
        QCOMPARE(dialogs.count(), 0);

        const auto movedAway = library.parent_path() / "contexts-broken.json";
        // The rename leaves no library at the expected path, which the next read takes as an empty
        // library.
        std::filesystem::rename(library, movedAway);
        h.folders.beginAddFolder();
        // The file is read asynchronously, so the dialog request arrives only once the event loop
        // has run.
        QVERIFY(spinUntil([&] { return dialogs.count() >= 1; }));
        QTest::qWait(20); // the earlier press's read has ended too: it opens no second dialog
        QCOMPARE(dialogs.count(), 1);
        QVERIFY(h.notes->isLoaded());
        QVERIFY(!h.notes->errorMessage());

        TemporaryFolder chosen("chosen-folder");
        // The added folder is really indexed, so it needs to exist and to hold a document.
        writeFileAtomically(chosen.path() / "plan.md", "The launch plan, step by step.\n");
        h.folders.addFolder(QUrl::fromLocalFile(QString::fromStdString(chosen.path().string())));
        h.waitIdle();
        QCOMPARE(h.folders.cards().size(), 1);
        // Adding assigned the id, so the test has to read it from the card.
        const QString id = h.folders.cards()[0].toMap().value("id").toString();
        h.folders.setMemoryEnabled(id, false);
        h.waitIdle();
        // The change is checked on disk as well, which shows that saving works again after the
        // failed load.
        QCOMPARE(h.storedLibrary().size(), 1u);
        QVERIFY(!h.storedLibrary()[0].isEnabled);
        h.folders.requestForget(id);
        h.folders.confirmForget();
        h.waitIdle();
        QVERIFY(h.folders.cards().isEmpty());
        QVERIFY(h.storedLibrary().empty());
        // The contents are compared byte for byte, so any write to the file moved away would show.
        QCOMPARE(readFile(movedAway), broken);
    }

    // requestForget() only records what is pending. Cancelling drops that record, and confirming
    // clears it at once and starts the removal.
    void forgetWaitsForConfirmation()
    {
        const ContextMemory docs = memoryNamed("Docs");
        const ContextMemory other = memoryNamed("Other");
        Tab h({docs, other});

        h.folders.requestForget(idOf(docs));
        QCOMPARE(h.folders.pendingForget().value("title").toString(), QStringLiteral("Forget “Docs”?"));
        // Asking starts no job and removes nothing; the memories are still both there.
        QVERIFY(!h.notes->isBusy());
        QCOMPARE(h.notes->memories().size(), 2u);
        h.folders.cancelForget();
        QVERIFY(h.folders.pendingForget().isEmpty());
        // Read from disk, so a removal saved too early would be caught as well.
        QCOMPARE(h.storedLibrary().size(), 2u);

        h.folders.requestForget(idOf(docs));
        h.folders.confirmForget();
        // The question is gone before the removal has finished, so the dialog does not stay open
        // while the library is saved.
        QVERIFY(h.folders.pendingForget().isEmpty());
        h.waitIdle();
        // The model and the file must agree on which folder is left.
        QCOMPARE(h.notes->memories().size(), 1u);
        QCOMPARE(h.notes->memories()[0].name, std::string("Other"));
        const auto stored = h.storedLibrary();
        QCOMPARE(stored.size(), 1u);
        QCOMPARE(stored[0].name, std::string("Other"));
    }

    void switchingOffHidesTheSearch()
    {
        const ContextMemory docs = memoryNamed("Docs");
        // The second folder is off from the start, so switching Docs off leaves no enabled folder
        // to search.
        Tab h({docs, memoryNamed("Off", 1, false)});
        QVERIFY(h.folders.showsSearch());
        h.folders.setMemoryEnabled(idOf(docs), false);
        h.waitIdle();
        // The card stays in the list; only its switch and the search section change.
        QVERIFY(!h.folders.cards()[0].toMap().value("isEnabled").toBool());
        QVERIFY(!h.folders.showsSearch());
        QVERIFY(!h.storedLibrary()[0].isEnabled);
    }

    void indexAndAddStartARunOnTheFolder()
    {
        // Declared before the Tab, so the folder outlives the indexing that reads from it.
        TemporaryFolder chosen("chosen-folder");
        ContextMemory docs = memoryNamed("Docs");
        // The made-up path under /srv is replaced by a folder that exists, since this test really
        // indexes it.
        docs.folderPath = chosen.path().string();
        Tab h({docs});
        QCOMPARE(h.search.emptyLine(), QStringLiteral("No matching saved file summaries."));

        h.folders.indexMemory(idOf(docs));
        // Indexing is reported as soon as the call returns, before the event loop runs, and the
        // search's empty line changes with it.
        QVERIFY(h.notes->isIndexing());
        QCOMPARE(h.search.emptyLine(), QStringLiteral("Matches appear as file summaries are saved."));
        h.waitIdle();

        // Only local folders can be added.
        h.folders.addFolder(QUrl(QStringLiteral("https://example.com/docs")));
        // A refused address starts no job at all, so the model is idle right after the call.
        QVERIFY(!h.notes->isBusy());
        h.folders.addFolder(QUrl::fromLocalFile(QString::fromStdString(chosen.path().string())));
        QVERIFY(h.notes->isIndexing());
        h.waitIdle();
    }

    // The rows split into paths that name something below "/srv/Docs" and paths that must reveal
    // nothing.
    void revealSourceStaysInsideTheFolder_data()
    {
        QTest::addColumn<QString>("relativePath");
        QTest::addColumn<QString>("revealed"); // empty: nothing is revealed
        QTest::newRow("file") << "doc0.md"
                              << "/srv/Docs/doc0.md";
        QTest::newRow("nested") << "notes/plan.md"
                                << "/srv/Docs/notes/plan.md";
        QTest::newRow("parent") << "../secrets.txt"
                                << "";
        // A parent step in the middle counts too: notes/../../x resolves to ../x, one level above
        // the folder.
        QTest::newRow("inner parent") << "notes/../../x"
                                      << "";
        QTest::newRow("absolute") << "/etc/passwd"
                                  << "";
        // This one would stay inside the folder, but a path with a dot component is refused as
        // well.
        QTest::newRow("dot") << "./doc0.md"
                             << "";
        QTest::newRow("empty") << ""
                               << "";
    }
    void revealSourceStaysInsideTheFolder()
    {
        QFETCH(QString, relativePath);
        QFETCH(QString, revealed);
        const ContextMemory docs = memoryNamed("Docs");
        Tab h({docs});
        h.folders.setRevealer(h.revealer());
        h.folders.revealSource(idOf(docs), relativePath);
        // An id that matches no folder reveals nothing even with a valid path, so the rows that do
        // reveal still end with exactly one entry.
        h.folders.revealSource(QStringLiteral("not-an-id"), QStringLiteral("doc0.md"));
        h.verifyRevealed(revealed);
    }

    // --- Context search ---

    void queryFromFieldOrLatestCaptions_data()
    {
        // Typed text wins over the captions and is trimmed at both ends. If only white space
        // remains, the last three captions are joined with spaces, oldest first: of one, two,
        // three, four the query is "two three four".
        QTest::addColumn<QString>("field");
        QTest::addColumn<QStringList>("captions");
        QTest::addColumn<QString>("query");
        QTest::newRow("typed, trimmed") << " budget plan \n" << QStringList{"a", "b"} << "budget plan";
        QTest::newRow("blank uses the last three")
            << " \n\t " << QStringList{"one", "two", "three", "four"} << "two three four";
        QTest::newRow("fewer than three") << "" << QStringList{"only one"} << "only one";
        QTest::newRow("nothing") << "" << QStringList{} << "";
    }
    void queryFromFieldOrLatestCaptions()
    {
        QFETCH(QString, field);
        QFETCH(QStringList, captions);
        QTEST(QString::fromStdString(windows::intelligence::contextSearchQuery(field, captions)), "query");
    }

    void matchRowTexts()
    {
        Hit file;
        file.memoryID = context::Uuid::random();
        file.folderName = "Docs";
        file.relativePath = "notes/plan.md";
        file.summary = "The plan";
        file.updatedAt = 100;
        Hit overview = file;
        // Without a relative path a hit stands for the folder itself, and the label says "Folder
        // overview".
        overview.relativePath.reset();
        overview.isTruncated = true;
        const QVariantMap a = windows::intelligence::contextMatchRow(file);
        const QVariantMap b = windows::intelligence::contextMatchRow(overview);
        QCOMPARE(a.value("label").toString(), QStringLiteral("Docs / notes/plan.md"));
        QCOMPARE(b.value("label").toString(), QStringLiteral("Docs / Folder overview"));
        QCOMPARE(a.value("summary").toString(), QStringLiteral("The plan"));
        QVERIFY(a.value("savedLine").toString().startsWith("Saved "));
        QVERIFY(!a.value("savedLine").toString().contains("Partial"));
        QVERIFY(b.value("savedLine").toString().endsWith(" · Partial source excerpt"));
        // Both hits carry the same memoryID, so the row's id must depend on more than the folder.
        QVERIFY(a.value("id") != b.value("id"));
    }

    // Typing restarts the wait: one ranking, for the whole text, a quarter second after the last key.
    void typedSearchRanksOnceAfterAQuarterSecond()
    {
        Tab h({memoryNamed("Docs")});
        // With no recording there are no captions, so the first ranking asks for an empty text.
        h.startLoggedSearch();
        // A blank field ranks the (absent) captions at once.
        QVERIFY(spinUntil([&] { return h.ranked.size() == 1; }));
        QCOMPARE(h.ranked.at(0), std::string());

        // The wait for "bud" would end at 0.25 s. The second text at 0.1 s moves the end to 0.35
        // s, so nothing is ranked at 0.3 s and one ranking starts by 0.4 s.
        h.search.setContextSearch(QStringLiteral("bud"));
        h.clock->advance(0.1);
        h.search.setContextSearch(QStringLiteral("budget plan"));
        h.clock->advance(0.2);
        QCOMPARE(h.ranked.size(), 1u);
        h.clock->advance(0.1);
        QVERIFY(spinUntil([&] { return h.ranked.size() == 2; }));
        QCOMPARE(h.ranked.at(1), std::string("budget plan"));
        QCOMPARE(*h.search.lastQuery(), std::string("budget plan"));
        // A typed search runs once; time passing changes nothing.
        h.clock->advance(3);
        QCOMPARE(h.ranked.size(), 2u);
        // Spaces alone count as blank: the captions are ranked at once.
        h.search.setContextSearch(QStringLiteral("   "));
        // The clock is not advanced here, so the ranking can only have started without a wait.
        QVERIFY(spinUntil([&] { return h.ranked.size() == 3; }));
        QCOMPARE(h.ranked.at(2), std::string());
        // Each ranking asked for six hits, with captions or typed text alike.
        for (long long limit : h.ranked.limits)
            QCOMPARE(limit, 6LL);
    }

    // A blank field follows the captions once a second and ranks only when their text changed.
    void captionModeFollowsTheLatestCaptions()
    {
        Tab h({memoryNamed("Docs")});
        h.startLoggedSearch();
        QVERIFY(spinUntil([&] { return h.ranked.size() == 1; }));
        // Three seconds cover several polls, but the caption text stays empty, so no new ranking
        // starts.
        h.clock->advance(3);
        QCOMPARE(h.ranked.size(), 1u);

        h.start();
        for (int i = 0; i < 4; ++i)
            h.speakPhrase();
        // Captions arrive some time after the speech, so the clock runs on for up to 20 virtual
        // seconds until all four are there.
        QVERIFY(h.clock->advanceUntil([&] { return h.vm->transcriptions().size() == 4; }, 20));
        // A ranking of an earlier caption text may still be on its thread; the next poll comes within a
        // second of its return, and ranks the newest three captions.
        QVERIFY(h.waitForRanking());
        // Slightly more than the one-second poll, so that one poll surely falls inside.
        h.clock->advance(1.1);
        QVERIFY(h.waitForRanking());
        const auto& items = h.vm->transcriptions();
        // The first of the four captions is left out, because the query takes only the newest
        // three.
        const std::string expected =
            (items[1]->originalText() + " " + items[2]->originalText() + " " + items[3]->originalText()).toStdString();
        QCOMPARE(h.ranked.all().back(), expected);
        QCOMPARE(*h.search.lastQuery(), expected);
        const std::vector<std::string> queries = h.ranked.all();
        // Each ranking was for a new text.
        for (std::size_t i = 1; i < queries.size(); ++i)
            QVERIFY(queries[i] != queries[i - 1]);
        const std::size_t count = h.ranked.size();
        h.clock->advance(3);
        // Unchanged captions are polled again during these three seconds without being ranked
        // again.
        QCOMPARE(h.ranked.size(), count);
        h.stop();
    }

    // A ranking still running when the key changes finishes, but its result is dropped.
    void aSupersededRankingIsDropped()
    {
        Tab h({memoryNamed("Docs")});
        // Open at first, so the ranking of the blank field can finish. Closing it later holds a
        // ranking on its thread for as long as the test wants.
        auto gate = std::make_shared<std::atomic<bool>>(true);
        h.search.setRanker([gate](const std::string& query, const std::vector<ContextMemory>&, long long) {
            // This blocks the ranking's thread only; the main thread goes on changing the field
            // meanwhile.
            while (!*gate)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            Hit hit;
            hit.folderName = "Docs";
            // The hit repeats its query, so the result shows which ranking it came from.
            hit.relativePath = query;
            hit.summary = query;
            return std::vector<Hit>{hit};
        });
        h.search.start();
        // The first result must be in before the spy is created, or its signal would be counted
        // below.
        QVERIFY(spinUntil([&] { return h.search.hits().size() == 1; }));
        QSignalSpy matches(&h.search, &windows::intelligence::ContextSearchController::matchesChanged);

        *gate = false;
        h.search.setContextSearch(QStringLiteral("first"));
        h.clock->advance(0.3);
        // The ranking of "first" has been started, since 0.3 s exceeds the quarter second, and it
        // is held by the closed gate.
        QCOMPARE(*h.search.lastQuery(), std::string("first"));
        // The key changes while that ranking is still held; only then is the gate opened, so its
        // result arrives too late.
        h.search.setContextSearch(QStringLiteral("second"));
        *gate = true;
        h.clock->advance(0.3);
        QVERIFY(spinUntil([&] { return matches.count() >= 1; }));
        h.clock->advance(0.1);
        // A single change, and it carries "second": the late result of "first" announced nothing.
        QCOMPARE(matches.count(), 1);
        QCOMPARE(h.search.hits()[0].summary, std::string("second"));
        // The previous matches stay while the field changes.
        h.search.setContextSearch(QStringLiteral("third"));
        // The clock has not moved since "third" was entered, so the one match shown is still that
        // of "second".
        QCOMPARE(h.search.matches().size(), 1);
    }

    // A change of the enabled folders ranks again at once in caption mode.
    void folderChangesRankAgain()
    {
        const ContextMemory docs = memoryNamed("Docs");
        Tab h({docs, memoryNamed("Other")});
        h.startLoggedSearch();
        QVERIFY(spinUntil([&] { return h.ranked.size() == 1; }));
        // The switch is thrown on the model directly, so the search has to notice the change by
        // itself.
        h.notes->setMemoryEnabled(docs.id, false);
        h.waitIdle();
        // No time is advanced, so the second ranking did not wait for a poll.
        QVERIFY(spinUntil([&] { return h.ranked.size() == 2; }));
        h.search.stop();
        h.notes->setMemoryEnabled(docs.id, true);
        h.waitIdle();
        h.clock->advance(2);
        // After stop() neither the folder switched on again nor two seconds of polling leads to
        // another ranking.
        QCOMPARE(h.ranked.size(), 2u);
    }

    // The real ranking: hits from enabled folders only, never more than six.
    void atMostSixHitsFromEnabledFolders()
    {
        // No ranker is set, so the built-in one runs. Each folder has ten file summaries, enough
        // to exceed the limit of six, and the one switched off would supply hits if it were not
        // left out.
        Tab h({memoryNamed("Docs", 10), memoryNamed("Off", 10, false)});
        h.search.start();
        QVERIFY(spinUntil([&] { return !h.search.hits().empty(); }));
        QCOMPARE(h.search.hits().size(), 6u);
        for (const auto& hit : h.search.hits())
            QCOMPARE(hit.folderName, std::string("Docs"));
        QCOMPARE(h.search.matches().size(), 6);
    }

    void revealMatchStaysInsideTheFolder_data()
    {
        QTest::addColumn<QString>("relativePath"); // "-": a folder overview
        QTest::addColumn<QString>("revealed");
        QTest::newRow("file") << "notes/plan.md"
                              << "/srv/Docs/notes/plan.md";
        // An overview has no file of its own, so the folder itself is revealed.
        QTest::newRow("folder overview") << "-"
                                         << "/srv/Docs";
        // Joined to "/srv/Docs" this would resolve to "/etc/passwd", so nothing is revealed.
        QTest::newRow("parent") << "../../etc/passwd"
                                << "";
        QTest::newRow("absolute") << "/etc/passwd"
                                  << "";
    }
    void revealMatchStaysInsideTheFolder()
    {
        QFETCH(QString, relativePath);
        QFETCH(QString, revealed);
        Tab h({memoryNamed("Docs")});
        Hit hit;
        // No folder in the library has this id, so the revealed path cannot come from looking the
        // folder up by it.
        hit.memoryID = context::Uuid::random();
        hit.folderName = "Docs";
        hit.folderPath = "/srv/Docs";
        if (relativePath != "-")
            hit.relativePath = relativePath.toStdString();
        hit.summary = "s";
        h.search.setRanker(
            [hit](const std::string&, const std::vector<ContextMemory>&, long long) { return std::vector<Hit>{hit}; });
        h.search.setRevealer(h.revealer());
        h.search.start();
        QVERIFY(spinUntil([&] { return h.search.hits().size() == 1; }));
        h.search.revealMatch(QString::fromStdString(hit.id()));
        // An id that belongs to no current match adds nothing to the revealed paths.
        h.search.revealMatch(QStringLiteral("unknown"));
        h.verifyRevealed(revealed);
    }

    // --- Recording vocabulary ---

    void vocabularyTexts_data()
    {
        QTest::addColumn<bool>("local");
        QTest::addColumn<bool>("onDevice");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("status");
        QTest::newRow("cloud, on") << false << false << true
                                   << "Inactive for the selected cloud route. Select Local Streaming to use this "
                                      "vocabulary.";
        // The same text as with the switch on: off the local route, the route is what gets
        // reported.
        QTest::newRow("cloud, off") << false << false << false
                                    << "Inactive for the selected cloud route. Select Local Streaming to use this "
                                       "vocabulary.";
        QTest::newRow("on-device, on")
            << false << true << true << "Inactive for On-device speech. Select Local Streaming to use this vocabulary.";
        QTest::newRow("local, off") << true << false << false
                                    << "Vocabulary boosting is off. Your custom words and folder context are kept.";
        // Only the local route with the switch on has nothing to say.
        QTest::newRow("local, on") << true << false << true << "";
    }
    void vocabularyTexts()
    {
        QFETCH(bool, local);
        QFETCH(bool, onDevice);
        QFETCH(bool, enabled);
        QTEST(windows::intelligence::vocabularyStatusLine(local, onDevice, enabled), "status");
        QCOMPARE(windows::intelligence::vocabularyPreviewTitle(5),
                 QStringLiteral("Next recording’s vocabulary: 5 phrases"));
        QVERIFY(windows::intelligence::vocabularyExplanation().contains(QStringLiteral("Up to 64 short phrases")));
    }

    // Fast typing computes the preview once, 200 ms after the last change; the switch hides it at once.
    void previewFollowsItsInputsAfterAPause()
    {
        Tab h;
        h.vocabulary.start();
        // Longer than the 0.2 s delay, so the first computation begins within it.
        h.clock->advance(0.25);
        QVERIFY(spinUntil([&] { return h.vocabulary.computations() == 1; }));
        QVERIFY(h.vocabulary.preview().isEmpty());
        // With the switch on, an empty list is shown as such instead of hiding the section.
        QVERIFY(h.vocabulary.showsEmptyPreview());
        QVERIFY(!h.vocabulary.showsPreview());

        // The changes come at 0, 0.1, 0.2 and 0.3 s, each before the previous wait of 0.2 s is
        // over. After the loop only 0.1 s has passed since the last one; another 0.15 s makes 0.25
        // s, and a single computation follows for the full text.
        for (const char* text : {"Q", "Quor", "Quorvane", "Quorvane, Nimbus"}) {
            h.notes->setVocabularyText(QString::fromLatin1(text));
            h.clock->advance(0.1);
        }
        QCOMPARE(h.vocabulary.computations(), 1);
        h.clock->advance(0.15);
        QVERIFY(spinUntil([&] { return h.vocabulary.computations() == 2; }));
        // The custom text is split at the comma, and the space after it is dropped.
        QCOMPARE(h.vocabulary.preview(), (QStringList{"Quorvane", "Nimbus"}));
        QCOMPARE(h.vocabulary.previewText(), QStringLiteral("Quorvane · Nimbus"));
        QCOMPARE(h.vocabulary.previewTitle(), QStringLiteral("Next recording’s vocabulary: 2 phrases"));
        QVERIFY(h.vocabulary.showsPreview());
        QVERIFY(h.vocabulary.statusLine().isEmpty());

        h.notes->setVocabularyEnabled(false);
        // The stored preview still holds two phrases here; both checks look at the switch first,
        // so the section disappears before any new computation.
        QVERIFY(!h.vocabulary.showsPreview());
        QVERIFY(!h.vocabulary.showsEmptyPreview());
        QCOMPARE(h.vocabulary.statusLine(),
                 QStringLiteral("Vocabulary boosting is off. Your custom words and folder context are kept."));
        h.clock->advance(0.25);
        // The switch is part of the key, so turning it off also computes again, and the model
        // answers with an empty list.
        QVERIFY(spinUntil([&] { return h.vocabulary.computations() == 3; }));
        QVERIFY(h.vocabulary.preview().isEmpty());
        // Switching off empties only the preview; the custom words are kept.
        QCOMPARE(h.notes->vocabularyText(), QStringLiteral("Quorvane, Nimbus"));

        h.vocabulary.stop();
        h.notes->setVocabularyEnabled(true);
        h.clock->advance(0.5);
        // After stop() the changed switch starts no computation, even though the time passed
        // exceeds the delay.
        QCOMPARE(h.vocabulary.computations(), 3);
    }

    void controlsLockWhileARecordingRuns()
    {
        Tab h;
        QVERIFY(h.vocabulary.controlsEnabled());
        h.vm->toggleRecording();
        // Either state is accepted, because the session may still be starting or already be
        // recording when the call returns; the controls are locked in both.
        QVERIFY(h.vm->isStartingRecording() || h.vm->isRecording());
        QVERIFY(!h.vocabulary.controlsEnabled());
        // Moves the virtual clock on until starting is over, so that the lock is checked in the
        // recording state as well.
        QVERIFY(h.clock->advanceUntil([&] { return !h.vm->isStartingRecording(); }, 5));
        QVERIFY(h.vm->isRecording());
        QVERIFY(!h.vocabulary.controlsEnabled());
        h.stop();
        QVERIFY(h.vocabulary.controlsEnabled());
    }
};

QTEST_MAIN(ContextTabControllersTest)
#include "ContextTabControllersTest.moc"
