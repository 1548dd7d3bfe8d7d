// The transcript history's presenter: the search, Copy All and the counts; over the session on
// fakes, the tab it opens on, the export's outcomes, the saved list, an opened and an unreadable
// transcript, the refresh when notes are written, and deletion through the trash with its questions.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include <fstream>
#include <iterator>

#include "Parlune/windows/history/HistoryPresenter.h"
#include "Parlune/transcripts/TranscriptFileReading.h"
#include "Parlune/testing/ConsoleCapture.h"
#include "Parlune/testing/SessionHarness.h"
#include "Parlune/testing/TaskWaiting.h"
#include "Parlune/testing/TemporaryFolder.h"

using namespace parlune;
using parlune::captions::TranscriptionItem;
using parlune::captions::TranscriptionItemPtr;
using parlune::windows::history::HistoryDesktop;
using parlune::windows::history::HistoryPresenter;
namespace fs = std::filesystem;

namespace {

// The fixed date and the default time of 09:05:07 let tests compare stamps literally. Each call
// draws a new random id, so captions with the same words are still separate items.
TranscriptionItemPtr caption(const QString& original, const QString& translated = {}, QTime time = QTime(9, 5, 7))
{
    return TranscriptionItem::make(QUuid::createUuid(), QDateTime(QDate(2026, 3, 14), time), original, translated,
                                   QStringLiteral("en"), true);
}

// Binary mode writes the bytes unchanged, which the malformed UTF-8 file needs. The stream is a
// temporary, so it is flushed and closed by the end of the statement and the file can be read at
// once.
void writeFile(const fs::path& file, const std::string& text)
{
    std::ofstream(file, std::ios::binary) << text;
}

// Reads the whole file byte for byte. A file that cannot be opened gives an empty string.
std::string readFile(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A session on fakes whose captions say `nextText`, and a desktop that records every call.
struct Harness : testing::SessionHarness {
    HistoryPresenter presenter;
    // What the fake recognizer answers next. It is read when a transcription is asked for, so a
    // test sets it before the phrase is spoken.
    std::string nextText = "hello";
    // The desktop calls in order, each as a verb and a file name, folder name or copied text.
    // Moves to the trash are not entered: those are seen by the file's place in the trash folder.
    std::vector<std::string> calls;
    // When false, moveToTrash refuses and leaves the file where it is.
    bool trashAvailable = true;
    // The answer both reveal fakes give. It is read at each call, so a test can change it midway.
    bool fileManagerAnswers = true;
    fs::path trash;

    Harness() : SessionHarness("history")
    {
        recording->transcribe = [this](const speech::LocalSpeechSegmenter::Update&) {
            // The text is a by-value parameter, so it is copied into the coroutine's own frame. A
            // capture would live in this temporary lambda, which is gone by the end of the
            // statement, and a later change of nextText does not reach a task already made.
            return [](std::string text) -> QCoro::Task<std::string> { co_return text; }(nextText);
        };
        // The trash lies beside the transcripts folder and not in it, so a trashed file drops out
        // of the listing and the rename stays within one temporary folder.
        trash = folder.path() / "trash";
        fs::create_directories(trash);
        // Set before build(), and a test that needs another folder replaces it before then too.
        dependencies.transcriptsDirectoryOverride = folder.path() / "transcripts";
        fs::create_directories(*dependencies.transcriptsDirectoryOverride);
        HistoryDesktop desktop;
        // Nothing is awaited here or in openFolder, so the answer is ready as soon as the
        // presenter asks. Tests can therefore check the reveal notice right after the action.
        desktop.showInFileManager = [this](const fs::path& file) -> QCoro::Task<bool> {
            calls.push_back("show " + file.filename().string());
            co_return fileManagerAnswers;
        };
        desktop.openFolder = [this](const fs::path& path) -> QCoro::Task<bool> {
            calls.push_back("folder " + path.filename().string());
            co_return fileManagerAnswers;
        };
        desktop.copyToClipboard = [this](const QString& text) { calls.push_back("copy " + text.toStdString()); };
        desktop.moveToTrash = [this](const fs::path& file) {
            if (!trashAvailable)
                return false;
            fs::rename(file, trash / file.filename());
            return true;
        };
        desktop.remove = [this](const fs::path& file) {
            calls.push_back("remove " + file.filename().string());
            fs::remove(file);
        };
        presenter.setDesktop(desktop);
    }
    // The view model is held by the base and would otherwise be let go only after the presenter
    // and the other members here are destroyed. Releasing it first means they still exist while it
    // goes.
    ~Harness() { vm.reset(); }
    // The presenter is given the view model only once the base has built it. Tests write their
    // files and change the dependencies before this call.
    void build()
    {
        SessionHarness::build();
        presenter.setAppViewModel(vm.get());
    }
    fs::path transcripts() const { return *dependencies.transcriptsDirectoryOverride; }
    // One recorded phrase per text, the session still running.
    void record(const std::vector<std::string>& texts)
    {
        start();
        for (const std::string& text : texts) {
            nextText = text;
            // QVERIFY returns from this helper only. The test function that called it goes on,
            // already marked as failed.
            QVERIFY(speakPhrase());
        }
    }
    // The window appears, and its listing, which leaves the main thread, comes back.
    bool appear()
    {
        presenter.appeared();
        return listed();
    }
    bool listed()
    {
        // This is true at once when no listing is running, so it belongs after the action that
        // starts one. It tells that the listing ended, not what it found.
        return testing::spinUntil([&] { return !presenter.isListing(); });
    }
    // Opens a saved row and waits for its reading, which leaves the main thread.
    bool open(int row)
    {
        // The state has to be loading as soon as open() returns, otherwise this gives up without
        // waiting. A true result says only that the reading ended: the state may be opened or
        // error, and the caller checks which.
        presenter.open(row);
        if (presenter.savedState() != QStringLiteral("loading"))
            return false;
        return testing::spinUntil([&] { return presenter.savedState() != QStringLiteral("loading"); });
    }
    // The names in the order of the presenter's rows, so an index found here is the row number
    // that open() takes.
    QStringList savedNames() const
    {
        QStringList names;
        for (const QVariant& row : presenter.savedRows())
            names << row.toMap().value(QStringLiteral("filename")).toString();
        return names;
    }
};

} // namespace

// A file manager on the private session bus that takes every ShowItems call and never answers.
class SilentFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

public:
    // One entry per ShowItems call, which lets a test count how often the presenter really asked.
    std::vector<QStringList> calls;

public slots:
    // Qt D-Bus fills in the trailing message parameter itself and leaves it out of the method's
    // D-Bus signature, so callers still pass just the list and the string.
    void ShowItems(const QStringList& uris, const QString& startupId, const QDBusMessage& message)
    {
        Q_UNUSED(startupId);
        // Without this Qt D-Bus would send an empty reply when the slot returns, and the caller
        // would take that for an answer.
        message.setDelayedReply(true);
        calls.push_back(uris);
    }
};

