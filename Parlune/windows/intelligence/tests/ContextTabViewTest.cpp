// The Conversation Intelligence window's Context tab loaded offscreen over the real notes model with a
// small library: what is shown for an empty library, for folders that are all switched off and for a
// mixed library, without a QML warning. Screenshots are saved when PARLUNE_SCREENSHOT_DIR names a folder.

#include <QApplication>
#include <QFileDialog>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <qcoro/qcorotask.h>

#include "Parlune/windows/intelligence/ContextSearchController.h"
#include "Parlune/windows/intelligence/MeetingNotesTabController.h"
#include "Parlune/windows/common/testing/RecordingNavigator.h"
#include "Parlune/context/ContextLibrary.h"
#include "Parlune/intelligence/MeetingIntelligenceViewModel.h"
#include "Parlune/intelligence/tests/NotesFakes.h"
#include "Parlune/session/AppViewModel.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/PreferenceDomain.h"
#include "Parlune/testing/SessionFakes.h"
#include "Parlune/testing/TemporaryFolder.h"
#include "Parlune/testing/WindowUnderTest.h"
#include "ParluneQmlPlugins.h"
#include "core/AtomicFile.h"

using namespace parlune;
using context::ContextIndexState;
using context::ContextIndexStatus;
using context::ContextMemory;
using testing::allOf;
using testing::named;
using testing::saveScreenshot;
namespace fs = std::filesystem;

namespace {

// Builds made-up folder libraries, opens the real window over them and checks what its visible
// items say. The helpers make library entries and read texts out of the item tree. Each test then
// creates its own window fixture, which writes the library to disk, builds the session and notes
// models, and loads the QML with a navigator that links them. Loading, searching and indexing
// finish later, so tests spin the event loop and a virtual clock together until a condition holds,
// and only then compare texts. QML warnings are checked at the end of each test.
ContextMemory memory(const std::string& name, int sources, std::optional<ContextIndexState> state, bool enabled = true)
{
    ContextMemory m;
    m.id = context::Uuid::random();
    m.name = name;
    m.folderPath = "/home/user/Documents/" + name;
    m.updatedAt = 787000000;
    m.isEnabled = enabled;
    m.report.includedFiles = sources;
    m.report.skippedEntries = 2;
    for (int i = 0; i < sources; ++i) {
        context::ContextSource source{"docs/chapter-" + std::to_string(i) + ".md", 100, 5.0, {}};
        m.sources.push_back(source);
        // A folder with no index state gets a summary for every source, while one with a state
        // gets them only up to its completed count. Ten sources with three completed give
        // summaries for chapters 0, 1 and 2.
        if (!state || i < state->completedFiles)
            m.fileSummaries.push_back({source,
                                       std::string(64, 'a'),
                                       "Chapter " + std::to_string(i) + " of " + name +
                                           " covers the release plan, the budget review and the launch checklist.",
                                       787000000,
                                       i == 0,
                                       {}});
    }
    m.summary = name + " holds the release plan, the budget review and the launch checklist.";
    // The move has to stay below the loop, which still reads the completed count from this state.
    m.indexState = std::move(state);
    return m;
}

// The counts are positional, so the last three are easily swapped: 24, 24, 0, 3, 5 means 24 files,
// 24 completed, none failed, 3 skipped and 5 reused.
ContextIndexState state(ContextIndexStatus status, int total, int completed, int failed = 0, int skipped = 0,
                        int reused = 0)
{
    ContextIndexState s;
    s.status = status;
    s.totalFiles = total;
    s.completedFiles = completed;
    s.failedFiles = failed;
    s.skippedFiles = skipped;
    s.reusedFiles = reused;
    return s;
}

// Whether a visible item of the tree has a text that contains `text`.
bool shows(QQuickItem* root, const QString& text)
{
    // An item without a text property yields an empty string and so cannot match, as long as the
    // text looked for is not empty itself. Hidden items are passed over, so text that is loaded
    // but not on show does not count.
    for (QQuickItem* item : allOf<QQuickItem>(root))
        if (item->isVisible() && item->property("text").toString().contains(text))
            return true;
    return false;
}

// The texts of the visible items called `name`, in tree order.
QStringList textsOf(QQuickItem* root, const QString& name)
{
    // Comparing the whole list checks the number and order of the items as well as their words. An
    // empty list means that no such item is visible at present.
    QStringList out;
    for (QQuickItem* item : allOf<QQuickItem>(root))
        if (item->isVisible() && item->objectName() == name)
            out.append(item->property("text").toString());
    return out;
}

// Owns everything the window runs on. Members are destroyed in reverse order of declaration, so
// the folder, settings and clock come before the models that use them. The window object belongs
// to the base class and would outlive all of these members, which is why the destructor drops it
// by hand.
struct Window : testing::WindowUnderTest {
    testing::TemporaryFolder folder{"context-tab-view"};
    // The session model is given only a raw pointer to these settings, so they must be declared
    // before it.
    AppSettings settings{std::make_shared<InMemoryPreferences>(), false};
    std::shared_ptr<testing::VirtualClock> clock = std::make_shared<testing::VirtualClock>();
    std::unique_ptr<session::AppViewModel> viewModel;
    std::unique_ptr<parlune::intelligence::MeetingIntelligenceViewModel> notes;
    std::unique_ptr<windows::common::RecordingNavigator> navigator;

