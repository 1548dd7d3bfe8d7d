/*
 * Checks the exact wording and enabled states that the intelligence window gets from functions of
 * plain values, with no view model or event loop involved. Small builders make a NotesTabState for
 * a live conversation, one with notes, or a saved one, and a table pairs each state with the view
 * it must give. One loop passes every state to notesTabView and compares the result field by
 * field. Rows do not depend on each other, because each one builds its own state; they share only
 * the expected stale notice.
 */
#include "Parlune/intelligence/IntelligenceWindowTexts.h"

#include <gtest/gtest.h>

using namespace parlune::intelligence;
using Content = NotesTabView::Content;
constexpr auto apple = MeetingIntelligenceProvider::systemModel;
constexpr auto local = MeetingIntelligenceProvider::localModel;

TEST(IntelligenceWindowFrame, ProviderLineAndFooter)
{
    // The same reason goes to both providers below. For the system model it replaces the help text
    // and sets the flag to true; the local model ignores it and keeps its download text with the
    // flag false.
    const std::optional<std::string> unavailable = "The system language model is turned off.";
    EXPECT_EQ(providerHelp(apple, unavailable), (ProviderHelp{*unavailable, true}));
    EXPECT_EQ(providerHelp(apple, std::nullopt),
              (ProviderHelp{
                  "Uses the operating system’s own language model. Language support depends on the operating system.",
                  false}));
    EXPECT_EQ(providerHelp(local, unavailable),
              (ProviderHelp{"Qwen3.5 4B downloads on first use (about 3.1 GB), then runs locally.", false}));
    EXPECT_EQ(providerButtonTitle(apple), "Check Availability");
    EXPECT_EQ(providerButtonTitle(local), "Prepare Model");
    // An empty activity shows the standing line about local processing; any activity text, as in
    // the next check, takes its place unchanged.
    EXPECT_EQ(footerText(""), "Folder content and meeting notes are processed on this computer.");
    EXPECT_EQ(footerText("Indexing Specs…"), "Indexing Specs…");
    EXPECT_EQ(footerButtonTitle(true), "Pause");
    EXPECT_EQ(footerButtonTitle(false), "Cancel");
}

TEST(IntelligenceNotesTab, WaitingLineAndExportFailure)
{
    // No waiting meeting gives an empty line rather than "0 completed meetings". The counts 1 and
    // 3 pin the singular and plural forms, where both the noun and the verb change.
    EXPECT_EQ(waitingNotesLine(0), "");
    EXPECT_EQ(waitingNotesLine(1),
              "1 completed meeting is waiting for notes. The current local operation will finish first.");
    EXPECT_EQ(waitingNotesLine(3),
              "3 completed meetings are waiting for notes. The current local operation will finish first.");
    EXPECT_EQ(exportFailedMessage("disk full"), "Export failed: disk full");
}

namespace {

// Sets only the segment count, so the rows built on it rely on the defaults of NotesTabState:
// loaded, not busy, not recording and no saved conversation selected. Changing one of those
// defaults would change what many rows test.
NotesTabState live(int segments)
{
    NotesTabState s;
    s.liveSegments = segments;
    return s;
}

// Four segments keep Regenerate available, so a row built on this differs only through its two
// flags. The first says whether the notes still fit the transcript and context, the second whether
// they belong to the live transcript at all; they are separate because export depends on the
// second.
NotesTabState withNotes(bool current, bool matchesLive)
{
    NotesTabState s = live(4);
    s.hasCurrentNotes = true;
    s.currentNotesAreCurrent = current;
    s.currentNotesMatchLiveTranscript = matchesLive;
    return s;
}

// An error and a loaded transcript exclude each other here: passing an error makes savedLoaded
// false, and leaving it out makes it true. No row can therefore describe a conversation that is
// both unreadable and loaded.
NotesTabState saved(int segments, bool hasNotes, std::optional<std::string> error = std::nullopt)
{
    NotesTabState s;
    s.savedSelected = true;
    s.savedLoaded = !error;
    s.savedSegments = segments;
    s.savedHasNotes = hasNotes;
    s.savedError = std::move(error);
    return s;
}

// Takes the state by value, changes that copy and returns it, so a row can adjust a few fields
// inside the table's initializer without a named variable or an effect on another row.
template <class F>
NotesTabState with(NotesTabState s, F change)
{
    change(s);
    return s;
}

} // namespace

