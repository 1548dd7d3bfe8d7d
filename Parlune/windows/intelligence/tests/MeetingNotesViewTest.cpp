// The Conversation Intelligence window's Meeting Notes tab loaded offscreen over a session on fakes
// and the real notes model: the notes of the current conversation and those saved with a transcript
// are drawn as one text selectable across paragraphs, and the error banner keeps a long message within its height and
// copies it whole. Screenshots are saved when PARLUNE_SCREENSHOT_DIR names a folder.

#include <QClipboard>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QtTest>

#include "Parlune/windows/common/testing/RecordingNavigator.h"
#include "Parlune/transcripts/SavedTranscriptDocument.h"
#include "Parlune/context/ContextLibrary.h"
#include "Parlune/intelligence/MeetingIntelligenceViewModel.h"
#include "Parlune/testing/SessionHarness.h"
#include "Parlune/testing/TaskWaiting.h"
#include "Parlune/testing/WindowUnderTest.h"
#include "ParluneQmlPlugins.h"

using namespace parlune;
using testing::allOf;
using testing::named;
using testing::saveScreenshot;
using testing::shown;
using Provider = parlune::intelligence::MeetingIntelligenceProvider;

namespace {

// The notes text controls drawn.
QList<QQuickItem*> notesTexts(QQuickItem* root)
{
    // Filters by object name, visibility and a non-empty text, so the callers can treat a list of
    // exactly one item as proof that the notes are on screen. A control that exists but is still
    // empty is not counted, which is why the tests poll this function.
    QList<QQuickItem*> out;
    for (QQuickItem* item : allOf<QQuickItem>(root))
        if (item->objectName() == "notesText" && shown(item) && item->property("length").toInt() > 0)
            out.append(item);
    return out;
}

// The paragraphs of a text control's plain text.
QStringList paragraphs(QQuickItem* text)
{
    // The control is held as a plain QQuickItem, so its text functions are reached by name through
    // the meta-object. getText takes a start and an end position; 0 to length covers the whole
    // document.
    QString plain;
    QMetaObject::invokeMethod(text, "getText", Q_RETURN_ARG(QString, plain), Q_ARG(int, 0),
                              Q_ARG(int, text->property("length").toInt()));
    // Splits at a line feed or at U+2029, the Unicode paragraph separator, so either kind of break
    // ends a paragraph. Empty parts are kept, so a blank paragraph would show up in the comparison
    // as an extra empty string.
    return plain.split(QRegularExpression(QStringLiteral("[\\n\\x{2029}]")));
}

QCoro::Task<std::string> scriptedNotes()
{
    // One heading, one bold word and one list item: drawn, they must read "Summary", "The plan was
    // agreed." and "- Ada sends the budget", with the heading and bold marks gone.
    co_return std::string("## Summary\nThe plan was **agreed**.\n- Ada sends the budget");
}

// Joins the session harness and the window loader with the two objects the notes tab also needs. A
// test records first if it wants a caption, then calls load(), then looks up items under root().
struct Window : testing::SessionHarness, testing::WindowUnderTest {
    std::unique_ptr<parlune::intelligence::MeetingIntelligenceViewModel> notes;
    std::unique_ptr<windows::common::RecordingNavigator> navigator;

