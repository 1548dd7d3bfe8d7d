// The Meeting Notes tab's controller over the real session and notes model: which conversation the
// window opens on, the conversation picker and its selection, the reloads of the saved list, and
// an export that fails.

#include <QElapsedTimer>
#include <QTest>
#include <qcoro/qcorotimer.h>

#include <fstream>

#include "Parlune/windows/intelligence/MeetingNotesTabController.h"
#include "Parlune/context/ContextLibrary.h"
#include "Parlune/testing/SessionHarness.h"
#include "Parlune/testing/TaskWaiting.h"

using namespace parlune;
using namespace parlune::testing;
using Provider = parlune::intelligence::MeetingIntelligenceProvider;
using parlune::intelligence::MeetingIntelligenceViewModel;

namespace {

QCoro::Task<std::string> immediateNotes()
{
    co_return std::string("## Summary\nThe plan was agreed.");
}

struct Harness : SessionHarness {
    std::unique_ptr<MeetingIntelligenceViewModel> notes;
    windows::intelligence::MeetingNotesTabController controller;
    std::vector<std::filesystem::path> revealed;
    bool fileManagerAnswers = true;
    bool fileManagerHangs = false; // a file manager that takes the call and never answers

    explicit Harness(std::optional<std::filesystem::path> transcripts = std::nullopt) : SessionHarness("notes-tab")
    {
        if (transcripts)
            dependencies.transcriptsDirectoryOverride = *transcripts;
        dependencies.showInFileManager = [this](const std::filesystem::path& file) -> QCoro::Task<bool> {
            revealed.push_back(file);
            if (fileManagerHangs)
                co_await QCoro::sleepFor(std::chrono::seconds(20));
            co_return fileManagerAnswers;
        };
        build();
        MeetingIntelligenceViewModel::Options options;
        options.notesGenerator = [](std::string, std::string, Provider, CancellationToken) { return immediateNotes(); };
        notes = std::make_unique<MeetingIntelligenceViewModel>(
            std::make_shared<InMemoryPreferences>(),
            std::make_shared<context::ContextMemoryStore>(folder.path() / "ContextMemory"), std::move(options));
        notes->setProvider(Provider::localModel);
        controller.setAppViewModel(vm.get());
        controller.setNotesModel(notes.get());
    }
    ~Harness()
    {
        spinUntil([&] { return !notes->isBusy(); });
        controller.setNotesModel(nullptr);
        controller.setAppViewModel(nullptr);
        notes.reset();
        vm.reset();
    }

    std::filesystem::path writeSaved(const std::string& name)
    {
        const auto path = folder.path() / name;
        std::ofstream(path) << "# Transcript\n";
        return path;
    }
    void speakPhrase()
    {
        for (double t = 0; t < 2.5 - 1e-9; t += 0.05) {
            recording->play(0.05, t < 1.0 ? 0.2f : 0.0f);
            clock->advance(0.05);
        }
    }
    // A recording with one caption, stopped (and saved when transcripts are saved automatically).
    void recordOneCaption()
    {
        start();
        speakPhrase();
        QVERIFY(clock->advanceUntil([&] { return vm->transcriptions().size() == 1; }, 10));
        stop();
    }
    QStringList kinds() const
    {
        QStringList out;
        for (const QVariant& entry : controller.conversations())
            out.append(entry.toMap().value("kind").toString());
        return out;
    }
};

} // namespace

