// The transcript history window loaded offscreen over a session on fakes: what it draws on the Saved
// tab once the folder is listed, the Current list's place and rows while captions arrive and change, and an
// opened transcript. Screenshots are saved when PARLUNE_SCREENSHOT_DIR names a folder.

#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>

#include <fstream>

#include "Parlune/windows/common/testing/RecordingNavigator.h"
#include "Parlune/windows/history/HistoryPresenter.h"
#include "Parlune/testing/SessionHarness.h"
#include "Parlune/testing/TaskWaiting.h"
#include "Parlune/testing/WindowUnderTest.h"
#include "ParluneQmlPlugins.h"

using namespace parlune;
using testing::allOf;
using testing::contrast;
using testing::luminance;
using testing::named;
using testing::saveScreenshot;
using testing::shown;
namespace fs = std::filesystem;

namespace {

// The items called `name` that are drawn and lie at least partly inside `view`.
QList<QQuickItem*> drawnInside(QQuickItem* root, const QString& name, QQuickItem* view)
{
    // The result keeps the order in which allOf() returns the items, and callers rely on that when
    // they take value(0) or pages[0] as the first one.
    QList<QQuickItem*> out;
    for (QQuickItem* item : allOf<QQuickItem>(root)) {
        if (item->objectName() != name || !shown(item))
            continue;
        // Mapping into the view's coordinates takes the scroll position into account, so the same
        // row can be inside before a scroll and outside after it.
        const QRectF box = item->mapRectToItem(view, QRectF(0, 0, item->width(), item->height()));
        // Only the vertical overlap counts. With a view 400 high, a row from -30 to 10 is kept,
        // while one from 400 to 440 is left out because its top is not above the lower edge. An
        // item without height is not counted as drawn.
        if (box.height() > 0 && box.bottom() > 0 && box.top() < view->height())
            out.append(item);
    }
    return out;
}

// Binary mode keeps each "\n" as one byte on every platform, so a test can compare what it reads
// back with the string it wrote. The stream is a temporary that closes at the end of the
// statement, so the file is complete on return.
void writeFile(const fs::path& file, const std::string& text)
{
    std::ofstream(file, std::ios::binary) << text;
}

// A test first puts its files and settings in place, then calls load(), and only then uses
// presenter() or looks up items by name. The fakes are set up in the constructor because load()
// builds the session from them.
struct Window : testing::SessionHarness, testing::WindowUnderTest {
    // What the fake recogniser answers for the next phrase; record() changes it before each one.
    std::string nextText = "hello";
    // Owned here and lent to the QML window as a plain pointer, so it has to live longer than the
    // window.
    std::unique_ptr<windows::common::RecordingNavigator> navigator;

    Window() : SessionHarness("history-view")
    {
        // The text is handed to the inner coroutine as a by-value parameter, not a capture.
        // Parameters are copied into the coroutine's frame, whereas the captures of this temporary
        // lambda would be gone once the call returns.
        recording->transcribe = [this](const speech::LocalSpeechSegmenter::Update&) {
            return [](std::string text) -> QCoro::Task<std::string> { co_return text; }(nextText);
        };
        // The directory lies under the harness's own folder, so the tests list and delete only
        // files they wrote there.
        dependencies.transcriptsDirectoryOverride = folder.path() / "transcripts";
        fs::create_directories(*dependencies.transcriptsDirectoryOverride);
    }
    ~Window()
    {
        // The window goes first because it was given pointers to both the navigator and the view
        // model. Resetting either of those earlier would leave live bindings pointing at freed
        // objects.
        object.reset();
        navigator.reset();
        vm.reset();
    }
    fs::path transcripts() const { return *dependencies.transcriptsDirectoryOverride; }
    bool load()
    {
        // vm is passed to create() below, so the session has to be built before the window.
        build();
        navigator = std::make_unique<windows::common::RecordingNavigator>();
        // The cast hands over the navigator as its base interface, not as the recording type.
        return create(QStringLiteral("qrc:/Parlune/windows/history/TranscriptHistoryWindow.qml"), vm.get(),
                      static_cast<windows::common::Navigator*>(navigator.get()));
    }
    // Speaks one phrase per text. Recording starts only when it is not already running and is left
    // running, so a second call adds captions to the same session; a test that wants it ended
    // calls stop() itself.
    void record(const std::vector<std::string>& texts)
    {
        if (!vm->isRecording())
            start();
        for (const std::string& text : texts) {
            nextText = text;
            // QVERIFY returns from this helper only: the test is marked as failed, but the test
            // function that called record() carries on.
            QVERIFY(speakPhrase());
        }
    }
    // The presenter is read from a property of the loaded QML, so this works only after load(),
    // and the pointer is not the caller's to delete.
    windows::history::HistoryPresenter* presenter() const
    {
        return named(root(), "content")->property("presenter").value<windows::history::HistoryPresenter*>();
    }
};

} // namespace