TEST(IntelligenceNotesTab, VariantsButtonsAndTexts)
{
    // Shared by two rows and by the loop, which expects the warning style exactly when a row's
    // notice equals this text.
    const std::string stale =
        "The transcript or selected context has changed. Regenerate to include the latest information.";
    // Rows are filled by position, so the order of these members is the order of the values in the
    // table. The two booleans, enabled and exportEnabled, are easy to swap without a compile
    // error.
    struct Row {
        const char* name;
        NotesTabState state;
        Content content;
        const char* title;
        bool enabled;
        const char* source;
        const char* placeholder;
        std::string notice;
        bool exportEnabled;
    };
    const Row rows[] = {
        {"nothing yet", live(0), Content::placeholder, "Generate Notes", false,
         "Select a saved conversation above, or record a new conversation.",
         "After a recording, choose Generate Notes for a local summary with decisions, agreed tasks, open questions, "
         "and suggested follow-ups.",
         "", false},
        {"live captions, automatic notes on", with(live(3), [](auto& s) { s.autoGenerate = true; }),
         Content::placeholder, "Generate Notes", true,
         "Uses the original finalized transcript, with selected folders as background context.",
         "After Stop Recording, Parlune automatically summarizes the finalized transcript with decisions, agreed "
         "tasks, open questions, and suggested follow-ups using your selected on-device provider.",
         "", false},
        {"queued",
         with(live(3),
              [](auto& s) {
                  // With automatic notes on as well, the text for a queued recording must win over
                  // the "After Stop Recording" text of the row before. The button is disabled by
                  // isBusy, not by the queue: the next row has a queued recording and stays
                  // enabled.
                  s.queuedRecordings = 2;
                  s.autoGenerate = true;
                  s.isBusy = true;
              }),
         Content::placeholder, "Generate Notes", false,
         "Uses the original finalized transcript, with selected folders as background context.",
         "Meeting notes will be generated when the current local operation finishes.", "", false},
        {"preparing",
         with(live(3),
              [](auto& s) {
                  // Preparing takes precedence over queued in the placeholder. isBusy is left
                  // false on purpose of the case, which shows that isPreparingNotes alone does not
                  // disable the button.
                  s.isPreparingNotes = true;
                  s.queuedRecordings = 1;
              }),
         Content::placeholder, "Generate Notes", true,
         "Uses the original finalized transcript, with selected folders as background context.",
         "Creating meeting notes on this computer, with decisions, agreed tasks, open questions, and suggested follow-ups.",
         "", false},
        {"current notes", withNotes(true, true), Content::notes, "Regenerate", true,
         "Uses the original finalized transcript, with selected folders as background context.", "", "", true},
        {"stale notes", withNotes(false, true), Content::notes, "Regenerate", true,
         "Uses the original finalized transcript, with selected folders as background context.", "", stale, true},
        {"notes of another transcript", withNotes(false, false), Content::notes, "Regenerate", true,
         "Uses the original finalized transcript, with selected folders as background context.", "", stale, false},
        {"recording", with(withNotes(true, true), [](auto& s) { s.isRecordingActive = true; }), Content::notes,
         "Regenerate", false, "Stop recording to summarize the completed conversation.", "", "", false},
        {"earlier notes", with(live(4), [](auto& s) { s.earlierShown = true; }), Content::notes, "Regenerate", false,
         "To regenerate, select this conversation’s saved transcript above.", "",
         "Earlier conversation · These notes remain available for copying while Parlune is open.", false},
        {"apple unavailable",
         with(live(4),
              [](auto& s) {
                  // An unavailable system model disables the button only. The source line and
                  // placeholder stay the same as for a usable provider, since the reason itself is
                  // shown by providerHelp.
                  s.provider = apple;
                  s.systemModelUnavailable = "off";
              }),
         Content::placeholder, "Generate Notes", false,
         "Uses the original finalized transcript, with selected folders as background context.",
         "After a recording, choose Generate Notes for a local summary with decisions, agreed tasks, open questions, "
         "and suggested follow-ups.",
         "", false},
        {"library not loaded", with(live(4), [](auto& s) { s.isLoaded = false; }), Content::placeholder,
         "Generate Notes", false,
         "Uses the original finalized transcript, with selected folders as background context.",
         "After a recording, choose Generate Notes for a local summary with decisions, agreed tasks, open questions, "
         "and suggested follow-ups.",
         "", false},
        {"saved without notes", saved(5, false), Content::savedPlaceholder, "Generate Notes", true,
         "Uses the saved original transcript. Notes are saved with this conversation in History.",
         "Choose Generate Notes to summarize this saved conversation on this computer.", "", false},
        {"saved empty transcript", saved(0, false), Content::savedPlaceholder, "Generate Notes", false,
         "Uses the saved original transcript. Notes are saved with this conversation in History.",
         "Choose Generate Notes to summarize this saved conversation on this computer.", "", false},
        {"saved preparing",
         with(saved(5, false),
              [](auto& s) {
                  // Unlike the live "preparing" row, this one is also busy, so the button is
                  // disabled. The placeholder has its own wording for a saved conversation.
                  s.isPreparingNotes = true;
                  s.isBusy = true;
              }),
         Content::savedPlaceholder, "Generate Notes", false,
         "Uses the saved original transcript. Notes are saved with this conversation in History.",
         "Creating meeting notes on this computer. You can keep using Parlune while they are prepared.", "", false},
        {"saved with notes", with(saved(5, true), [](auto& s) { s.liveSegments = 0; }), Content::savedNotes,
         "Regenerate", true, "Uses the saved original transcript. Notes are saved with this conversation in History.",
         "", "", false},
        {"saved unreadable", saved(0, false, "Could not open this conversation: no such file"),
         Content::savedUnavailable, "Generate Notes", false,
         "Uses the saved original transcript. Notes are saved with this conversation in History.",
         "Could not open this conversation: no such file", "", false},
    };
    for (const Row& row : rows) {
        // The checks below do not stop at a failure, so the trace adds the row's name to each
        // message and tells which of the many states went wrong.
        SCOPED_TRACE(row.name);
        const NotesTabView v = notesTabView(row.state);
        EXPECT_EQ(v.content, row.content);
        EXPECT_EQ(v.generateTitle, row.title);
        EXPECT_EQ(v.generateEnabled, row.enabled);
        EXPECT_EQ(v.sourceText, row.source);
        EXPECT_EQ(v.placeholder, row.placeholder);
        EXPECT_EQ(v.notice, row.notice);
        // A notice alone is no warning: the "Earlier conversation" row has one and expects false
        // here, while both stale rows expect true.
        EXPECT_EQ(v.noticeWarning, row.notice == stale);
        // Stale notes can still be exported as long as they belong to the live transcript. The
        // rows with notes of another transcript, with a recording in progress and with earlier
        // notes all expect false.
        EXPECT_EQ(v.exportEnabled, row.exportEnabled);
    }
}