// Qt Test runs each private slot as a test, and a slot whose name ends in _data supplies the rows
// for the one it is named after. The tests that need a session build their own Harness, but the
// environment, the working directory and the bus belong to the whole process, so tests that alter
// them put them back.
class HistoryPresenterTest : public QObject {
    Q_OBJECT

private slots:
    void searchMatchesTheShownTextIgnoringCase_data()
    {
        // Column names and types have to match the QFETCH lines in the test. The numbers are
        // positions in its three captions: 0 is hello world, 1 is Bonjour shown as Good morning, 2
        // is Un café noir.
        QTest::addColumn<QString>("search");
        QTest::addColumn<QList<int>>("found");
        QTest::newRow("empty shows all") << "" << QList<int>{0, 1, 2};
        QTest::newRow("capitals find lower case") << "HELLO" << QList<int>{0};
        QTest::newRow("translation is searched") << "MORNING" << QList<int>{1};
        // Caption 1 shows its translation, so its original is not part of the text searched.
        QTest::newRow("original behind a translation is not") << "bonjour" << QList<int>{};
        // Each of the three shown texts has a space in it, so all three are found.
        QTest::newRow("a space is a search") << " " << QList<int>{0, 1, 2};
        // Ignoring case does not make é equal to e.
        QTest::newRow("accents count") << "cafe" << QList<int>{};
    }

    void searchMatchesTheShownTextIgnoringCase()
    {
        QFETCH(QString, search);
        QFETCH(QList<int>, found);
        const std::vector<TranscriptionItemPtr> items{caption("hello world"), caption("Bonjour", "Good morning"),
                                                      caption("Un café noir")};
        QList<int> result;
        // Turns each item found back into its position in the input. An item that is not among the
        // inputs would come out as 3, which no row expects.
        for (const auto& item : windows::history::filteredTranscript(items, search))
            result << static_cast<int>(std::find(items.begin(), items.end(), item) - items.begin());
        QCOMPARE(result, found);
    }

    void copyAllWritesEveryCaptionWithItsTranslation()
    {
        // The three cases are no translation, a translation equal to the original, and a different
        // one. Only the last gets an arrow line, and the text ends without a line break.
        const std::vector<TranscriptionItemPtr> items{caption("hello world", {}, QTime(9, 5, 7)),
                                                      caption("same", "same", QTime(9, 5, 9)),
                                                      caption("Bonjour", "Good morning", QTime(10, 0, 0))};
        QCOMPARE(windows::history::copyAllText(items), QStringLiteral("[09:05:07] hello world\n"
                                                                      "[09:05:09] same\n"
                                                                      "[10:00:00] Bonjour\n  \u2192 Good morning"));
    }