class HistoryWindowViewTest : public QObject {
    Q_OBJECT

private slots:
    // The usual start: no captions yet and saved transcripts, so the window turns to the Saved tab
    // once the folder is listed (off the main thread), and its rows are as wide as the list.
    void savedRowsOnceListed()
    {
        Window w;
        for (const char* name :
             {"Meeting 2026-03-14 09-05-07.md", "Meeting 2026-03-15 10-00-00.md", "Meeting 2026-03-16 11-30-00.md"})
            writeFile(w.transcripts() / name, "# Meeting Transcription\n\nhello\n");
        // The QML warnings serve as the failure message, since a window that does not load usually
        // explains itself there.
        QVERIFY2(w.load(), qPrintable(w.harness.warnings().join('\n')));
        QVERIFY(w.showFirstFrame());
        // The listing finishes on another thread, so the event loop has to run until its result
        // has been delivered.
        QVERIFY(testing::spinUntil([&] { return !w.presenter()->isListing(); }));
        // The rows get their geometry when a frame is laid out, so the width checks below need one
        // more frame after the listing.
        w.nextFrame();

        QCOMPARE(named(w.root(), "savedCount")->property("text").toString(), QStringLiteral("3 transcripts"));
        // Nothing in the test selects a tab, so index 1 can only come from the window turning to
        // Saved by itself.
        QCOMPARE(named(w.root(), "historyTabs")->property("currentIndex").toInt(), 1);
        QQuickItem* list = named(w.root(), "savedList");
        QVERIFY(shown(list));
        QCOMPARE(list->width(), w.root()->width());
        const QList<QQuickItem*> rows = drawnInside(w.root(), "savedRow", list);
        // drawnInside() counts just what is in sight, so this also requires that all three rows
        // fit in the list without scrolling.
        QCOMPARE(rows.size(), 3);
        for (QQuickItem* row : rows)
            QCOMPARE(row->width(), list->width());
        saveScreenshot(w.window(), "history-saved-first-frame");
        // Checked last so that a binding error raised at any earlier step also fails the test.
        QVERIFY2(w.harness.warnings().isEmpty(), qPrintable(w.harness.warnings().join('\n')));
    }

    // A long transcript is read off the main thread and shown in pages: the first ones are drawn,
    // selectable, and Copy takes the whole text.
    void aLongTranscriptOpensInPages()
    {
        Window w;
        std::string text = "# Meeting Transcription\n\n";
        // The stamps differ but keep two digits in each part, since both run from 10 to 59. For i
        // = 125 the minute is 10 + 125 / 60 % 50 = 12 and the second is 10 + 125 % 50 = 35, giving
        // 10:12:35.
        for (int i = 0; text.size() < 2'000'000; ++i)
            text += "**10:" + std::to_string(10 + i / 60 % 50) + ":" + std::to_string(10 + i % 50) +
                    "**  \nWe went through the budget review and the launch checklist once more.\n\n";
        writeFile(w.transcripts() / "Meeting 2026-03-14 09-05-07.md", text);
        QVERIFY2(w.load(), qPrintable(w.harness.warnings().join('\n')));
        std::vector<std::string> copied;
        windows::history::HistoryDesktop desktop;
        // Copies are collected here and do not reach the system clipboard, so the test neither
        // depends on it nor changes it.
        desktop.copyToClipboard = [&](const QString& t) { copied.push_back(t.toStdString()); };
        QVERIFY(w.showFirstFrame());
        QVERIFY(testing::spinUntil([&] { return !w.presenter()->isListing(); }));
        w.presenter()->setDesktop(desktop);
        w.presenter()->open(0);
        // No events are handled between open() and this line, so the state set at the start of the
        // read can still be seen, however fast the read is.
        QCOMPARE(w.presenter()->savedState(), QStringLiteral("loading"));
        QVERIFY(testing::spinUntil([&] { return w.presenter()->savedState() == QStringLiteral("opened"); }));
        w.nextFrame();
        QQuickItem* list = named(w.root(), "openedList");
        QVERIFY(shown(list));
        const QList<QQuickItem*> pages = drawnInside(w.root(), "openedPage", list);
        QVERIFY(!pages.isEmpty());
        // This bounds the pages in sight, not the pages the text was cut into: a page counts only
        // when it overlaps the height of the list.
        QVERIFY(pages.size() < 10);
        QVERIFY(pages[0]->property("selectByMouse").toBool());
        QVERIFY(pages[0]->property("text").toString().startsWith(QStringLiteral("# Meeting Transcription")));
        QCOMPARE(pages[0]->width(), list->width());
        w.presenter()->copyOpened();
        // Comparing with a vector of one element checks two things: the text was copied in a
        // single call, and it equals the file byte for byte, including the places where pages
        // meet.
        QCOMPARE(copied, std::vector<std::string>{text});
        saveScreenshot(w.window(), "history-opened-long");
        QVERIFY2(w.harness.warnings().isEmpty(), qPrintable(w.harness.warnings().join('\n')));
    }