    explicit Window(const std::vector<ContextMemory>& library,
                    parlune::intelligence::MeetingIntelligenceViewModel::Options options = {})
    {
        session::AppViewModel::Dependencies dependencies;
        dependencies.settings = &settings;
        dependencies.clock = clock;
        dependencies.transcriptsDirectoryOverride = folder.path() / "Transcripts";
        viewModel = std::make_unique<session::AppViewModel>(std::move(dependencies));
        const auto directory = folder.path() / "ContextMemory";
        // The file has to be there before the store and the model are made over this directory. An
        // empty library writes no file at all, which is how the tests get the state of a person
        // who never added a folder.
        if (!library.empty())
            writeFileAtomically(directory / "contexts.json", context::encodeLibrary(library));
        notes = std::make_unique<parlune::intelligence::MeetingIntelligenceViewModel>(
            std::make_shared<InMemoryPreferences>(), std::make_shared<context::ContextMemoryStore>(directory),
            std::move(options));
        notes->setProvider(parlune::intelligence::MeetingIntelligenceProvider::localModel);
        // Three phrases separated by commas, which the vocabulary preview is later expected to
        // count as 3.
        notes->setVocabulary("Quorvane, Nimbus, launch checklist");
        navigator = std::make_unique<windows::common::RecordingNavigator>();
        navigator->tray = false;
        // A raw pointer into the model owned above, so the navigator must go before the model
        // does.
        navigator->notes = notes.get();
        // Runs last because the window is handed the finished models. If the QML cannot be loaded
        // the object stays null, so the tests check it first and print the warnings as the reason.
        create(QStringLiteral("qrc:/Parlune/windows/intelligence/ConversationIntelligenceWindow.qml"), viewModel.get(),
               static_cast<windows::common::Navigator*>(navigator.get()));
    }
    ~Window()
    {
        // The window goes first, while the navigator and the models that its QML reads are still
        // alive.
        object.reset();
        // The window's searches and previews wake from their last wait and end.
        clock->advance(1.5);
        // The navigator points at the notes model and is dropped before it. The session model
        // follows when the members are destroyed, ahead of the settings it points to.
        navigator.reset();
        notes.reset();
    }
    // Runs the event loop, with the session's time moving on, until `done` holds.
    bool until(const std::function<bool()>& done)
    {
        // The limit is measured in real time, because the virtual clock moves on with every round
        // and says nothing about a test that hangs.
        QElapsedTimer timer;
        timer.start();
        // The condition is tested before any work is done, so one that already holds returns at
        // once without handling events or moving the clock.
        while (!done()) {
            if (timer.elapsed() > 20000)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            // Virtual time advances by a fixed step per round, whatever the round really took.
            // Waits on the session's clock therefore pass quickly, and a condition that needs 1.0
            // of it takes about 20 rounds.
            clock->advance(0.05);
        }
        return true;
    }
    bool loaded() const { return notes->isLoaded(); }
};

} // namespace