    // Saved transcripts are dated in the locale's medium date and short time, not one fixed pattern.
    void datesFollowTheLocale_data()
    {
        // The rows hold pieces of the text and not the whole. US English expects just 2:07, since
        // the space ICU puts before PM differs between its releases and may be a narrow no-break
        // one.
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("date");
        QTest::addColumn<QString>("time");
        QTest::newRow("US English") << "en_US"
                                    << "Mar 5, 2026"
                                    << "2:07";
        QTest::newRow("British English") << "en_GB"
                                         << "5 Mar 2026"
                                         << "14:07";
        QTest::newRow("German") << "de_DE"
                                << "05.03.2026"
                                << "14:07";
    }

    void datesFollowTheLocale()
    {
        QFETCH(QString, locale);
        QFETCH(QString, date);
        QFETCH(QString, time);
        using namespace std::chrono;
        // The moment is 14:07:09 in UTC and the formatting names UTC as well, so the time zone of
        // the machine cannot shift the hour or the day.
        const transcripts::TimePoint when = sys_days{year{2026} / 3 / 5} + 14h + 7min + 9s;
        const QString text = windows::history::savedTranscriptDateText(when, {locale.toStdString(), "UTC"});
        // ICU's English patterns can join a date and a time with the word at, and the last
        // condition rules that form out.
        QVERIFY2(text.startsWith(date) && text.contains(time) && !text.contains(QStringLiteral(" at ")),
                 qPrintable(text));
    }

    void countTexts()
    {
        // Only exactly one takes the singular, so zero reads as a plural.
        QCOMPARE(windows::history::savedTranscriptCountText(0), QStringLiteral("0 transcripts"));
        QCOMPARE(windows::history::savedTranscriptCountText(1), QStringLiteral("1 transcript"));
        QCOMPARE(windows::history::savedTranscriptCountText(2), QStringLiteral("2 transcripts"));
        Harness h;
        h.build();
        QCOMPARE(h.presenter.segmentCountText(), QStringLiteral("0 segments"));
        // The session is still running at the next check, so the count follows captions as they
        // arrive and does not wait for the session to be saved.
        h.record({"hello"});
        QCOMPARE(h.presenter.segmentCountText(), QStringLiteral("1 segment"));
    }

    void opensOnTheSavedTabOnlyWithoutCaptions_data()
    {
        // Tab 0 holds the running session and tab 1 the saved files. Only the row with a saved
        // file and no captions expects 1, since captions win whenever there are some.
        QTest::addColumn<bool>("captions");
        QTest::addColumn<bool>("saved");
        QTest::addColumn<int>("tab");
        QTest::newRow("neither") << false << false << 0;
        QTest::newRow("saved only") << false << true << 1;
        QTest::newRow("captions only") << true << false << 0;
        QTest::newRow("both") << true << true << 0;
    }

    void opensOnTheSavedTabOnlyWithoutCaptions()
    {
        QFETCH(bool, captions);
        QFETCH(bool, saved);
        Harness h;
        // Written before the window appears, so the listing that appeared() starts will find it.
        if (saved)
            writeFile(h.transcripts() / "notes.md", "# Notes\n");
        h.build();
        if (captions)
            h.record({"hello"});
        // A search from an earlier visit, which appeared() has to clear. The checks below see that
        // both in the empty search text and in the empty title, which would otherwise speak of
        // matches.
        h.presenter.setSearchText(QStringLiteral("left over"));
        h.presenter.appeared();
        // Listed off the main thread: the window is drawn on the first tab meanwhile.
        QVERIFY(h.presenter.isListing());
        // This holds for the saved-only row too. The move to tab 1 can come only when the listing
        // has found a file, and its result has not been delivered yet.
        QCOMPARE(h.presenter.selectedTab(), 0);
        QVERIFY(h.listed());
        QTEST(h.presenter.selectedTab(), "tab");
        QCOMPARE(h.presenter.searchText(), QString());
        QCOMPARE(h.presenter.emptyTitle(), QStringLiteral("No Transcriptions"));
        QCOMPARE(h.presenter.hasTranscript(), captions);
    }

    // A tab the person picks while the folder is listed stays.
    void aTabPickedWhileListingStays()
    {
        Harness h;
        writeFile(h.transcripts() / "notes.md", "# Notes\n");
        h.build();
        h.presenter.appeared();
        // With one saved file and no captions, an untouched window would move to tab 1. Going to 1
        // and back to 0 leaves the number as it began, so the presenter has to remember that a
        // choice was made; comparing tab numbers would not show it.
        h.presenter.setSelectedTab(1);
        h.presenter.setSelectedTab(0);
        QVERIFY(h.listed());
        QCOMPARE(h.presenter.selectedTab(), 0);
        QCOMPARE(h.savedNames(), QStringList{QStringLiteral("notes.md")});
    }