    // A new caption adds a row and leaves the list where the reader scrolled it; a caption revised
    // so that it stops matching the search leaves the list, and one that starts matching joins it.
    void currentListHoldsItsPlaceAndFollowsEdits()
    {
        Window w;
        QVERIFY2(w.load(), qPrintable(w.harness.warnings().join('\n')));
        // All thirty captions contain "budget", which gives the search further down a known
        // starting count.
        std::vector<std::string> texts;
        for (int i = 0; i < 30; ++i)
            texts.push_back("caption number " + std::to_string(i) + " about the budget review");
        // Recording is left running here so that the later caption joins the same list.
        w.record(texts);
        QVERIFY(w.showFirstFrame());
        auto* list = qobject_cast<QQuickItem*>(named(w.root(), "currentList"));
        QVERIFY(shown(list));
        QCOMPARE(drawnInside(w.root(), "currentRow", list).isEmpty(), false);
        // The expected width takes leftMargin off twice, once for each side: a list 400 wide with
        // a margin of 12 needs rows of 376.
        for (QQuickItem* row : drawnInside(w.root(), "currentRow", list))
            QCOMPARE(row->width(), list->width() - 2 * list->property("leftMargin").toReal());

        // Half of the scrollable distance, rounded to a whole pixel. With content 1500 high in a
        // list 500 high the place is 500.
        const qreal middle = std::round((list->property("contentHeight").toReal() - list->height()) / 2);
        // Makes sure the list really scrolls and the place is well away from the top; otherwise a
        // list that jumped there could pass unnoticed.
        QVERIFY(middle > 100);
        list->setProperty("contentY", middle);
        w.nextFrame();
        // The pointer itself is kept, so the later comparison also fails if the list rebuilt its
        // rows and happened to end at the same offset.
        QQuickItem* firstShown = drawnInside(w.root(), "currentRow", list).value(0);
        w.record({"one more caption"});
        w.nextFrame();
        QCOMPARE(w.presenter()->currentRows()->count(), 31);
        QCOMPARE(list->property("contentY").toReal(), middle);
        QCOMPARE(drawnInside(w.root(), "currentRow", list).value(0), firstShown);

        auto* search = named(w.root(), "historySearch");
        search->setProperty("text", "budget");
        // Setting the property from code does not emit textEdited, which Qt Quick sends only for
        // the user's typing, so the signal is raised by hand.
        QMetaObject::invokeMethod(search, "textEdited");
        QCOMPARE(w.presenter()->searchText(), QStringLiteral("budget"));
        // Of the 31 captions only "one more caption" lacks the word, which leaves 30.
        QCOMPARE(w.presenter()->currentRows()->count(), 30);
        // Caption 3 loses "budget", so the count falls from 30 to 29. It is read without running
        // the event loop, so the filter has to react within the setter call.
        w.vm->transcriptions()[3]->setOriginalText(QStringLiteral("a revised caption"));
        QCOMPARE(w.presenter()->currentRows()->count(), 29);
        // Index 30 is the caption added after the first thirty. It did not match until now, so the
        // count goes back to 30.
        w.vm->transcriptions()[30]->setOriginalText(QStringLiteral("now the budget too"));
        QCOMPARE(w.presenter()->currentRows()->count(), 30);
        w.nextFrame();
        saveScreenshot(w.window(), "history-current-search");
        w.stop();
        QVERIFY2(w.harness.warnings().isEmpty(), qPrintable(w.harness.warnings().join('\n')));
    }