// Qt Test runs each private slot as a test of its own. A failed check returns from the slot at
// once, and the local window's destructor still takes everything down in order.
class ContextTabViewTest : public QObject {
    Q_OBJECT

private slots:
    void emptyLibrary()
    {
        Window w({});
        QVERIFY2(w.object, qPrintable(w.harness.warnings().join('\n')));
        w.window()->show();
        QVERIFY(w.until([&] { return w.loaded(); }));
        QVERIFY(named(w.root(), "noSavedContext")->isVisible());
        QVERIFY(named(w.root(), "vocabularySection")->isVisible());
        // With no folder there is nothing to search, so the section is hidden rather than shown
        // empty.
        QVERIFY(!named(w.root(), "searchSection")->isVisible());
        QVERIFY(named(w.root(), "addFolderButton")->property("enabled").toBool());
        QVERIFY(shows(w.root(), "Saved context is used for meeting notes."));
        // The preview appears some time after loading, so it is waited for before its exact text
        // is compared.
        QVERIFY(w.until([&] { return !textsOf(w.root(), "vocabularyPreview").isEmpty(); }));
        QCOMPARE(textsOf(w.root(), "vocabularyPreview"), QStringList{"▸ Next recording’s vocabulary: 3 phrases"});
        saveScreenshot(w.window(), "context-tab-empty");
        QVERIFY2(w.harness.warnings().isEmpty(), qPrintable(w.harness.warnings().join('\n')));
    }

    // The Meeting Notes tab replaces the Context tab; the window's context search keeps running.
    void switchingToTheNotesTab()
    {
        Window w({memory("Handbook", 3, state(ContextIndexStatus::completed, 3, 3))});
        QVERIFY2(w.object, qPrintable(w.harness.warnings().join('\n')));
        w.window()->show();
        // Waiting for a search result as well as for loading makes sure the context search has run
        // before the tab is switched.
        QVERIFY(w.until([&] { return w.loaded() && shows(w.root(), "Handbook / docs/chapter-0.md"); }));
        w.navigator->setIntelligenceTab(QStringLiteral("notes"));
        QVERIFY(w.until([&] { return named(w.root(), "notesTab")->isVisible(); }));
        QVERIFY(!named(w.root(), "contextTab")->isVisible());
        QVERIFY(named(w.root(), "generateButton")->isVisible());
        saveScreenshot(w.window(), "notes-tab");
        // A folder switched off while the notes are shown changes what the search offers.
        w.notes->setMemoryEnabled(w.notes->memories()[0].id, false);
        // Switching a folder off may still be at work when the call returns, so the tab is changed
        // back only once the model is idle.
        QVERIFY(w.until([&] { return !w.notes->isBusy(); }));
        w.navigator->setIntelligenceTab(QStringLiteral("context"));
        QVERIFY(w.until([&] { return named(w.root(), "contextTab")->isVisible(); }));
        // The only folder is now off, so the section must have gone although it was there before
        // the switch.
        QVERIFY(!named(w.root(), "searchSection")->isVisible());
        QVERIFY2(w.harness.warnings().isEmpty(), qPrintable(w.harness.warnings().join('\n')));
    }

