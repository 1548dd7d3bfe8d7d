/*
 * Checks that saved transcripts are read back exactly, that malformed ones are refused with the
 * right kind of error, and that notes can be saved into them without losing other content. Most
 * cases start from one reference document, `golden`, and change a single passage of it. The
 * round-trip tests instead render captions with TranscriptDocument::make and parse the result. The
 * saving tests work on real files in a temporary folder, and the last one swaps in a file sync
 * function that edits the file in the middle of a save, steered by two globals.
 */
#include "Parlune/transcripts/SavedTranscriptDocument.h"

#include "Parlune/testing/TemporaryFolder.h"
#include "core/AtomicFile.h"
#include "core/Hash.h"
#include "core/Text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include <unistd.h>

namespace parlune::transcripts {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

using Kind = SavedTranscriptDocumentErrorKind;

// 14:07:09 UTC on March 5, 2026, the moment in the reference document's date line and first
// segment. Rendering with a fixed locale and time zone keeps the results independent of the
// machine.
const TimePoint start = sys_days{year{2026} / 3 / 5} + 14h + 7min + 9s;
const DateFormatting usUtc{"en_US", "UTC"};

// Puts a CR before every line feed without looking at what precedes it, so the input must not
// contain CR LF already: that would become CR CR LF.
std::string crlf(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// Changes the first occurrence only. A passage that is not found fails the test but returns the
// text unchanged, so a case cannot quietly run on an unmodified document after `golden` has been
// reworded.
std::string replaced(std::string text, std::string_view from, std::string_view to)
{
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// Three segments, each showing one form: a quoted original followed by its translation, a blank
// caption, and a plain original. The declared total counts the blank one, so it is 3 although only
// two turns come out. Many tests search for exact passages of this text, so a change here has to
// be carried into them.
const std::string golden = "# Meeting Transcription\n\n"
                           "**Date:** March 5, 2026 at 2:07 PM\n\n"
                           "**Duration:** 1m 2s\n\n"
                           "**Total segments:** 3\n\n"
                           "---\n\n"
                           "**14:07:09 — Speaker 1** `[de]`  \n"
                           "> Guten Morgen\n> zusammen\n\n"
                           "Good morning\neveryone\n\n"
                           "**14:07:14**  \n"
                           "   \n\n"
                           "**14:07:20** `[en]`  \n"
                           "Let's start.\n\n"
                           "---\n\n"
                           "*Transcribed by Parlune*\n";

// Everything up to the first segment line, the horizontal rule and its blank line included.
// Objects at namespace scope are initialized in the order they are defined in a file, so this has
// to stay below `golden`.
const std::string goldenHeader = golden.substr(0, golden.find("**14:07:09"));
// The turns hold original speech only: the quotation marks are gone and "Good morning" is absent.
// Numbering skips the blank segment, so the third segment, at 14:07:20, is T2.
const std::string goldenTurns = "[T1 | 14:07:09] Speaker 1\nGuten Morgen\nzusammen\n\n[T2 | 14:07:20]\nLet's start.";

// Returns the kind of error that parsing raises. Markdown that parses is recorded as a failure
// first, so the value returned after that only satisfies the signature and cannot make a test
// pass.
Kind failureOf(std::string_view markdown)
{
    try {
        (void)SavedTranscriptDocument::parse("/x.md", markdown);
    } catch (const SavedTranscriptDocumentError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "parsed:\n" << markdown;
    return Kind::unsupportedFormat;
}

// Header and body together must give back the input byte for byte, which is what lets notes be
// inserted between them later.
TEST(SavedTranscriptDocumentTest, ReadsTheGoldenFile)
{
    const auto meeting = SavedTranscriptDocument::parse("/t/a.md", golden);
    EXPECT_EQ(meeting.url, "/t/a.md");
    EXPECT_EQ(meeting.originalMarkdown, golden);
    EXPECT_EQ(meeting.newline, "\n");
    EXPECT_EQ(meeting.header, goldenHeader);
    EXPECT_EQ(meeting.header + meeting.body, golden);
    EXPECT_FALSE(meeting.notesMarkdown.has_value());
    EXPECT_EQ(meeting.snapshot.text, goldenTurns);
    EXPECT_EQ(meeting.snapshot.segmentCount, 2);
    // The fingerprint covers the header as well as the turns, behind a fixed prefix. Computing it
    // here from its parts pins the formula: a change to it would stop notes from matching the
    // transcripts they were made from.
    EXPECT_EQ(meeting.snapshot.fingerprint, sha256Hex("saved-transcript\n" + goldenHeader + "\n" + goldenTurns));
}

// Header and body keep the file's CR LF, while the snapshot is the same as for line feeds.
// Converting a file's line breaks therefore does not detach its notes.
TEST(SavedTranscriptDocumentTest, CrLfFilesKeepTheirLineBreaksAndTheirFingerprint)
{
    const auto lf = SavedTranscriptDocument::parse("/a.md", golden);
    const auto windows = SavedTranscriptDocument::parse("/a.md", crlf(golden));
    EXPECT_EQ(windows.newline, "\r\n");
    EXPECT_EQ(windows.header, crlf(lf.header));
    EXPECT_EQ(windows.body, crlf(lf.body));
    EXPECT_EQ(windows.snapshot, lf.snapshot);

    // A changed word is another conversation.
    const auto other = SavedTranscriptDocument::parse("/a.md", replaced(golden, "start.", "begin."));
    EXPECT_NE(other.snapshot.fingerprint, lf.snapshot.fingerprint);
}

TEST(SavedTranscriptDocumentTest, ReadsNotesOldFootersAndOtherDigits)
{
    // The notes block goes between the header's rule and the first segment. Its end marker is
    // consumed with it, so header, body and fingerprint come out as they would without notes.
    const std::string withNotes = replaced(
        golden, "---\n\n**14:07:09", "---\n\n## Meeting Notes\n\n- Agreed.\n\n---\n\n## Transcript\n\n**14:07:09");
    const auto noted = SavedTranscriptDocument::parse("/a.md", withNotes);
    EXPECT_EQ(noted.notesMarkdown, "## Meeting Notes\n\n- Agreed.");
    EXPECT_EQ(noted.snapshot, SavedTranscriptDocument::parse("/a.md", golden).snapshot);
    EXPECT_EQ(noted.body, golden.substr(goldenHeader.size()));

    // Covers two differences at once: the other name in the footer and a missing final line break.
    const std::string oldFooter = replaced(golden, "*Transcribed by Parlune*\n", "*Transcribed by Quorvane*");
    EXPECT_EQ(SavedTranscriptDocument::parse("/a.md", oldFooter).snapshot.segmentCount, 2);

    // Digits of another script are accepted as a time and copied into the turn as they stand, not
    // converted to ASCII.
    const std::string arabic = replaced(golden, "**14:07:20**", "**١٤:٠٧:٢٠**");
    EXPECT_NE(SavedTranscriptDocument::parse("/a.md", arabic).snapshot.text.find("[T2 | ١٤:٠٧:٢٠]\n"),
              std::string::npos);

    // A notes-like block inside the body is segment text.
    const std::string lateNotes = replaced(golden, "Let's start.", "## Meeting Notes\n\nnot notes");
    const auto late = SavedTranscriptDocument::parse("/a.md", lateNotes);
    EXPECT_FALSE(late.notesMarkdown.has_value());
    EXPECT_NE(late.snapshot.text.find("## Meeting Notes\n\nnot notes"), std::string::npos);
}

// Each case breaks one rule of the format. Damage to the structure gives unsupportedFormat; a
// well-formed document in which nobody says anything gives noOriginalSpeech.
TEST(SavedTranscriptDocumentTest, RefusesWhatItCannotAccountFor)
{
    // The declared total of 1 matches the single blank segment, so the count check is satisfied
    // and the lack of speech is what gets reported.
    const std::string onlyBlank =
        "# Meeting Transcription\n\n**Date:** d\n\n**Duration:** 0s\n\n"
        "**Total segments:** 1\n\n---\n\n**14:07:09**  \n \n\n---\n\n*Transcribed by Parlune*\n";
    // With no segments the header's rule is followed directly by the footer's, hence two rules in
    // a row.
    const std::string empty = "# Meeting Transcription\n\n**Date:** d\n\n**Duration:** 0s\n\n"
                              "**Total segments:** 0\n\n---\n\n---\n\n*Transcribed by Parlune*\n";
    struct Case {
        const char* name;
        std::string markdown;
        Kind expected;
    };
    const Case cases[] = {
        {"lone carriage return", replaced(golden, "Let's", "Let\r's"), Kind::unsupportedFormat},
        {"CR LF mixed with line feeds", replaced(golden, "Let's start.", "Let's\r\nstart."), Kind::unsupportedFormat},
        {"no footer", replaced(golden, "*Transcribed by Parlune*\n", ""), Kind::unsupportedFormat},
        {"declared count too high", replaced(golden, "segments:** 3", "segments:** 4"), Kind::unsupportedFormat},
        {"count beyond 64 bits", replaced(golden, "segments:** 3", "segments:** 99999999999999999999"),
         Kind::unsupportedFormat},
        {"hour 24", replaced(golden, "14:07:20", "24:00:00"), Kind::unsupportedFormat},
        {"minute 60", replaced(golden, "14:07:20", "12:60:00"), Kind::unsupportedFormat},
        {"quote without its blank line", replaced(golden, "zusammen\n\nGood", "zusammen\nGood"),
         Kind::unsupportedFormat},
        {"quote followed by nothing", replaced(golden, "Good morning\neveryone", " "), Kind::unsupportedFormat},
        {"text before the first segment", replaced(golden, "---\n\n**14:07:09", "---\n\nhello\n\n**14:07:09"),
         Kind::unsupportedFormat},
        {"not a transcript", "# Notes\n\nhello\n", Kind::unsupportedFormat},
        {"notes without their end", replaced(golden, "---\n\n**14:07:09", "---\n\n## Meeting Notes\n\n**14:07:09"),
         Kind::unsupportedFormat},
        {"transcript heading twice",
         replaced(
             replaced(golden, "---\n\n**14:07:09", "---\n\n## Meeting Notes\n\n---\n\n## Transcript\n\n**14:07:09"),
             "Let's start.", "---\n\n## Transcript\n\n"),
         Kind::unsupportedFormat},
        {"empty language tag", replaced(golden, "`[en]`", "`[]`"), Kind::unsupportedFormat},
        {"only blank segments", onlyBlank, Kind::noOriginalSpeech},
        {"no segments", empty, Kind::noOriginalSpeech},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf(c.markdown), c.expected);
    }
    // The table has already shown that this document is refused; only the wording shown to the
    // user is checked here.
    try {
        (void)SavedTranscriptDocument::parse("/a.md", empty);
    } catch (const SavedTranscriptDocumentError& error) {
        EXPECT_STREQ(error.what(), "This saved conversation has no original speech to summarize. Translated text "
                                   "alone cannot be used as meeting evidence.");
    }
}

// Captions whose text would otherwise be taken for structure read back as they were written.
TEST(SavedTranscriptDocumentTest, AwkwardCaptionsReadBack)
{
    struct Case {
        const char* name;
        TranscriptSegment segment;
    };
    // Each text imitates something the format gives a meaning to: a quotation, a segment line, a
    // line break, the notes marker or an escape. The writer has to mark such lines so that the
    // reader can restore them. The blank translation must not produce a quotation, since a
    // quotation followed by nothing is refused.
    const Case cases[] = {
        {"empty language", {start, "hello", "", "", std::nullopt}},
        {"a paragraph starting like a quotation", {start, "> quoted words", "", "en", std::nullopt}},
        {"a line shaped like a segment line", {start, "before\n**14:07:09**  \nafter", "", "en", std::nullopt}},
        {"lone carriage returns", {start, "one\rtwo\r", "eins\rzwei", "en", std::nullopt}},
        {"CR LF inside a caption", {start, "one\r\ntwo", "", "en", std::nullopt}},
        {"the notes end marker", {start, "---\n\n## Transcript\n\nx", "", "en", std::nullopt}},
        {"leading backslashes", {start, "\\*\n\\\\\n\\r\n\\>", "", "en", std::nullopt}},
        {"blank translation", {start, "hello", "   ", "en", "Speaker 1"}},
        {"a line separator before a segment line", {start, "a\u2028**14:07:09**  \nb", "", "en", std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Start and end are the same moment, which makes the duration 0s; it plays no part in the
        // comparison.
        const auto rendered = TranscriptDocument::make({c.segment}, start, start, usUtc);
        const std::string markdown = rendered.header + rendered.body;
        // Carriage returns in a caption must be stored in another form. A raw one would make the
        // file look like it had mixed or lone line breaks, which the reader rejects.
        EXPECT_EQ(markdown.find('\r'), std::string::npos);
        const auto meeting = SavedTranscriptDocument::parse("/a.md", markdown);
        const std::string speaker = c.segment.speakerLabel ? " " + *c.segment.speakerLabel : "";
        EXPECT_EQ(meeting.snapshot.text, "[T1 | 14:07:09]" + speaker + "\n" + c.segment.originalText);
    }
    // Ordinary text is stored as it is.
    const auto plain = TranscriptDocument::make(
        std::vector<TranscriptSegment>{{start, "C:\\path *bold* > not a quote", "", "en", {}}}, start, start, usUtc);
    // Backslashes, stars and quotation marks that cannot be mistaken for structure get no escape,
    // so the file stays readable as plain Markdown.
    EXPECT_NE(plain.body.find("  \nC:\\path *bold* > not a quote\n\n"), std::string::npos);
}

// A caption edited by hand keeps every backslash the writer would not have put there; those it would
// have put (before structure, or before another escape) are still dropped.
TEST(SavedTranscriptDocumentTest, HandEditedBackslashesReadBack)
{
    struct Case {
        const char* name;
        std::string written; // the caption's lines as they stand in the file
        std::string read;
    };
    // C++ doubles each backslash in these literals: the "before a star" case is \*note* in the
    // file, with one backslash, and keeps it. "The writer's escape of an escape" is \\* in the
    // file and loses one, giving \*.
    const Case cases[] = {
        {"before a star", "\\*note*", "\\*note*"},
        {"before a backslash", "\\\\share", "\\\\share"},
        {"before a hash", "\\# not a heading", "\\# not a heading"},
        {"before a quotation mark, later line", "first\n\\> not first", "first\n\\> not first"},
        {"before an r on the first line", "\\rocket", "\\rocket"},
        {"a lone backslash", "\\", "\\"},
        {"the writer's escape of an escape", "\\\\*", "\\*"},
        {"the writer's escape of a segment line", "a\n\\**14:07:09**", "a\n**14:07:09**"},
        {"the writer's escape of a heading", "a\n\\## Transcript", "a\n## Transcript"},
        {"the writer's escape of a first quotation", "\\> quoted", "> quoted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto meeting = SavedTranscriptDocument::parse("/a.md", replaced(golden, "Let's start.", c.written));
        // The turn's heading, "[T2 | 14:07:20]" and its line break, is 16 characters long. As T2
        // is the last turn, the rest of the snapshot is exactly the caption's text.
        EXPECT_EQ(meeting.snapshot.text.substr(meeting.snapshot.text.find("[T2 | 14:07:20]\n") + 16), c.read);
    }
}

// Random captions built from the pieces the format is made of always read back as written.
TEST(SavedTranscriptDocumentTest, RandomCaptionsRoundTrip)
{
    // Besides the format's own markers there are characters that Unicode treats as line breaks
    // (U+2028, U+0085, vertical tab, form feed). Reader and writer must agree on where a line ends
    // even when a caption contains them.
    const std::vector<std::string> pieces = {"word",
                                             " ",
                                             "\n",
                                             "\r",
                                             "\r\n",
                                             "> ",
                                             ">",
                                             "**",
                                             "14:07:09",
                                             "**12:00:00**  \n",
                                             "\\",
                                             "\\r",
                                             "*",
                                             "#",
                                             "## Transcript",
                                             "---",
                                             "## Meeting Notes",
                                             "\n\n",
                                             "`[en]`",
                                             "]",
                                             " — ",
                                             "é",
                                             "١٤",
                                             "\u2028",
                                             "\u0085",
                                             "\v",
                                             "\f",
                                             "*Transcribed by Parlune*",
                                             "  "};
    // Includes values that could break out of the language tag, such as a closing bracket or a
    // line break. None of them may change the turn that is read back.
    const std::vector<std::string> languages = {"", "unknown", "en", "OpenAI", "DE -> EN", "a]b", "x\ny"};
    const std::vector<std::optional<std::string>> speakers = {std::nullopt,   "",    "Speaker 1", "Multiple speakers",
                                                              "Ada ** `[x]`", "a**", " ",         "two\nlines"};
    // A fixed seed, and plain remainders instead of the library's distributions, whose results
    // differ between implementations, give the same captions on every run and platform.
    std::mt19937 random(20260305);
    const auto pick = [&](const auto& from) { return from[random() % from.size()]; };
    const auto randomText = [&] {
        std::string out;
        // Draws 0 to 5 pieces, so empty captions occur too.
        for (unsigned n = random() % 6; n > 0; --n)
            out += pick(pieces);
        return out;
    };

    for (int round = 0; round < 300; ++round) {
        std::vector<TranscriptSegment> segments;
        std::string expected;
        int turns = 0;
        for (unsigned n = 1 + random() % 5; n > 0; --n) {
            // At most 7199 seconds after 14:07:09, so the time stays on the same day. Times are
            // not sorted: turns are expected in list order. Braced initializers are evaluated left
            // to right, which keeps the sequence of draws fixed.
            TranscriptSegment s{start + seconds(random() % 7200), randomText(), "", pick(languages), pick(speakers)};
            const unsigned kind = random() % 3;
            // No translation, one equal to the original, or an unrelated one. The expected text
            // never mentions it, so a translation that leaks into a turn is caught.
            s.translatedText = kind == 0 ? "" : kind == 1 ? s.originalText : randomText();
            segments.push_back(s);
            // A blank original makes no turn and takes no number, even when it has a translation.
            if (text::isBlank(s.originalText))
                continue;
            std::string speaker;
            // An empty label counts as none, and a line break inside a label is read back as a
            // space because the segment line has to stay one line.
            if (s.speakerLabel && !s.speakerLabel->empty())
                speaker = " " + (*s.speakerLabel == "two\nlines" ? std::string("two lines") : *s.speakerLabel);
            if (turns > 0)
                expected += "\n\n";
            // In "transcript_2026-03-05_140709" the time begins at index 22, so the pairs at 22,
            // 24 and 26 are 14, 07 and 09.
            expected += "[T" + std::to_string(++turns) + " | " + transcriptFileStamp(s.timestamp, "UTC").substr(22, 2) +
                        ":" + transcriptFileStamp(s.timestamp, "UTC").substr(24, 2) + ":" +
                        transcriptFileStamp(s.timestamp, "UTC").substr(26, 2) + "]" + speaker + "\n" + s.originalText;
        }
        const auto rendered = TranscriptDocument::make(segments, start, start + 1h, usUtc);
        const bool withNotes = random() % 2 == 0;
        // The notes block is put together by hand here, leaving its escaping to the next test;
        // this one asks whether captions survive behind a block.
        const std::string markdown = rendered.header +
                                     (withNotes ? "## Meeting Notes\n\n- note\n\n" + std::string(notesEndMarker) : "") +
                                     rendered.body;
        SCOPED_TRACE(markdown);
        // When every caption came out blank there is nothing to compare, and the document has to
        // be refused instead.
        if (turns == 0) {
            EXPECT_EQ(failureOf(markdown), Kind::noOriginalSpeech);
            continue;
        }
        const auto meeting = SavedTranscriptDocument::parse("/a.md", markdown);
        ASSERT_EQ(meeting.snapshot.text, expected);
        EXPECT_EQ(meeting.snapshot.segmentCount, turns);
        EXPECT_EQ(SavedTranscriptDocument::parse("/a.md", crlf(markdown)).snapshot, meeting.snapshot);
    }
}

// Random notes (a model may answer in CR LF, or write the transcript's own separators and headings)
// always read back from the file, through the session's writer and into a saved CR LF file alike: in
// line feeds, under the notes heading, trimmed.
TEST(SavedTranscriptDocumentTest, RandomNotesRoundTrip)
{
    const std::vector<std::string> pieces = {"- point",
                                             " ",
                                             "\n",
                                             "\r",
                                             "\r\n",
                                             "\n\n",
                                             "---",
                                             "## Transcript",
                                             "\\",
                                             "## Meeting Notes",
                                             "---\n\n## Transcript\n\n",
                                             "**14:07:09**  \n",
                                             "*Transcribed by Parlune*",
                                             "\u2028",
                                             "é",
                                             "#",
                                             "> "};
    std::mt19937 random(20261216);
    const auto randomNotes = [&] {
        // One time in four the heading is left out, so that the writer has to add it.
        std::string out = random() % 4 == 0 ? "" : "## Meeting Notes\n\n";
        for (unsigned n = random() % 12; n > 0; --n)
            out += pieces[random() % pieces.size()];
        return out;
    };
    // Works out the expected notes independently of the code under test. For example, "a\r\nb\rc"
    // becomes "a\nb\nc": the CR before a line feed is dropped, the lone one turns into a line
    // feed. The heading is then added if missing, before trimming.
    const auto expectedOf = [](const std::string& notes) {
        std::string lineFeeds; // CR LF and a lone CR are each one line break
        for (std::size_t i = 0; i < notes.size(); ++i)
            if (notes[i] != '\r' || i + 1 == notes.size() || notes[i + 1] != '\n')
                lineFeeds += notes[i] == '\r' ? '\n' : notes[i];
        if (!lineFeeds.starts_with("## Meeting Notes\n\n"))
            lineFeeds.insert(0, "## Meeting Notes\n\n");
        return text::trimmed(lineFeeds);
    };
    const TranscriptSegment segment{start, "Let's start.", "", "en", "Speaker 1"};
    const auto rendered = TranscriptDocument::make({segment}, start, start + 1min, usUtc);
    const auto plain = SavedTranscriptDocument::parse("/a.md", rendered.header + rendered.body);
    // The snapshot is made up. Notes are accepted because they carry the same fingerprint and
    // count, not because the text matches the body.
    const TranscriptDocument exported{{"turns", "fingerprint", 1}, rendered.header, rendered.body};
    parlune::testing::TemporaryFolder temp("notes");
    const fs::path location = temp.path() / "transcript_2026-03-05_140709.md";

    for (int round = 0; round < 300; ++round) {
        const std::string notes = randomNotes();
        SCOPED_TRACE(notes);
        const std::string markdown = exported.document(TranscriptNotes{"fingerprint", 1, notes});
        const auto meeting = SavedTranscriptDocument::parse("/a.md", markdown);
        ASSERT_EQ(meeting.notesMarkdown, expectedOf(notes));
        EXPECT_EQ(meeting.snapshot, plain.snapshot);

        // Starts every round from a CR LF file without notes, so nothing is left over from the
        // previous round.
        writeFileAtomically(location, crlf(rendered.header + rendered.body));
        const auto saved = SavedTranscriptDocument::read(location);
        // Getting the same location back means the file was replaced in place and not written
        // beside itself.
        ASSERT_EQ(saveNotesToSavedTranscript(saved, {saved.snapshot.fingerprint, saved.snapshot.segmentCount, notes}),
                  location);
        const auto reread = SavedTranscriptDocument::read(location);
        ASSERT_EQ(reread.notesMarkdown, expectedOf(notes));
        EXPECT_EQ(reread.newline, "\r\n");
        EXPECT_EQ(reread.snapshot, saved.snapshot);
    }
}

TEST(SavedTranscriptDocumentTest, NotesAreWrittenIntoTheFileInItsOwnLineBreaks)
{
    parlune::testing::TemporaryFolder temp("captions");
    const fs::path location = temp.path() / "transcript_2026-03-05_140709.md";
    const std::string withOldNotes = crlf(
        replaced(golden, "---\n\n**14:07:09", "---\n\n## Meeting Notes\n\nold\n\n---\n\n## Transcript\n\n**14:07:09"));
    writeFileAtomically(location, withOldNotes);
    EXPECT_THROW(SavedTranscriptDocument::read(temp.path() / "missing.md"), FileError);
    const auto meeting = SavedTranscriptDocument::read(location);
    EXPECT_EQ(meeting.originalMarkdown, withOldNotes);
    const TranscriptNotes notes{meeting.snapshot.fingerprint, meeting.snapshot.segmentCount,
                                "## Meeting Notes\n\n- new\n\n"};

    EXPECT_EQ(saveNotesToSavedTranscript(meeting, notes), location);
    const std::string written = readFile(location);
    // The old block is replaced, not added to, and everything outside it is unchanged, CR LF
    // included.
    EXPECT_EQ(written, crlf(replaced(golden, "---\n\n**14:07:09",
                                     "---\n\n## Meeting Notes\n\n- new\n\n---\n\n## Transcript\n\n**14:07:09")));
    const auto reread = SavedTranscriptDocument::parse(location, written);
    EXPECT_EQ(reread.notesMarkdown, "## Meeting Notes\n\n- new");
    EXPECT_EQ(reread.snapshot, meeting.snapshot);

    // Notes of another transcript leave the file alone.
    EXPECT_THROW(saveNotesToSavedTranscript(reread, {"other", 2, "## Meeting Notes\n\nx\n\n"}),
                 TranscriptDocumentError);
    EXPECT_EQ(readFile(location), written);

    // A file edited after it was read is kept; the notes go beside it.
    writeFileAtomically(location, written + "edited");
    // `reread` still holds the text from before the edit, so the file no longer matches it and
    // must not be overwritten.
    const fs::path beside = saveNotesToSavedTranscript(reread, notes);
    EXPECT_NE(beside, location);
    EXPECT_EQ(readFile(location), written + "edited");
    EXPECT_EQ(SavedTranscriptDocument::parse(beside, readFile(beside)).notesMarkdown, "## Meeting Notes\n\n- new");
}

// A turn holding the notes' end marker, as a file written by hand or by another program may (the writer
// escapes such lines): notes written into it leave it readable, with the same turns, by this reader,
// which finds the marker once. In either line break and in a plain and a translated turn.
TEST(SavedTranscriptDocumentTest, ATurnHoldingTheNotesMarkerStaysReadableWithNotes)
{
    parlune::testing::TemporaryFolder temp("captions");
    // Puts the marker into the plain turn and into the translation of the quoted one. The document
    // has no notes yet, so both are ordinary text.
    const std::string marked =
        replaced(replaced(golden, "Let's start.\n\n", "Let's start.\n---\n\n## Transcript\n\nthen more.\n\n"),
                 "Good morning\neveryone\n\n", "Good morning\n---\n\n## Transcript\n\neveryone\n\n");
    for (const std::string& text : {marked, crlf(marked)}) {
        SCOPED_TRACE(text.size());
        // The CR LF variant is longer, so its size gives it a file name of its own.
        const fs::path location = temp.path() / ("transcript_2026-03-05_140709_" + std::to_string(text.size()) + ".md");
        writeFileAtomically(location, text);
        const auto meeting = SavedTranscriptDocument::read(location);
        EXPECT_NE(meeting.snapshot.text.find("Let's start.\n---\n\n## Transcript\n\nthen more."), std::string::npos);
        const TranscriptNotes notes{meeting.snapshot.fingerprint, meeting.snapshot.segmentCount,
                                    "## Meeting Notes\n\n- noted\n\n"};
        EXPECT_EQ(saveNotesToSavedTranscript(meeting, notes), location);
        const std::string written = readFile(location);
        const auto reread = SavedTranscriptDocument::parse(location, written);
        EXPECT_EQ(reread.notesMarkdown, "## Meeting Notes\n\n- noted");
        // Equal snapshots show that any escaping added to the turns during the save is undone on
        // reading, so the notes still match the transcript.
        EXPECT_EQ(reread.snapshot, meeting.snapshot);
        EXPECT_EQ(reread.newline, meeting.newline);
    }
}

// A user's edit that lands while the notes are being written, after the save read the file: the
// file's sync runs between that read and the swap.
fs::path g_editedFile;
// The sync function receives only a descriptor, so the file to edit and its new content reach it
// through globals.
std::string g_userEdit;
// Edits the file once: clearing the path makes later syncs plain ones. The temporary stream is
// closed at the end of its statement, so the edit is in the file before the sync returns and the
// swap follows.
int editWhileSyncing(int fd)
{
    if (!g_editedFile.empty()) {
        std::ofstream(g_editedFile, std::ios::binary | std::ios::trunc) << g_userEdit;
        g_editedFile.clear();
    }
    return ::fsync(fd);
}

TEST(SavedTranscriptDocumentTest, AnEditBetweenTheReadAndTheSwapIsPutBack)
{
    parlune::testing::TemporaryFolder temp("captions");
    const fs::path location = temp.path() / "transcript_2026-03-05_140709.md";
    writeFileAtomically(location, golden);
    const auto meeting = SavedTranscriptDocument::read(location);
    const TranscriptNotes notes{meeting.snapshot.fingerprint, meeting.snapshot.segmentCount,
                                "## Meeting Notes\n\n- new\n\n"};
    // Set only after the file has been written and read, so that the edit falls into the save and
    // not into the preparation.
    g_editedFile = location;
    g_userEdit = golden + "my own line\n";
    const FileSync previous = setFileSync(&editWhileSyncing);
    const fs::path written = saveNotesToSavedTranscript(meeting, notes);
    // The sync function is shared by the whole process, so the previous one is put back for
    // whatever runs next.
    setFileSync(previous);
    // Without this check the test could not tell a restored edit from one that was never made at
    // the intended moment.
    EXPECT_TRUE(g_editedFile.empty()) << "the edit was made during the save";
    // The user's text is back at the original location, and the notes went to a new file made from
    // the transcript as it was read.
    EXPECT_EQ(readFile(location), g_userEdit);
    EXPECT_NE(written, location);
    EXPECT_EQ(SavedTranscriptDocument::parse(written, readFile(written)).notesMarkdown, "## Meeting Notes\n\n- new");
}

} // namespace
} // namespace parlune::transcripts