    void rowsFollowTheCaptionAppearance()
    {
        Harness h;
        h.build();
        // Each fixed appearance is then tried against the opposite surroundings, light in dark and
        // dark in light, so a presenter that merely followed the surroundings would fail.
        h.presenter.setSurroundingDark(true);
        QVERIFY(h.presenter.dark()); // system: the surrounding scheme
        h.settings->setCaptionAppearance(CaptionAppearance::light);
        QVERIFY(!h.presenter.dark());
        h.presenter.setSurroundingDark(false);
        h.settings->setCaptionAppearance(CaptionAppearance::dark);
        QVERIFY(h.presenter.dark());
    }

    void searchFiltersTheSessionAndCopyAllIgnoresIt()
    {
        Harness h;
        h.build();
        h.record({"hello world", "good night"});
        // One of the two captions matches although the case differs. The next search matches
        // neither, so the copy that follows is made while the filtered list is empty.
        h.presenter.setSearchText(QStringLiteral("HELLO"));
        QCOMPARE(h.presenter.filteredItems().size(), 1u);
        h.presenter.setSearchText(QStringLiteral("nothing like it"));
        QVERIFY(h.presenter.filteredItems().empty());
        QCOMPARE(h.presenter.emptyTitle(), QStringLiteral("No Matches"));
        h.presenter.copyAll();
        QCOMPARE(h.calls.size(), 1u);
        // The bracket after the line break opens the next caption's stamp, so nothing stands
        // between the two captions and both were copied.
        QVERIFY(QString::fromStdString(h.calls[0]).contains(QStringLiteral("hello world\n[")));
        QVERIFY(QString::fromStdString(h.calls[0]).endsWith(QStringLiteral("] good night")));
        h.presenter.setSearchText(QString());
        QCOMPARE(h.presenter.filteredItems().size(), 2u);
    }

    void exportSavesShowsAndListsTheTranscript()
    {
        Harness h;
        h.build();
        h.presenter.exportMarkdown(); // nothing to save
        QVERIFY(h.calls.empty());
        h.record({"hello"});
        h.presenter.exportMarkdown();
        // The export starts a fresh listing, and the saved files are checked once that is done.
        QVERIFY(h.listed());
        QCOMPARE(h.presenter.savedFiles().size(), 1u);
        // The export picks the file name, so the expected call is built from the listed name.
        QCOMPARE(h.calls, std::vector<std::string>{"show " + h.presenter.savedFiles()[0].filename});
        // Stopping comes last because it saves the transcript as well, and the checks above are
        // about what the export alone did.
        h.stop();
    }

    // Where no file manager takes the file or the folder, the window names the folder instead; the
    // next reveal that is taken, or Dismiss, clears it.
    void anUnansweredRevealShowsTheFolder()
    {
        Harness h;
        // A second saved file, to be opened and revealed later in the test.
        writeFile(h.transcripts() / "a.md", "# Meeting\n");
        h.build();
        h.fileManagerAnswers = false;
        // Attached before the first export so that the first notice is counted too.
        QSignalSpy changes(&h.presenter, &HistoryPresenter::revealChanged);
        h.record({"hello"});
        h.presenter.exportMarkdown();
        const QString folder = QString::fromStdString(h.transcripts().string());
        QCOMPARE(h.presenter.revealNotice(), QString::fromUtf8(HistoryPresenter::unrevealedFileText));
        QCOMPARE(h.presenter.revealFolder(), folder);
        h.stop();

        // The same folder is named as after the export, but the wording changes because a folder
        // was asked for and not a file.
        h.presenter.openFolder();
        QCOMPARE(h.presenter.revealNotice(), QString::fromUtf8(HistoryPresenter::unrevealedFolderText));
        QCOMPARE(h.presenter.revealFolder(), folder);
        h.presenter.dismissRevealNotice();
        QVERIFY(h.presenter.revealNotice().isEmpty());
        QVERIFY(h.presenter.revealFolder().isEmpty());

        QVERIFY(h.appear());
        // The exported session is listed beside a.md, so its row is looked up and not assumed.
        QVERIFY(h.open(static_cast<int>(h.savedNames().indexOf(QStringLiteral("a.md")))));
        h.presenter.revealOpened();
        QCOMPARE(h.presenter.revealFolder(), folder);
        h.fileManagerAnswers = true;
        h.presenter.revealOpened();
        QVERIFY(h.presenter.revealNotice().isEmpty());
        // A lower bound: the steps above fix what the notice says each time, not how many signals
        // a step may send.
        QVERIFY(changes.count() >= 4);
    }