    // The window is kept when closed: showing it again redoes its opening work, and the context
    // search rests while it is hidden.
    void reopeningTheWindow()
    {
        Window w({memory("Handbook", 3, state(ContextIndexStatus::completed, 3, 3))});
        QVERIFY2(w.object, qPrintable(w.harness.warnings().join('\n')));
        w.window()->show();
        QVERIFY(w.until([&] { return w.loaded(); }));
        auto* notesTab = w.window()->findChild<windows::intelligence::MeetingNotesTabController*>();
        auto* search = w.window()->findChild<windows::intelligence::ContextSearchController*>();
        QVERIFY(notesTab && search);
        // The first search, with a blank field, must have run before the window is hidden. The
        // later checks read this optional without testing it again.
        QVERIFY(w.until([&] { return search->lastQuery().has_value(); }));
        // Nothing is saved yet, so the picker holds just the entry for the current conversation.
        QCOMPARE(notesTab->conversations().size(), 1);

        w.window()->hide();
        search->setContextSearch(QStringLiteral("budget"));
        // Only the clock is moved here. The last query must still be the blank one, which shows
        // that the new text was not searched while the window was hidden.
        w.clock->advance(0.4);
        QCOMPARE(*search->lastQuery(), std::string());
        std::filesystem::create_directories(w.folder.path() / "Transcripts");
        const auto saved = w.folder.path() / "Transcripts" / "transcript_2026-03-05_140709.md";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the window lists the folder.
        std::ofstream(saved) << "# Transcript\n";

        w.window()->show();
        // Showing the window again reads the saved list anew: the current conversation plus the
        // file just written makes 2. The newest saved transcript is then the selected one.
        QVERIFY(w.until([&] { return notesTab->conversations().size() == 2; }));
        QCOMPARE(*w.viewModel->savedMeetings().url(), saved);
        // The text set while the window was hidden is not lost; its search runs once the window is
        // back.
        QVERIFY(w.until([&] { return *search->lastQuery() == "budget"; }));
        QVERIFY2(w.harness.warnings().isEmpty(), qPrintable(w.harness.warnings().join('\n')));
    }

    void foldersAllSwitchedOff()
    {
        Window w({memory("Handbook", 3, state(ContextIndexStatus::completed, 3, 3), false)});
        QVERIFY2(w.object, qPrintable(w.harness.warnings().join('\n')));
        w.window()->show();
        QVERIFY(w.until([&] { return w.loaded(); }));
        // The hint for an empty library depends on having no folders, not on having none enabled,
        // so it stays away here and the folder's card is still listed.
        QVERIFY(!named(w.root(), "noSavedContext")->isVisible());
        QVERIFY(!named(w.root(), "searchSection")->isVisible());
        QVERIFY(shows(w.root(), "Handbook"));
        QVERIFY2(w.harness.warnings().isEmpty(), qPrintable(w.harness.warnings().join('\n')));
    }