class MeetingNotesTabControllerTest : public QObject {
    Q_OBJECT

private slots:
    // A window opened while nothing is captioned shows the newest saved conversation.
    void openingSelectsTheNewestSavedTranscript_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("selected"); // file name, empty: none
        QTest::newRow("idle with saved transcripts") << "idle"
                                                     << "transcript_2026-03-05_140709.md";
        QTest::newRow("nothing saved") << "empty"
                                       << "";
        QTest::newRow("a selection stays") << "selected"
                                           << "transcript_2026-01-02_090000.md";
        QTest::newRow("while a recording runs") << "recording"
                                                << "";
        QTest::newRow("with captions of this session") << "captions"
                                                       << "";
    }
    void openingSelectsTheNewestSavedTranscript()
    {
        QFETCH(QString, situation);
        Harness h;
        if (situation != "empty") {
            h.writeSaved("transcript_2026-01-02_090000.md");
            h.writeSaved("transcript_2026-03-05_140709.md");
        }
        if (situation == "selected")
            h.vm->savedMeetings().select(h.folder.path() / "transcript_2026-01-02_090000.md");
        if (situation == "recording")
            h.start();
        if (situation == "captions") {
            h.settings->setAutoSaveTranscripts(false);
            h.recordOneCaption();
        }
        h.controller.windowOpened();
        QFETCH(QString, selected);
        const auto& url = h.vm->savedMeetings().url();
        QCOMPARE(url ? QString::fromStdString(url->filename().string()) : QString(), selected);
        if (situation == "recording")
            h.stop();
    }

    void pickerListsAndSelectsConversations()
    {
        Harness h;
        const auto older = h.writeSaved("transcript_2026-01-02_090000.md");
        const auto newer = h.writeSaved("transcript_2026-03-05_140709.md");
        std::filesystem::resize_file(newer, 5'100'000);
        h.controller.reloadSavedConversations();
        QCOMPARE(h.kinds(), (QStringList{"current", "saved", "saved"}));
        QCOMPARE(h.controller.conversations()[0].toMap().value("text").toString(),
                 QStringLiteral("Current conversation"));
        // The size in the unit History shows it in.
        const QString newerText = h.controller.conversations()[1].toMap().value("text").toString();
        QVERIFY2(newerText.endsWith(QStringLiteral(" · 5.1 MB")), qPrintable(newerText));
        QCOMPARE(h.controller.conversationIndex(), 0);

        h.controller.selectConversation(2);
        QCOMPARE(*h.vm->savedMeetings().url(), older);
        QCOMPARE(h.controller.conversationIndex(), 2);
        h.controller.selectConversation(1);
        QCOMPARE(*h.vm->savedMeetings().url(), newer);
        h.controller.selectConversation(0);
        QVERIFY(!h.vm->savedMeetings().url());
        QCOMPARE(h.controller.conversationIndex(), 0);
        // Out of range: nothing changes.
        h.controller.selectConversation(7);
        QVERIFY(!h.vm->savedMeetings().url());
        QVERIFY(!h.controller.selectedNotesFingerprint());
    }

    // Earlier automatic notes are offered after the saved transcripts; choosing a saved meeting
    // leaves them, and a new automatic result reloads the saved list.
    void earlierNotesAndTheirSelection()
    {
        Harness h;
        h.settings->setAutoSaveTranscripts(false);
        h.recordOneCaption();
        const auto snapshot = session::AppViewModel::snapshotOf(h.vm->transcriptions());
        h.notes->generateNotes(snapshot, true, {});
        QVERIFY(spinUntil([&] { return h.notes->recentAutomaticNotes().size() == 1; }));
        // The live transcript's own notes are not an earlier conversation.
        QCOMPARE(h.kinds(), (QStringList{"current"}));

        // A new recording makes those notes an earlier conversation's.
        h.recordOneCaption();
        QVERIFY(session::AppViewModel::snapshotOf(h.vm->transcriptions()).fingerprint != snapshot.fingerprint);
        QCOMPARE(h.kinds(), (QStringList{"current", "earlier"}));
        QVERIFY(h.controller.conversations()[1].toMap().value("text").toString().startsWith("Notes generated "));
        h.controller.selectConversation(1);
        QCOMPARE(*h.controller.selectedNotesFingerprint(), snapshot.fingerprint);
        QCOMPARE(h.controller.conversationIndex(), 1);
        QCOMPARE(h.controller.view().value("content").toString(), QStringLiteral("notes"));
        QVERIFY(h.controller.view().value("notice").toString().startsWith("Earlier conversation"));

        const auto saved = h.writeSaved("transcript_2026-03-05_140709.md");
        h.controller.refreshSavedConversations();
        QCOMPARE(h.kinds(), (QStringList{"current", "saved", "earlier"}));
        QCOMPARE(h.controller.conversationIndex(), 2);
        h.vm->savedMeetings().select(saved);
        QVERIFY(!h.controller.selectedNotesFingerprint());
        QCOMPARE(h.controller.conversationIndex(), 1);
    }

    // A recording that ends adds its saved transcript to the picker without a manual refresh.
    void theEndOfARecordingReloadsTheList()
    {
        Harness h;
        h.controller.windowOpened();
        QCOMPARE(h.kinds(), (QStringList{"current"}));
        h.recordOneCaption();
        QCOMPARE(h.savedFiles().size(), 1u);
        QCOMPARE(h.kinds(), (QStringList{"current", "saved"}));
    }

    void aFailedExportGoesToTheBanner()
    {
        TemporaryFolder other("notes-tab-export");
        const auto blocked = other.path() / "not-a-folder";
        std::ofstream(blocked) << "x";
        Harness h(blocked);
        h.settings->setAutoSaveTranscripts(false);
        h.recordOneCaption();
        h.controller.exportWithTranscript();
        QVERIFY(h.notes->errorMessage());
        QVERIFY2(h.notes->errorMessage()->rfind("Export failed: ", 0) == 0, h.notes->errorMessage()->c_str());
        QVERIFY(h.revealed.empty());

        // The failure is not left on show once the user has moved on: another conversation clears
        // it, and so does the next export (which, failing again, says so anew).
        h.controller.selectConversation(0);
        QVERIFY(!h.notes->errorMessage());
        h.controller.exportWithTranscript();
        QVERIFY(h.notes->errorMessage());
        std::filesystem::remove(blocked);
        std::filesystem::create_directories(blocked);
        h.controller.exportWithTranscript();
        QVERIFY(!h.notes->errorMessage());
        QCOMPARE(h.revealed.size(), 1u);
        // An error of another operation is not the export's to clear.
        h.notes->setErrorMessage(std::string("Could not summarize the conversation: stopped"));
        h.controller.selectConversation(0);
        QVERIFY(h.notes->errorMessage());
    }

    void aSuccessfulExportRevealsTheFile()
    {
        Harness h;
        h.settings->setAutoSaveTranscripts(false);
        h.recordOneCaption();
        h.controller.exportWithTranscript();
        QVERIFY(!h.notes->errorMessage());
        QCOMPARE(h.revealed.size(), 1u);
        QCOMPARE(h.revealed[0].parent_path(), h.folder.path());
        QCOMPARE(h.controller.exportNotice(),
                 QString::fromUtf8(windows::intelligence::MeetingNotesTabController::exportedText) + "\n" +
                     QString::fromStdString(h.folder.path().string()));
        h.controller.selectConversation(0);
        QVERIFY(h.controller.exportNotice().isEmpty());
    }

    // A file manager that never answers delays nothing: the export says where the file went at once,
    // another press meanwhile writes and asks nothing, and after about two seconds the banner names
    // the folder in place of the notice.
    void aFileManagerThatNeverAnswersDelaysNothing()
    {
        Harness h;
        h.settings->setAutoSaveTranscripts(false);
        h.recordOneCaption();
        h.fileManagerHangs = true;
        QElapsedTimer clock;
        clock.start();
        h.controller.exportWithTranscript();
        QVERIFY(h.controller.exportNotice().startsWith(
            QString::fromUtf8(windows::intelligence::MeetingNotesTabController::exportedText)));
        QVERIFY(clock.elapsed() < 500);
        h.controller.exportWithTranscript();
        h.controller.revealSavedTranscript();
        QCOMPARE(h.revealed.size(), 1u);
        QVERIFY(spinUntil([&] { return h.notes->errorMessage().has_value(); }));
        const qint64 waited = clock.elapsed();
        QVERIFY2(waited >= 1500 && waited < 3500, qPrintable(QString::number(waited)));
        QCOMPARE(h.notes->errorMessage(),
                 std::optional<std::string>(
                     std::string(windows::intelligence::MeetingNotesTabController::unrevealedFileText) + "\n" +
                     h.folder.path().string()));
        QVERIFY(h.controller.exportNotice().isEmpty());
        QCOMPARE(h.revealed.size(), 1u);
    }

    // With no file manager to show it, the banner names the folder the file went to; the next
    // export that is shown clears it.
    void anUnansweredRevealNamesTheFolderInTheBanner()
    {
        Harness h;
        h.settings->setAutoSaveTranscripts(false);
        h.recordOneCaption();
        h.fileManagerAnswers = false;
        h.controller.exportWithTranscript();
        QCOMPARE(h.revealed.size(), 1u);
        QCOMPARE(h.notes->errorMessage(),
                 std::optional<std::string>(
                     std::string(windows::intelligence::MeetingNotesTabController::unrevealedFileText) + "\n" +
                     h.folder.path().string()));
        h.fileManagerAnswers = true;
        h.controller.exportWithTranscript();
        QVERIFY(!h.notes->errorMessage());
    }
};

QTEST_MAIN(MeetingNotesTabControllerTest)
#include "MeetingNotesTabControllerTest.moc"