    // Which rows carry a translation follows a change of the translation method made after they
    // were drawn.
    void translationRowsFollowTheMethod()
    {
        Window w;
        QVERIFY2(w.load(), qPrintable(w.harness.warnings().join('\n')));
        w.vm->setTargetLanguage(QStringLiteral("es"));
        // Translation is off while the rows are made, so a row that read the method only once, at
        // creation, would fail the check after the switch.
        w.vm->setTranslationMethod(TranslationMethod::off);
        w.record({"good morning everyone", "let us begin"});
        w.stop();
        QVERIFY(w.showFirstFrame());
        // Reads the flag from every row in the tree, in sight or not. The expected lists have two
        // entries because two captions were recorded.
        const auto translating = [&] {
            QList<bool> out;
            for (QQuickItem* row : allOf<QQuickItem>(w.root()))
                if (row->objectName() == "currentRow")
                    out << row->property("translationEnabled").toBool();
            return out;
        };
        QCOMPARE(translating(), (QList<bool>{false, false}));
        w.vm->setTranslationMethod(TranslationMethod::onDevice);
        // Confirms that the view model took the new method, so a failure on the next line points
        // at the rows and not at the setter.
        QCOMPARE(w.vm->translationMethod(), TranslationMethod::onDevice);
        // No frame is awaited, since a QML binding is evaluated again as soon as the property it
        // reads signals a change.
        QCOMPARE(translating(), (QList<bool>{true, true}));
        w.vm->setTranslationMethod(TranslationMethod::off);
        QCOMPARE(translating(), (QList<bool>{false, false}));
        QVERIFY2(w.harness.warnings().isEmpty(), qPrintable(w.harness.warnings().join('\n')));
    }

    // Open Folder with no file manager to answer: the window names the folder in selectable text
    // below the tabs, and Dismiss takes it away.
    void anUnansweredOpenFolderShowsTheFoldersPath()
    {
        Window w;
        QVERIFY2(w.load(), qPrintable(w.harness.warnings().join('\n')));
        QVERIFY(w.showFirstFrame());
        windows::history::HistoryDesktop desktop;
        // The fake answers false without suspending, so one nextFrame() after the call is enough
        // and no spinUntil() is needed.
        desktop.openFolder = [](const fs::path&) -> QCoro::Task<bool> { co_return false; };
        w.presenter()->setDesktop(desktop);
        QQuickItem* notice = named(w.root(), "revealNotice");
        // The item has to exist from the start and be hidden, so that its appearance later is the
        // result of openFolder().
        QVERIFY(notice && !shown(notice));

        w.presenter()->openFolder();
        w.nextFrame();
        QVERIFY(shown(notice));
        // An item can be visible and still take no room in a layout, which shown() alone might not
        // reveal.
        QVERIFY(notice->height() > 0);
        QQuickItem* path = named(w.root(), "revealFolder");
        QCOMPARE(path->property("text").toString(), QString::fromStdString(w.transcripts().string()));
        QVERIFY(path->property("readOnly").toBool());
        QVERIFY(path->property("selectByMouse").toBool());
        // Selecting everything and reading the selection back shows that the reader can take the
        // whole path, not just that the flags are set.
        QMetaObject::invokeMethod(path, "selectAll");
        QCOMPARE(path->property("selectedText").toString(), QString::fromStdString(w.transcripts().string()));
        saveScreenshot(w.window(), "history-reveal-notice");

        // The button is found by its text. The label inside a button can carry the same text, so
        // the clicked() signal is what tells the button from its label.
        QQuickItem* dismiss = nullptr;
        for (QQuickItem* item : allOf<QQuickItem>(notice))
            if (item->property("text").toString() == QStringLiteral("Dismiss") &&
                item->metaObject()->indexOfSignal("clicked()") >= 0)
                dismiss = item;
        QVERIFY(dismiss);
        // Invoking the signal runs the button's handler without depending on where the button is
        // drawn.
        QMetaObject::invokeMethod(dismiss, "clicked");
        w.nextFrame();
        QVERIFY(!shown(notice));
        QVERIFY2(w.harness.warnings().isEmpty(), qPrintable(w.harness.warnings().join('\n')));
    }