    void mixedLibrary()
    {
        // One folder for each kind of card: fully indexed, finished with failures, paused part of
        // the way, and one with summaries but no index state.
        Window w({memory("Product Docs", 24, state(ContextIndexStatus::completed, 24, 24, 0, 3, 5)),
                  memory("Design Specs", 6, state(ContextIndexStatus::completed, 6, 4, 2)),
                  memory("Launch Repo", 10, state(ContextIndexStatus::paused, 10, 3)),
                  memory("Old Notes", 2, std::nullopt)});
        QVERIFY2(w.object, qPrintable(w.harness.warnings().join('\n')));
        w.window()->show();
        QVERIFY(w.until([&] { return w.loaded(); }));
        QVERIFY(named(w.root(), "searchSection")->isVisible());
        QVERIFY(shows(w.root(), "24 of 24 files processed · Indexing complete"));
        // Failed files count as processed: 4 completed and 2 failed make 6 of 6. The 3 skipped
        // files of the first folder are not added to its 24.
        QVERIFY(shows(w.root(), "6 of 6 files processed · Needs retry"));
        QVERIFY(shows(w.root(), "2 files need another attempt. Resume retries them."));
        QVERIFY(shows(w.root(), "3 of 10 files processed · Paused"));
        QVERIFY(shows(w.root(), "This folder has an earlier partial overview."));
        // One label for each card, in library order. It follows the index status, so both
        // completed folders say the same, and the folder without a state is offered a first full
        // run.
        QCOMPARE(textsOf(w.root(), "indexButton"), (QStringList{"Refresh", "Refresh", "Resume", "Index All Files"}));
        // The blank search field lists saved summaries of the enabled folders.
        QVERIFY(w.until([&] { return shows(w.root(), "Product Docs / docs/chapter-0.md"); }));
        QVERIFY(shows(w.root(), "Partial source excerpt"));
        saveScreenshot(w.window(), "context-tab-top");

        {
            // The scroll view's content item is the flickable that does the scrolling, so setting
            // its position moves the page without any mouse events.
            auto* flickable = named(w.root(), "contextScroll")->property("contentItem").value<QQuickItem*>();
            flickable->setProperty("contentY", 330);
            saveScreenshot(w.window(), "context-tab-cards");
            flickable->setProperty("contentY", 0);
        }
        // Opening the first card's overview shows 20 of its 24 links and "Show more source links".
        auto* disclosure = named(w.root(), "overviewDisclosure");
        QVERIFY(disclosure);
        // Raising the signal by name needs no pointer position, so it works wherever the page
        // happens to be scrolled.
        QMetaObject::invokeMethod(disclosure, "clicked");
        // Chapters are numbered from 0, so chapter 19 is the twentieth link and the last one
        // shown, and chapter 20 must be missing.
        QVERIFY(w.until([&] { return shows(w.root(), "docs/chapter-19.md"); }));
        QVERIFY(!shows(w.root(), "docs/chapter-20.md"));
        QVERIFY(shows(w.root(), "Show more source links"));
        auto* scroll = named(w.root(), "contextScroll");
        auto* flickable = scroll->property("contentItem").value<QQuickItem*>();
        QVERIFY(flickable);
        flickable->setProperty("contentY", 420);
        saveScreenshot(w.window(), "context-tab-overview");
        // The content height less the visible height is the furthest scroll position, which puts
        // the end of the page in view.
        flickable->setProperty("contentY",
                               flickable->property("contentHeight").toReal() - flickable->property("height").toReal());
        saveScreenshot(w.window(), "context-tab-search");

        // "Forget" asks first.
        auto* forget = named(w.root(), "forgetButton");
        QMetaObject::invokeMethod(forget, "clicked");
        // A popup is drawn in the window's overlay and not inside the item that opened it, so the
        // search starts at the window's content item.
        QVERIFY(w.until([&] { return shows(w.window()->contentItem(), "Forget “Product Docs”?"); }));
        saveScreenshot(w.window(), "context-tab-forget");
        // The click alone must remove nothing; all four folders are still there while the question
        // is open, and again after it is turned down.
        QCOMPARE(w.notes->memories().size(), 4u);
        auto* dialog = w.window()->findChild<QObject*>("forgetDialog");
        QVERIFY(dialog);
        QVERIFY(dialog->property("visible").toBool());
        QMetaObject::invokeMethod(dialog, "reject");
        QVERIFY(w.until([&] { return !dialog->property("visible").toBool(); }));
        QCOMPARE(w.notes->memories().size(), 4u);
        // Asked again, and confirmed: the folder's entry goes.
        QMetaObject::invokeMethod(named(w.root(), "forgetButton"), "clicked");
        QVERIFY(w.until([&] { return dialog->property("visible").toBool(); }));
        QMetaObject::invokeMethod(dialog, "accept");
        QVERIFY(w.until([&] { return w.notes->memories().size() == 3u && !w.notes->isBusy(); }));
        QVERIFY(!dialog->property("visible").toBool());
        // The cards are rebuilt after the model changes, hence the wait. The names left also prove
        // that it was the first folder that went.
        QVERIFY(w.until([&] {
            return textsOf(w.root(), "memorySwitch") == QStringList{"Design Specs", "Launch Repo", "Old Notes"};
        }));

        // The folder dialog is a window of its own over this one that stays above the caption
        // panel (which stays above ordinary windows), and its selected row is drawn readably.
        const auto openChooser = [&]() -> QFileDialog* {
            QMetaObject::invokeMethod(named(w.root(), "addFolderButton"), "clicked");
            // The result stays null when the wait runs out, and the caller checks it. A check
            // macro cannot be used in here, because it returns without a value.
            QFileDialog* shown = nullptr;
            // The dialog is a widget, so it is looked for among the application's top-level
            // widgets and not in the QML tree. Asking for a visible one passes over an earlier
            // dialog that is closed but not yet deleted.
            w.until([&] {
                for (QWidget* top : QApplication::topLevelWidgets())
                    if (auto* panel = qobject_cast<QFileDialog*>(top); panel && panel->isVisible())
                        shown = panel;
                return shown != nullptr;
            });
            return shown;
        };
        QFileDialog* chooser = openChooser();
        QVERIFY(chooser);
        QCOMPARE(chooser->windowTitle(), QStringLiteral("Add Conversation Context"));
        QCOMPARE(QDir(chooser->directory()).absolutePath(), QDir::homePath());
        QVERIFY(chooser->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        QCOMPARE(chooser->windowHandle()->transientParent(), w.window());
        const QPalette rows = chooser->palette();
        // Both colour groups are checked because Qt draws the selected row with the inactive one
        // when the dialog loses the focus.
        QVERIFY(testing::contrast(rows.color(QPalette::Active, QPalette::Highlight),
                                  rows.color(QPalette::Active, QPalette::HighlightedText)) >= 4.5);
        QVERIFY(testing::contrast(rows.color(QPalette::Inactive, QPalette::Highlight),
                                  rows.color(QPalette::Inactive, QPalette::HighlightedText)) >= 4.5);

        // Add takes the folder the person is in, not its first child; a selected child is taken.
        testing::TemporaryFolder documents("context-add");
        // Folders are compared as plain strings further down, so links in the temporary path are
        // resolved first. Only the parent can be resolved here, since the new folder does not
        // exist yet.
        const auto specs = fs::canonical(documents.path()) / "Specs";
        // The subfolder is there to be wrongly picked: entering its parent and accepting must add
        // the parent.
        fs::create_directories(specs / "Drafts");
        fs::create_directories(specs.parent_path() / "Notes");
        std::ofstream(specs / "plan.md") << "# Plan\nThe launch plan.\n";
        std::ofstream(specs.parent_path() / "Notes" / "notes.md") << "# Notes\nMeeting notes.\n";
        const auto added = [&](const fs::path& folder) {
            return std::any_of(w.notes->memories().begin(), w.notes->memories().end(),
                               [&](const ContextMemory& m) { return m.folderPath == folder.string(); });
        };
        chooser->setDirectory(QString::fromStdString(specs.string()));
        // The dialog's own accept is protected in Qt, so it is called by name through the
        // meta-object.
        QMetaObject::invokeMethod(chooser, "accept");
        QVERIFY(w.until([&] { return added(specs) && !w.notes->isBusy(); }));
        QVERIFY(!added(specs / "Drafts"));
        chooser = openChooser();
        QVERIFY(chooser);
        chooser->setDirectory(QString::fromStdString(specs.parent_path().string()));
        // Here a child is selected while its parent is the current folder, so the child must be
        // the one added.
        chooser->selectFile(QStringLiteral("Notes"));
        QMetaObject::invokeMethod(chooser, "accept");
        QVERIFY(w.until([&] { return added(specs.parent_path() / "Notes") && !w.notes->isBusy(); }));
        chooser = openChooser();
        QVERIFY(chooser);
        if (const QString shots = qEnvironmentVariable("PARLUNE_SCREENSHOT_DIR"); !shots.isEmpty()) {
            chooser->setDirectory(QString::fromStdString(specs.parent_path().string()));
            chooser->selectFile(QStringLiteral("Specs"));
            // The dialog lists a directory in the background, so the picture needs a moment of
            // real time for the rows to appear.
            QTest::qWait(300);
            chooser->grab().save(shots + QStringLiteral("/context-tab-folder-dialog.png"));
        }
        QMetaObject::invokeMethod(chooser, "reject");
        QVERIFY(!w.notes->isBusy());
        QStringList warnings = w.harness.warnings();
        // Platform plugins such as the offscreen one log this line for window operations they
        // lack, and the widget dialog brings some on. Lines with this beginning are dropped from
        // the copy; anything else still fails the test.
        warnings.removeIf(
            [](const QString& line) { return line.startsWith(QStringLiteral("This plugin does not support")); });
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
    }

    // Prepare over a download that stops at 42 per cent until the test lets it go on: the footer
    // shows the per cent in its line and as a bar in place of the spinner, then the outcome alone.
    void downloadProgressInTheFooter()
    {
        // The loader waits on this flag while the test keeps running the event loop, so it is
        // atomic. Shared ownership keeps it alive for as long as the loader holds its copy.
        auto release = std::make_shared<std::atomic<bool>>(false);
        parlune::intelligence::MeetingIntelligenceViewModel::Options options;
        options.engine.localModelDownloaded = [] { return false; };
        options.engine.loader =
            [release](const CancellationToken& token,
                      const parlune::intelligence::MeetingIntelligenceEngine::DownloadProgress& progress)
            -> std::shared_ptr<parlune::intelligence::LocalNotesModel> {
            progress(0.42);
            // Cancelling ends the wait too, so a load that is given up does not spin on when the
            // flag is never set.
            while (!*release && !token.isCancelled())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // A cancelled load leaves here by an exception and never hands back a model.
            token.throwIfCancelled();
            progress(1.0);
            return std::make_shared<parlune::intelligence::testing::FakeLocalModel>();
        };
        Window w({}, std::move(options));
        QVERIFY2(w.object, qPrintable(w.harness.warnings().join('\n')));
        w.window()->show();
        QVERIFY(w.until([&] { return w.loaded(); }));
        QVERIFY(!named(w.root(), "footerDownload")->isVisible());

        QMetaObject::invokeMethod(named(w.root(), "prepareProviderButton"), "clicked");
        // Asking for the first text by value gives an empty string when no status is visible, so
        // the wait can start before the line appears.
        QVERIFY(w.until([&] { return textsOf(w.root(), "footerStatus").value(0).endsWith("42%"); }));
        QCOMPARE(textsOf(w.root(), "footerStatus"), QStringList{"Downloading the local model… 42%"});
        QQuickItem* bar = named(w.root(), "footerDownload");
        QVERIFY(bar->isVisible());
        // The bar takes the fraction as reported, while the status line turns the same 0.42 into
        // 42%.
        QCOMPARE(bar->property("value").toDouble(), 0.42);
        QVERIFY(!named(w.root(), "footerSpinner")->isVisible());
        QVERIFY(!named(w.root(), "prepareProviderButton")->property("enabled").toBool());
        saveScreenshot(w.window(), "intelligence-footer-download");

        *release = true;
        // With the flag set the loader reports 1.0 and returns its fake model, and the model
        // becomes idle. Until then it would have waited for as long as it was let.
        QVERIFY(w.until([&] { return !w.notes->isBusy(); }));
        QCOMPARE(textsOf(w.root(), "footerStatus"), QStringList{"Qwen3.5 4B (local download) is ready"});
        // The pointer taken during the download is used again here, which relies on the bar being
        // hidden and not destroyed.
        QVERIFY(!bar->isVisible());
        QVERIFY(!named(w.root(), "footerSpinner")->isVisible());
        QVERIFY2(w.harness.warnings().isEmpty(), qPrintable(w.harness.warnings().join('\n')));
    }
};

// The test needs an application object that supports widgets, because the folder chooser is a
// widget dialog inside a QML program.
QTEST_MAIN(ContextTabViewTest)
#include "ContextTabViewTest.moc"