    // Export says at once where the file went, and a file manager that never answers delays nothing:
    // after about two seconds the window names the folder, and meanwhile another press writes and
    // asks nothing. Over the private session bus this test runs on, with the system's reveal.
    void exportAnswersAtOnceWhenTheFileManagerNeverAnswers()
    {
        // The fake file manager gets a connection under its own name, so it stands on the bus as a
        // separate participant and can be dropped at the end without touching the default session
        // connection.
        QDBusConnection bus =
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("file-manager"));
        QVERIFY2(bus.isConnected(), "this test runs on a private session bus (dbus-run-session)");
        SilentFileManager fileManager;
        QVERIFY(bus.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &fileManager,
                                   QDBusConnection::ExportAllSlots));
        // The object is registered before the name, so whoever finds the name also finds the
        // object. Registration fails if another program already owns the name, which is one reason
        // the test needs a private bus.
        QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.FileManager1")));
        // The folder fallback finds no handler, as on a desktop without one.
        testing::TemporaryFolder bin("opener");
        writeFile(bin.path() / "xdg-open", "#!/bin/sh\nexit 3\n");
        fs::permissions(bin.path() / "xdg-open", fs::perms::owner_all);
        // Kept to be restored at the end. The test's folder goes first in PATH, so its xdg-open is
        // found before an installed one.
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", QByteArray::fromStdString(bin.path().string()) + ":" + path);

        Harness h;
        // Replaces the recording fakes, so this test looks at fileManager.calls and not at
        // h.calls.
        h.presenter.setDesktop(HistoryDesktop::system());
        h.build();
        h.record({"hello"});
        QElapsedTimer clock;
        // Started before the export, so the time measured at the end covers the whole wait for the
        // file manager.
        clock.start();
        h.presenter.exportMarkdown();
        const QString folder = QString::fromStdString(h.transcripts().string());
        QCOMPARE(h.presenter.revealNotice(), QString::fromUtf8(HistoryPresenter::exportedFileText));
        QCOMPARE(h.presenter.revealFolder(), folder);
        // Far below the two seconds or so given to the file manager, so an export that blocked on
        // its answer would fail here.
        QVERIFY(clock.elapsed() < 500);
        // The second press has to come while the first question is still open, so the test waits
        // until that question has reached the fake.
        QVERIFY(testing::spinUntil([&] { return !fileManager.calls.empty(); }));
        h.presenter.exportMarkdown();
        QVERIFY(testing::spinUntil(
            [&] { return h.presenter.revealNotice() == QString::fromUtf8(HistoryPresenter::unrevealedFileText); }));
        // Taken as soon as the notice changes, before the other checks can add to it.
        const qint64 waited = clock.elapsed();
        QCOMPARE(h.presenter.revealFolder(), folder);
        // Still one call after two presses: the second press did not ask again. The next line
        // shows that both presses saved into one file.
        QCOMPARE(fileManager.calls.size(), 1u);
        QCOMPARE(h.presenter.savedFiles().size(), 1u);
        // The lower bound shows that the file manager was given its time, the upper one that the
        // wait ended by itself. Both leave slack for a slow machine.
        QVERIFY2(waited >= 1500 && waited < 3500, qPrintable(QString::number(waited)));

        // The notice was about the Current tab's export: another tab drops it.
        h.presenter.setSelectedTab(1);
        QVERIFY(h.presenter.revealNotice().isEmpty());
        h.stop();
        qputenv("PATH", path);
        bus.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
        QDBusConnection::disconnectFromBus(QStringLiteral("file-manager"));
    }

    // The desktop's own reveal: with no session bus to a file manager it opens the folder with
    // xdg-open, whose exit status says whether any handler took it.
    void theSystemRevealReadsTheOpenersAnswer_data()
    {
        // The opener text becomes the last line of the script, so its exit status is the one the
        // reveal reads. Only status 0 counts as answered.
        QTest::addColumn<QString>("opener");
        QTest::addColumn<bool>("answered");
        QTest::newRow("a handler took the folder") << "exit 0" << true;
        QTest::newRow("no handler for folders") << "exit 3" << false;
        QTest::newRow("no method to open it") << "exit 4" << false;
    }

    void theSystemRevealReadsTheOpenersAnswer()
    {
        QFETCH(QString, opener);
        QFETCH(bool, answered);
        testing::TemporaryFolder bin("opener");
        const fs::path script = bin.path() / "xdg-open";
        writeFile(script, "#!/bin/sh\n" + opener.toStdString() + "\n");
        fs::permissions(script, fs::perms::owner_all);
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", QByteArray::fromStdString(bin.path().string()) + ":" + path);
        // This file is never created: the script does not look at its arguments, and only its exit
        // status matters here.
        const fs::path file = bin.path() / "transcript.md";
        const HistoryDesktop desktop = HistoryDesktop::system();
        const bool shown = testing::wait(desktop.showInFileManager(file));
        const bool opened = testing::wait(desktop.openFolder(bin.path()));
        // Restored before the comparisons, because a failing one returns from the test at once and
        // would leave the fake opener in PATH for the tests after it.
        qputenv("PATH", path);
        // Showing a file falls back to opening its folder, so both requests have to give the same
        // answer.
        QCOMPARE(shown, answered);
        QCOMPARE(opened, answered);
    }

    // The opener, and the file manager it starts, get the desktop's variables and no credential.
    void theOpenerGetsNoCredentials()
    {
        testing::TemporaryFolder bin("opener");
        const fs::path script = bin.path() / "xdg-open";
        const fs::path seen = bin.path() / "environment";
        // The script writes down the environment it was started with and ends with the status of
        // env, so the reveal also counts as answered.
        writeFile(script, "#!/bin/sh\nenv > '" + seen.string() + "'\n");
        fs::permissions(script, fs::perms::owner_all);
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", QByteArray::fromStdString(bin.path().string()) + ":" + path);
        // Both credential values contain the word never, so one search of the recorded environment
        // finds either of them, whatever variable it might be passed under.
        qputenv("OPENAI_API_KEY", "sk-never-handed-on");
        qputenv("HF_TOKEN", "hf_never_handed_on");
        // A variable that has to get through, which shows that the opener is not simply started
        // with an empty environment.
        qputenv("WAYLAND_DISPLAY", "wayland-parlune-test");
        const bool opened = testing::wait(HistoryDesktop::system().openFolder(bin.path()));
        qputenv("PATH", path);
        qunsetenv("OPENAI_API_KEY");
        qunsetenv("HF_TOKEN");
        qunsetenv("WAYLAND_DISPLAY");
        QVERIFY(opened);
        // The wait above lasted until the opener had ended, so the recorded environment is
        // complete by now.
        const std::string environment = readFile(seen);
        QVERIFY2(environment.find("never") == std::string::npos, environment.c_str());
        QVERIFY2(environment.find("WAYLAND_DISPLAY=wayland-parlune-test\n") != std::string::npos, environment.c_str());
        // The colon after the folder shows that the search path was handed on as this test set it,
        // with its own folder first.
        QVERIFY2(environment.find("PATH=" + bin.path().string() + ":") != std::string::npos, environment.c_str());
    }

    void aFailedExportPrintsOneLineAndChangesNothing()
    {
        Harness h;
        // A plain file where the transcripts folder should be, so nothing can be saved under it.
        // The path is set before build() so that the session starts with it.
        writeFile(h.folder.path() / "not-a-folder", "");
        h.dependencies.transcriptsDirectoryOverride = h.folder.path() / "not-a-folder";
        h.build();
        h.record({"hello"});
        // Capture begins only after the phrase has been recorded, so what the session printed
        // before the export is not in it.
        testing::ConsoleCapture console;
        h.presenter.exportMarkdown();
        std::vector<std::string> failures;
        for (const std::string& line : console.lines())
            if (line.starts_with("[History] Export failed: "))
                failures.push_back(line);
        // Exactly one: a failure that is reported twice fails the test as much as a silent one.
        QCOMPARE(failures.size(), 1u);
        QVERIFY(h.calls.empty());
        QVERIFY(h.presenter.savedFiles().empty());
        QCOMPARE(h.presenter.selectedTab(), 0);
    }

    void openedTranscriptAndItsActions()
    {
        Harness h;
        const std::string text = "# Meeting\n\n## Meeting Notes\n\n- decided\n";
        writeFile(h.transcripts() / "a.md", text);
        // The byte 0xFF occurs nowhere in valid UTF-8, so this file can be listed but not decoded.
        // The length of 11 is those two bytes and the nine characters after them.
        writeFile(h.transcripts() / "broken.md", std::string("\xff\xfe not text", 11));
        h.build();
        QVERIFY(h.appear());
        QCOMPARE(h.presenter.savedCountText(), QStringLiteral("2 transcripts"));
        QCOMPARE(h.presenter.savedState(), QStringLiteral("list"));

        const int a = static_cast<int>(h.savedNames().indexOf(QStringLiteral("a.md")));
        QVERIFY(h.open(a));
        QCOMPARE(h.presenter.savedState(), QStringLiteral("opened"));
        QCOMPARE(h.presenter.openedText(), QString::fromStdString(text));
        QVERIFY(!h.presenter.openedDate().isEmpty());
        h.presenter.copyOpened();
        h.presenter.revealOpened();
        h.presenter.openFolder();
        // Checks the order as well as the content: the copied text is the file's text unchanged,
        // down to its last line break.
        QCOMPARE(h.calls, (std::vector<std::string>{"copy " + text, "show a.md", "folder transcripts"}));

        // Meeting Notes selects the file before the window is asked for.
        std::optional<fs::path> selectedWhenAsked;
        // The selection is read inside the signal, so the value kept is the one a window opening
        // at that moment would see. Reading it after openMeetingNotes() returns could not tell
        // which came first.
        connect(&h.presenter, &HistoryPresenter::openMeetingNotesRequested, this,
                [&] { selectedWhenAsked = h.vm->savedMeetings().url(); });
        h.presenter.openMeetingNotes();
        QCOMPARE(selectedWhenAsked, std::optional<fs::path>(h.transcripts() / "a.md"));

        // Switching tabs keeps the opened transcript.
        h.presenter.setSelectedTab(0);
        h.presenter.setSelectedTab(1);
        QCOMPARE(h.presenter.savedState(), QStringLiteral("opened"));

        h.presenter.back();
        QCOMPARE(h.presenter.savedState(), QStringLiteral("list"));
        // There are just two rows, so the other one is 1 - a: with a.md in row 0 this opens row 1,
        // the unreadable file.
        QVERIFY(h.open(1 - a));
        QCOMPARE(h.presenter.savedState(), QStringLiteral("error"));
        QVERIFY(!h.presenter.copyEnabled());
        QVERIFY(h.presenter.openedError().contains(QStringLiteral("could not be read")));
        // Drops the earlier calls, so an empty list afterwards means that copying did nothing in
        // the error state.
        h.calls.clear();
        h.presenter.copyOpened();
        QVERIFY(h.calls.empty());
        h.presenter.back();
        QCOMPARE(h.presenter.savedState(), QStringLiteral("list"));
    }

    void oversizedTranscriptIsListedButNotRead()
    {
        Harness h;
        writeFile(h.transcripts() / "huge.md", "");
        // One byte past the limit, the least a file can exceed it by.
        fs::resize_file(h.transcripts() / "huge.md", transcripts::maxTranscriptFileBytes + 1); // sparse
        h.build();
        QVERIFY(h.appear());
        // The listing counts the file whatever its size; the limit is met only when it is opened.
        QCOMPARE(h.presenter.savedCountText(), QStringLiteral("1 transcript"));
        h.presenter.open(0);
        QTRY_COMPARE(h.presenter.savedState(), QStringLiteral("error")); // the read runs off the main thread
        QVERIFY(h.presenter.openedError().contains(QStringLiteral("larger than 64 MiB")));
    }

    void notesWrittenIntoTheOpenedTranscriptShowAtOnce()
    {
        Harness h;
        h.build();
        h.record({"hello"});
        h.stop(); // saves the session's transcript
        QVERIFY(h.appear());
        QCOMPARE(h.presenter.savedFiles().size(), 1u);
        QVERIFY(h.open(0));
        QVERIFY(!h.presenter.openedText().contains(QStringLiteral("Meeting Notes")));

        // Read from the saved file itself, because the notes carry the fingerprint and segment
        // count of the transcript they belong to and both are copied from this one reading.
        const auto meeting = transcripts::SavedTranscriptDocument::read(h.presenter.savedFiles()[0].url);
        transcripts::TranscriptNotes notes;
        notes.transcriptFingerprint = meeting.snapshot.fingerprint;
        notes.segmentCount = meeting.snapshot.segmentCount;
        notes.exportMarkdown = "## Meeting Notes\n\n- agreed on the plan";
        // The notes go in through the view model while the transcript is open. The test does not
        // open it again, so the new text has to arrive by the presenter's own refresh.
        h.vm->saveNotesToSavedMeeting(notes, meeting);
        QCOMPARE(h.presenter.savedState(), QStringLiteral("opened")); // the old text stays until then
        QVERIFY(testing::spinUntil(
            [&] { return h.presenter.openedText().contains(QStringLiteral("- agreed on the plan")); }));
    }

    void deleteAsksThenMovesToTheTrash()
    {
        Harness h;
        writeFile(h.transcripts() / "a.md", "a");
        writeFile(h.transcripts() / "b.md", "b");
        h.build();
        QVERIFY(h.appear());
        const int a = static_cast<int>(h.savedNames().indexOf(QStringLiteral("a.md")));
        QVERIFY(h.open(a));
        h.presenter.requestDelete();
        QCOMPARE(h.presenter.deletePrompt(), QStringLiteral("trash"));
        QVERIFY(h.presenter.deletePromptText().contains(QStringLiteral("a.md")));
        // Cancelling has to close the question and leave the file alone. The deletion below
        // therefore starts with a new request.
        h.presenter.cancelDelete();
        QCOMPARE(h.presenter.deletePrompt(), QString());
        QVERIFY(fs::exists(h.transcripts() / "a.md"));

        h.presenter.requestDelete();
        h.presenter.confirmDelete();
        QVERIFY(fs::exists(h.trash / "a.md"));
        // Checked without waiting: the row is gone as soon as the confirmation returns.
        QCOMPARE(h.savedNames(), QStringList{QStringLiteral("b.md")});
        QCOMPARE(h.presenter.savedState(), QStringLiteral("list"));
        QVERIFY(h.calls.empty()); // nothing removed for good
    }

    void withoutATrashOnlyASecondAnswerRemovesForGood()
    {
        Harness h;
        h.trashAvailable = false;
        writeFile(h.transcripts() / "a.md", "a");
        h.build();
        QVERIFY(h.appear());
        QVERIFY(h.open(0));
        h.presenter.requestDelete();
        // The first confirmation tries the trash, is refused, and turns the question into the
        // permanent one. The file is still there and still open.
        h.presenter.confirmDelete();
        QCOMPARE(h.presenter.deletePrompt(), QStringLiteral("permanent"));
        QVERIFY(h.presenter.deletePromptText().contains(QStringLiteral("permanently")));
        QVERIFY(fs::exists(h.transcripts() / "a.md"));
        QCOMPARE(h.presenter.savedState(), QStringLiteral("opened"));

        h.presenter.cancelDelete();
        QVERIFY(fs::exists(h.transcripts() / "a.md"));
        h.presenter.requestDelete();
        // After the cancellation the next request begins again with the trash, so two
        // confirmations are needed: the first is refused by the trash, the second removes the
        // file.
        h.presenter.confirmDelete();
        h.presenter.confirmDelete();
        // A single removal over both rounds, so the cancelled one removed nothing.
        QCOMPARE(h.calls, std::vector<std::string>{"remove a.md"});
        QVERIFY(!fs::exists(h.transcripts() / "a.md"));
        QVERIFY(h.savedNames().isEmpty());
        QCOMPARE(h.presenter.savedCountText(), QStringLiteral("0 transcripts"));
    }

    void aFileAlreadyGoneIsNotAskedAboutAgain()
    {
        Harness h;
        h.trashAvailable = false;
        writeFile(h.transcripts() / "a.md", "a");
        h.build();
        QVERIFY(h.appear());
        QVERIFY(h.open(0));
        // The presenter still shows the transcript as open. The trash refuses as well here, and
        // that refusal must not lead to the permanent question when there is no file left to
        // remove.
        fs::remove(h.transcripts() / "a.md"); // another program removed it
        h.presenter.requestDelete();
        h.presenter.confirmDelete();
        QCOMPARE(h.presenter.deletePrompt(), QString());
        QCOMPARE(h.presenter.savedState(), QStringLiteral("list"));
        QVERIFY(h.calls.empty());
    }

    // The desktop trash of a home without a data folder yet: the folder is made and the file lands
    // in its trash, not in the working directory.
    void theSystemTrashTakesTheFileIntoTheHomeTrash()
    {
        testing::TemporaryFolder root("history-trash");
        const fs::path home = root.path() / "home";
        // Only Documents is made. The data folder is left out on purpose, so the move to the trash
        // has to create it.
        fs::create_directories(home / "Documents");
        const QByteArray previousHome = qgetenv("HOME");
        const QByteArray previousData = qgetenv("XDG_DATA_HOME");
        qputenv("HOME", QByteArray::fromStdString(home.string()));
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString((home / ".local" / "share").string()));
        const fs::path file = home / "Documents" / "a.md";
        writeFile(file, "a");
        const fs::path workingDirectory = fs::current_path();
        // A trash path that came out relative would now resolve inside the temporary root, where
        // the last check looks for it.
        fs::current_path(root.path());
        const bool moved = HistoryDesktop::system().moveToTrash(file);
        // The working directory and the variables are put back before any check can end the test,
        // and before the temporary folder goes away.
        fs::current_path(workingDirectory);
        qputenv("HOME", previousHome);
        // A null value means the variable was not set at all, which differs from set but empty, so
        // it is removed again and not set to nothing.
        if (previousData.isNull())
            qunsetenv("XDG_DATA_HOME");
        else
            qputenv("XDG_DATA_HOME", previousData);
        QVERIFY(moved);
        QVERIFY(!fs::exists(file));
        // The freedesktop trash keeps the files themselves in a folder named files inside Trash.
        QVERIFY(fs::exists(home / ".local" / "share" / "Trash" / "files" / "a.md"));
        QVERIFY(!fs::exists(root.path() / "files"));
    }
};

// Runs the tests under a core application: they need an event loop for tasks, timers and D-Bus,
// but no display.
QTEST_GUILESS_MAIN(HistoryPresenterTest)
#include "HistoryPresenterTest.moc"