    Window() : SessionHarness("notes-view")
    {
        build();
        parlune::intelligence::MeetingIntelligenceViewModel::Options options;
        // The generator ignores its arguments and returns the scripted text, so the result depends
        // on neither the captions nor the provider chosen below.
        options.notesGenerator = [](std::string, std::string, Provider, CancellationToken) { return scriptedNotes(); };
        // Preferences stay in memory and the context store lies in the harness's own folder, so
        // one test's settings and contexts do not reach another's.
        notes = std::make_unique<parlune::intelligence::MeetingIntelligenceViewModel>(
            std::make_shared<InMemoryPreferences>(),
            std::make_shared<context::ContextMemoryStore>(folder.path() / "ContextMemory"), std::move(options));
        notes->setProvider(Provider::localModel);
        navigator = std::make_unique<windows::common::RecordingNavigator>();
        // The navigator gets a raw pointer while the unique_ptr here keeps ownership, so the notes
        // model has to outlive the navigator.
        navigator->notes = notes.get();
        // Chosen before load(), so the window opens on the notes tab; the first test checks this
        // as tab index 1.
        navigator->setIntelligenceTab(QStringLiteral("notes"));
    }
    ~Window()
    {
        // Notes work still running would use the model after it is gone, so the teardown first
        // waits until the model is idle.
        testing::spinUntil([&] { return !notes->isBusy(); });
        // The order matters: object goes before the models it was created with, the navigator
        // before the notes model it points to, and the view model last. Left to the implicit
        // destruction, the members of this struct would go before anything inherited.
        object.reset();
        navigator.reset();
        notes.reset();
        vm.reset();
    }
    bool load()
    {
        if (!create(QStringLiteral("qrc:/Parlune/windows/intelligence/ConversationIntelligenceWindow.qml"), vm.get(),
                    static_cast<windows::common::Navigator*>(navigator.get())))
            return false;
        window()->show();
        return QTest::qWaitForWindowExposed(window());
    }
    void recordOneCaption()
    {
        // Plays about one second of sound at 0.2 and then one and a half seconds of silence,
        // moving the fake clock along with the audio in steps of 0.05.
        start();
        // The 1e-9 absorbs rounding in the repeated addition: a sum that lands just under 2.5 does
        // not add a 51st step.
        for (double t = 0; t < 2.5 - 1e-9; t += 0.05) {
            recording->play(0.05, t < 1.0 ? 0.2f : 0.0f);
            clock->advance(0.05);
        }
        // The caption arrives only as the fake clock moves on, so the clock is advanced until
        // there is one, up to a limit of 10, and only then is the recording stopped.
        QVERIFY(clock->advanceUntil([&] { return vm->transcriptions().size() == 1; }, 10));
        stop();
    }
};

// The notes are one read-only text that the mouse selects: a selection from the first paragraph
// into the last holds the lines between.
void checkSelectableAcross(QQuickItem* text, const QString& first, const QString& last)
{
    QVERIFY(text->property("selectByMouse").toBool());
    QVERIFY(text->property("readOnly").toBool());
    // Selecting from 0 to length crosses each paragraph break. Separate text controls per
    // paragraph could not give one selection that has both the first and the last line.
    QMetaObject::invokeMethod(text, "select", Q_ARG(int, 0), Q_ARG(int, text->property("length").toInt()));
    const QString selected = text->property("selectedText").toString();
    QVERIFY2(selected.startsWith(first) && selected.endsWith(last), qPrintable(selected));
    // Clears the selection so that the screenshot taken afterwards shows no highlight.
    QMetaObject::invokeMethod(text, "deselect");
}

} // namespace

class MeetingNotesViewTest : public QObject {
    Q_OBJECT

private slots:
    // Notes of the current conversation: the provider line, the notes as selectable lines, the
    // footer.
    void notesOfTheCurrentConversation()
    {
        Window w;
        // Must precede the recording: with automatic saving left on, stopping writes the
        // transcript to a file, which the next test depends on.
        w.settings->setAutoSaveTranscripts(false);
        w.recordOneCaption();
        QVERIFY2(w.load(), qPrintable(w.harness.warnings().join('\n')));
        QVERIFY(testing::spinUntil([&] { return w.notes->isLoaded(); }));
        w.notes->generateNotes(session::AppViewModel::snapshotOf(w.vm->transcriptions()), false, {});
        // The model holds the notes before the view has drawn them, so the two are awaited one
        // after the other.
        QVERIFY(testing::spinUntil([&] { return w.notes->notes().has_value(); }));
        QVERIFY(testing::spinUntil([&] { return notesTexts(w.root()).size() == 1; }));
        QQuickItem* text = notesTexts(w.root())[0];
        QCOMPARE(paragraphs(text), (QStringList{"Summary", "The plan was agreed.", "- Ada sends the budget"}));
        QCOMPARE(named(w.root(), "tabSwitch")->property("currentIndex").toInt(), 1);
        checkSelectableAcross(text, QStringLiteral("Summary"), QStringLiteral("Ada sends the budget"));
        QVERIFY(shown(named(w.root(), "exportButton")));
        saveScreenshot(w.window(), "notes-current");
        QVERIFY2(w.harness.warnings().isEmpty(), qPrintable(w.harness.warnings().join('\n')));
    }