    // The saved list from the keyboard: Tab reaches it, the arrows move the current row (framed),
    // Delete asks about that row as the Delete button does, Escape cancels the question and leaves
    // the window open, Return answers it, and Return on a row opens it with the keyboard on Back,
    // which brings it back to the list.
    void theSavedListWorksFromTheKeyboard()
    {
        Window w;
        // A row's index in the list is also its index here, so names[1] is the file expected for
        // row 1.
        const std::vector<std::string> names{"Meeting 2026-03-16 11-30-00.md", "Meeting 2026-03-15 10-00-00.md",
                                             "Meeting 2026-03-14 09-05-07.md"}; // newest first, as listed
        for (const std::string& name : names)
            writeFile(w.transcripts() / name, "# Meeting Transcription\n\nhello\n");
        QVERIFY2(w.load(), qPrintable(w.harness.warnings().join('\n')));
        std::vector<fs::path> trashed;
        windows::history::HistoryDesktop desktop;
        // The fake really removes the file, so a new listing of the folder would find two, and it
        // returns true only if there was a file to remove.
        desktop.moveToTrash = [&](const fs::path& file) {
            trashed.push_back(file);
            return fs::remove(file);
        };
        QVERIFY(w.showFirstFrame());
        w.presenter()->setDesktop(desktop);
        // Items get active focus, and with it key presses, only while their window is active.
        w.window()->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(w.window()));
        QQuickItem* list = named(w.root(), "savedList");
        // The number of stops before the list is left open. The limit of 20 ends the loop when Tab
        // never reaches the list, and the check after it reports that.
        for (int press = 0; press < 20 && !list->hasActiveFocus(); ++press)
            QTest::keyClick(w.window(), Qt::Key_Tab);
        QVERIFY(list->hasActiveFocus());
        QCOMPARE(list->property("currentIndex").toInt(), 0);

        QTest::keyClick(w.window(), Qt::Key_Down);
        QCOMPARE(list->property("currentIndex").toInt(), 1);
        w.nextFrame();
        QQuickItem* frame = named(w.root(), "focusFrame");
        QVERIFY(frame && frame->isVisible());
        auto* current = list->property("currentItem").value<QQuickItem*>();
        // The row and the frame may have different parents, so both are mapped to the scene before
        // they are compared.
        const QRectF row = current->mapRectToScene(QRectF(0, 0, current->width(), current->height()));
        // Holding the row's centre is enough, which leaves the frame free to be somewhat larger or
        // smaller than the row.
        QVERIFY2(frame->mapRectToScene(QRectF(0, 0, frame->width(), frame->height())).contains(row.center()),
                 "the frame is around the current row");

        // Looked up as a QObject, since a Qt Quick popup is not itself an item in the visual tree.
        QObject* dialog = w.window()->findChild<QObject*>(QStringLiteral("deleteDialog"));
        QVERIFY(dialog);
        QTest::keyClick(w.window(), Qt::Key_Delete);
        QCOMPARE(w.presenter()->deletePrompt(), QStringLiteral("trash"));
        QVERIFY(w.presenter()->deletePromptText().contains(QString::fromStdString(names[1])));
        // A popup reports opened only once its opening transition is over. Waiting for that makes
        // sure the next key goes to the dialog and not to the list behind it.
        QTRY_VERIFY(dialog->property("opened").toBool());
        QTest::keyClick(w.window(), Qt::Key_Escape);
        QTRY_VERIFY(!dialog->property("visible").toBool());
        QCOMPARE(w.presenter()->deletePrompt(), QString());
        // Escape must be used up by the dialog; if it went on to the window, it could close that
        // too.
        QVERIFY(w.window()->isVisible());
        QVERIFY(trashed.empty());

        // Cancelling left row 1 current, so the same file is asked about again.
        QTest::keyClick(w.window(), Qt::Key_Delete);
        QTRY_VERIFY(dialog->property("opened").toBool());
        QTest::keyClick(w.window(), Qt::Key_Return);
        // The file is compared right after the key press, so the deletion has to happen within the
        // handling of Return.
        QCOMPARE(trashed, std::vector<fs::path>{w.transcripts() / names[1]});
        QTRY_VERIFY(!dialog->property("visible").toBool());
        QCOMPARE(w.presenter()->savedState(), QStringLiteral("list"));
        QCOMPARE(w.presenter()->savedRows().size(), 2);

        // The focus is set by hand, so this part does not depend on where the closing dialog
        // leaves it. The Tab reason makes it count as keyboard focus.
        list->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(w.window(), Qt::Key_Up);
        QCOMPARE(list->property("currentIndex").toInt(), 0);
        QTest::keyClick(w.window(), Qt::Key_Return);
        // The exact state is left open here: the list must be gone, whether the read is still
        // going on or already done.
        QCOMPARE(w.presenter()->savedState() == QStringLiteral("list"), false);
        QQuickItem* back = named(w.root(), "backButton");
        // Checked before the transcript is open, so the keyboard must move to Back at once and not
        // when the read ends.
        QVERIFY(back->hasActiveFocus());
        QVERIFY(testing::spinUntil([&] { return w.presenter()->savedState() == QStringLiteral("opened"); }));
        // Space presses the button that has the focus, so this goes back without the mouse.
        QTest::keyClick(w.window(), Qt::Key_Space);
        QCOMPARE(w.presenter()->savedState(), QStringLiteral("list"));
        QVERIFY(list->hasActiveFocus());
        QVERIFY2(w.harness.warnings().isEmpty(), qPrintable(w.harness.warnings().join('\n')));
    }

    // The window follows the caption appearance as a whole: on the light desktop of the tests, dark
    // captions make its background dark, and in every appearance a row's caption text is drawn in a
    // colour that reads on what is drawn behind it.
    void rowsReadInEveryCaptionAppearance_data()
    {
        // Qt Test pairs this function with the test by the _data suffix and runs the test once per
        // row. The column names must match the names given to QFETCH.
        QTest::addColumn<CaptionAppearance>("appearance");
        QTest::addColumn<bool>("dark");
        QTest::newRow("dark captions") << CaptionAppearance::dark << true;
        QTest::newRow("light captions") << CaptionAppearance::light << false;
        QTest::newRow("captions as the desktop") << CaptionAppearance::system << false;
    }
    void rowsReadInEveryCaptionAppearance()
    {
        QFETCH(CaptionAppearance, appearance);
        QFETCH(bool, dark);
        Window w;
        // Set before load(), so the window is drawn in this appearance from its first frame.
        w.settings->setCaptionAppearance(appearance);
        QVERIFY2(w.load(), qPrintable(w.warningText()));
        w.record({"good morning everyone"});
        w.stop();
        QVERIFY(w.showFirstFrame());
        QQuickItem* caption = nullptr;
        // The caption is searched for only within rows in sight, because its pixels are read from
        // the screen below. The first match is kept.
        for (QQuickItem* row : drawnInside(w.root(), "currentRow", named(w.root(), "currentList")))
            for (QQuickItem* item : allOf<QQuickItem>(row))
                if (!caption && shown(item) &&
                    item->property("text").toString() == QStringLiteral("good morning everyone"))
                    caption = item;
        QVERIFY(caption);
        saveScreenshot(w.window(), QStringLiteral("history-current-%1")
                                       .arg(QLatin1String(QTest::currentDataTag()))
                                       .replace(QLatin1Char(' '), QLatin1Char('-')));
        const QImage image = w.window()->grabWindow();
        // Scene coordinates are used as pixel positions in the image, which holds at a device
        // pixel ratio of 1.
        const QRect box = caption->mapRectToScene(QRectF(0, 0, caption->width(), caption->height())).toRect();
        // Beside the row, in the list's margin.
        const QColor background = image.pixelColor(4, box.center().y());
        // Black has luminance 0 and white 1. The gap between 0.1 and 0.6 makes a middling grey
        // fail in both cases.
        QVERIFY2(dark ? luminance(background) < 0.1 : luminance(background) > 0.6, qPrintable(background.name()));
        // The glyphs' strongest pixel against it.
        QColor text = background;
        // Smoothed glyph edges are blends of text and background, so an average would understate
        // the contrast. The search starts from the background itself, with a ratio of 1, so a
        // caption that was not drawn fails.
        for (int y = box.top(); y <= box.bottom(); ++y)
            for (int x = box.left(); x <= box.right(); ++x)
                if (contrast(image.pixelColor(x, y), background) > contrast(text, background))
                    text = image.pixelColor(x, y);
        // 4.5 is the WCAG minimum for ordinary text; grey #767676 on white just reaches it.
        QVERIFY2(
            contrast(text, background) >= 4.5,
            qPrintable(text.name() + " on " + background.name() +
                       QStringLiteral(" in %1,%2 %3x%4").arg(box.x()).arg(box.y()).arg(box.width()).arg(box.height())));
        QVERIFY2(w.harness.warnings().isEmpty(), qPrintable(w.warningText()));
    }
};

// The class with Q_OBJECT is defined in this .cpp file, so its moc output has to be included after
// it.
QTEST_MAIN(HistoryWindowViewTest)
#include "HistoryWindowViewTest.moc"