    // Notes saved with a transcript, shown once it is selected, with its own footer.
    void notesSavedWithATranscript()
    {
        Window w;
        w.recordOneCaption(); // saves the transcript
        const auto saved = w.savedFiles();
        QCOMPARE(saved.size(), 1u);
        const auto meeting = transcripts::SavedTranscriptDocument::read(saved[0]);
        transcripts::TranscriptNotes notes;
        // Fingerprint and segment count are copied from the transcript just read, so the notes
        // describe exactly the file they are saved to.
        notes.transcriptFingerprint = meeting.snapshot.fingerprint;
        notes.segmentCount = meeting.snapshot.segmentCount;
        notes.exportMarkdown = "## Meeting Notes\n\n*Generated locally*\n\n- agreed on the plan";
        w.vm->saveNotesToSavedMeeting(notes, meeting);
        // Selected before the window loads, so the window has to pick up an existing selection and
        // not only a later change.
        w.vm->savedMeetings().select(saved[0]);
        QVERIFY2(w.load(), qPrintable(w.harness.warnings().join('\n')));
        QVERIFY(testing::spinUntil([&] { return notesTexts(w.root()).size() == 1; }));
        QQuickItem* text = notesTexts(w.root())[0];
        QCOMPARE(paragraphs(text), (QStringList{"Meeting Notes", "Generated locally", "- agreed on the plan"}));
        checkSelectableAcross(text, QStringLiteral("Meeting Notes"), QStringLiteral("agreed on the plan"));
        QVERIFY(!shown(named(w.root(), "exportButton")));
        saveScreenshot(w.window(), "notes-saved");
        QVERIFY2(w.harness.warnings().isEmpty(), qPrintable(w.harness.warnings().join('\n')));
    }

    // A long error stays within 80 points and scrolls; Copy Error copies all of it, Dismiss clears it.
    void theErrorBannerHoldsALongMessage()
    {
        Window w;
        QVERIFY2(w.load(), qPrintable(w.harness.warnings().join('\n')));
        QString message = QStringLiteral("Could not summarize the conversation: ");
        // Forty sentences of about 50 characters make some two thousand characters, far more than
        // 80 points of height can show.
        for (int i = 0; i < 40; ++i)
            message += QStringLiteral("the local model stopped at step %1 of the digest. ").arg(i);
        w.notes->setErrorMessage(message.toStdString());
        QQuickItem* banner = named(w.root(), "errorBanner");
        QVERIFY(testing::spinUntil([&] { return shown(banner); }));
        QQuickItem* scroll = named(w.root(), "bannerScroll");
        QQuickItem* label = named(w.root(), "bannerMessage");
        QVERIFY(testing::spinUntil([&] { return scroll->height() > 0; }));
        QVERIFY(scroll->height() <= 80);
        // The label's natural height exceeds the limit that its scroll area keeps, which shows
        // that the text overflows and scrolls and is not shortened.
        QVERIFY(label->implicitHeight() > 80);
        QCOMPARE(label->property("text").toString(), message);
        saveScreenshot(w.window(), "notes-error-banner");

        // Emptied first, so the comparison below cannot pass on text left from before.
        QGuiApplication::clipboard()->clear();
        // Raises the button's clicked signal directly, so the check does not depend on mouse
        // positions or focus.
        QMetaObject::invokeMethod(named(w.root(), "copyErrorButton"), "clicked");
        QCOMPARE(QGuiApplication::clipboard()->text(), message);
        QMetaObject::invokeMethod(named(w.root(), "dismissErrorButton"), "clicked");
        QVERIFY(!w.notes->errorMessage());
        // The model drops the message at once, but the banner may take some event-loop turns to
        // disappear, so only the banner is polled.
        QVERIFY(testing::spinUntil([&] { return !shown(banner); }));
        QVERIFY2(w.harness.warnings().isEmpty(), qPrintable(w.harness.warnings().join('\n')));
    }
};

// Supplies main() with a GUI application, which the windows and the clipboard need.
QTEST_MAIN(MeetingNotesViewTest)
#include "MeetingNotesViewTest.moc"
