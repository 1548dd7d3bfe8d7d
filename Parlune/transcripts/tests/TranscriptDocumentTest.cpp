/*
 * Pins the exact Markdown a transcript becomes and the rules for storing it on disk. The first
 * group works in memory: segments are rendered into a header and a body, which are joined with
 * matching notes between them when there are any, and the start date goes into a file name and is
 * read back. The second group writes into temporary folders and passes along the text last
 * written, because that decides between replacing a file and putting the new text beside it. A
 * fixed start, locale and time zone keep the expected strings independent of the machine.
 */
#include "Parlune/transcripts/TranscriptDocument.h"

#include "Parlune/testing/TemporaryFolder.h"
#include "core/AtomicFile.h"
#include "core/Text.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace parlune::transcripts {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

TimePoint at(int y, unsigned mo, unsigned d, int h, int mi, int s)
{
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

const DateFormatting usUtc{"en_US", "UTC"};
// A whole second on purpose: file stamps stop at seconds, so only such a moment compares equal
// after the trip through a name.
const TimePoint start = at(2026, 3, 5, 14, 7, 9);

// Times are offsets from the shared start, so 61 seconds appears as 14:08:10 in the rendered text.
// Leaving out the speaker gives a heading with the time alone.
TranscriptSegment segment(int secondsIn, std::string original, std::string translated, std::string language,
                          std::optional<std::string> speaker = std::nullopt)
{
    return {start + seconds{secondsIn}, std::move(original), std::move(translated), std::move(language),
            std::move(speaker)};
}

// Lengths are cut down to whole seconds, not rounded, so 900 ms gives "0s". Once a larger unit
// appears, the smaller ones stay even at zero: 3600 s is "1h 0m 0s", and 3723 s is 3600 + 120 + 3,
// so "1h 2m 3s".
TEST(TranscriptDocumentTest, DurationText)
{
    const std::pair<milliseconds, const char*> cases[] = {
        {900ms, "0s"}, {59s, "59s"}, {60s, "1m 0s"}, {3599s, "59m 59s"}, {3600s, "1h 0m 0s"}, {3723s, "1h 2m 3s"},
    };
    for (const auto& [length, expected] : cases)
        EXPECT_EQ(durationText(start, start + length), expected);
}

TEST(TranscriptDocumentTest, RendersTheGoldenDocument)
{
    // Each segment takes another path. A differing translation puts the original in a quote above
    // it; an empty translation or one equal to the original prints the text once, unquoted. The
    // language "unknown" gets no tag, other labels are printed as they are, every line of a longer
    // original gets its own quote mark, and an empty original still leaves an empty quote line.
    const std::vector<TranscriptSegment> segments = {
        segment(0, "Guten Morgen", "Good morning", "de", "Speaker 1"),
        segment(5, "Hello again", "", "unknown", "Speaker 2"),
        segment(9, "Same words", "Same words", "OpenAI"),
        segment(61, "Erste Zeile\nZweite Zeile", "First line\nSecond line", "de"),
        segment(62, "", "Only a translation", "FR -> EN"),
    };
    const auto rendered = TranscriptDocument::make(segments, start, start + 3723s, usUtc);
    const TranscriptDocument exported{{}, rendered.header, rendered.body};
    // The two spaces that end each heading line are a Markdown line break and must survive
    // editing. The time and "PM" are separated by a narrow no-break space, so an ordinary space
    // would not match.
    EXPECT_EQ(exported.document(), "# Meeting Transcription\n\n"
                                   "**Date:** March 5, 2026 at 2:07\u202fPM\n\n"
                                   "**Duration:** 1h 2m 3s\n\n"
                                   "**Total segments:** 5\n\n"
                                   "---\n\n"
                                   "**14:07:09 — Speaker 1** `[de]`  \n"
                                   "> Guten Morgen\n\n"
                                   "Good morning\n\n"
                                   "**14:07:14 — Speaker 2**  \n"
                                   "Hello again\n\n"
                                   "**14:07:18** `[OpenAI]`  \n"
                                   "Same words\n\n"
                                   "**14:08:10** `[de]`  \n"
                                   "> Erste Zeile\n> Zweite Zeile\n\n"
                                   "First line\nSecond line\n\n"
                                   "**14:08:11** `[FR -> EN]`  \n"
                                   "> \n\n"
                                   "Only a translation\n\n"
                                   "---\n\n"
                                   "*Transcribed by Parlune*\n");

    // Without segments the body is just the footer. The footer brings its own rule, so the
    // finished document then has two rules in a row.
    const auto empty = TranscriptDocument::make(std::vector<TranscriptSegment>{}, start, start, usUtc);
    EXPECT_NE(empty.header.find("**Total segments:** 0\n\n---\n\n"), std::string::npos);
    EXPECT_EQ(empty.body, "---\n\n*Transcribed by Parlune*\n");
}

TEST(TranscriptDocumentTest, NotesAreEmbeddedOnlyForTheirOwnTranscript)
{
    // The notes must agree with the second and third values given here, "abc" and 2. A match puts
    // the notes after the header, followed by a rule and a heading that sets the transcript apart.
    const TranscriptDocument exported{{"turns", "abc", 2}, "H\n", "B\n"};
    EXPECT_EQ(exported.document(TranscriptNotes{"abc", 2, "## Meeting Notes\n\nN\n\n"}),
              "H\n## Meeting Notes\n\nN\n\n---\n\n## Transcript\n\nB\n");
    // One pair differs only in the text and the other only in the number; either difference alone
    // must be refused.
    for (const TranscriptNotes& other :
         {TranscriptNotes{"abd", 2, "## Meeting Notes\n\n"}, TranscriptNotes{"abc", 3, "## Meeting Notes\n\n"}}) {
        try {
            (void)exported.document(other);
            ADD_FAILURE() << "notes of another transcript were embedded";
        } catch (const TranscriptDocumentError& error) {
            EXPECT_EQ(error.kind(), TranscriptDocumentErrorKind::mismatchedNotes);
            EXPECT_STREQ(error.what(), "These meeting notes belong to a different transcript. The saved transcript "
                                       "was not changed.");
        }
    }
}

TEST(TranscriptDocumentTest, FileNamesCarryTheStartDate)
{
    EXPECT_EQ(transcriptFileStamp(start, "UTC"), "transcript_2026-03-05_140709");
    // Berlin is one hour ahead of UTC on this date, so the same moment gets 15 instead of 14 as
    // its hour.
    EXPECT_EQ(transcriptFileStamp(start, "Europe/Berlin"), "transcript_2026-03-05_150709");

    struct Case {
        const char* name;
        std::optional<TimePoint> expected;
    };
    // The rejected names show that the whole name has to fit: a day that does not exist, a stray
    // character straight after the stamp, another extension, hour 25, and no stamp at all. A
    // unique suffix after an underscore is accepted.
    const Case cases[] = {
        {"transcript_2026-03-05_140709.md", start},
        {"transcript_2026-03-05_140709_0E2C9A54-5B56-4C67-9D2B-8B8A0B0F3C11.md", start},
        {"transcript_2026-02-30_120000.md", std::nullopt},
        {"transcript_2026-03-05_140709x.md", std::nullopt},
        {"transcript_2026-03-05_140709.txt", std::nullopt},
        {"transcript_2026-03-05_250709.md", std::nullopt},
        {"notes.md", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(transcriptFileDate(c.name, "UTC"), c.expected);
    }
    // In the name's time zone; a wall time the zone skips (Berlin's 02:30 on the last Sunday of March)
    // names no moment. One reader serves a whole listing.
    const TranscriptFileNameDates berlin("Europe/Berlin");
    EXPECT_EQ(berlin("transcript_2026-03-05_150709.md"), start);
    EXPECT_EQ(berlin("transcript_2026-03-29_023000.md"), std::nullopt);
    // Clocks in Berlin jump from 02:00 to 03:00 that night, so 03:30 is already two hours ahead of
    // UTC and means 01:30 UTC.
    EXPECT_EQ(berlin("transcript_2026-03-29_033000.md"),
              TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 3 / 29) + std::chrono::hours(1) +
                        std::chrono::minutes(30)));
    EXPECT_EQ(berlin("notes.md"), std::nullopt);
}

// The locale keyword selects Arabic-Indic digits, and the segment times have to follow it: the
// expected text is 14:07:09 written in those digits.
TEST(TranscriptDocumentTest, SegmentTimesUseTheLocaleDigits)
{
    const auto rendered =
        TranscriptDocument::make({segment(0, "x", "", "en")}, start, start, {"en_US@numbers=arab", "UTC"});
    EXPECT_NE(rendered.body.find("**١٤:٠٧:٠٩** `[en]`  \n"), std::string::npos) << rendered.body;
}

// Does not follow links, and keeps the set-user, set-group and sticky bits in the result, so an
// unexpected special bit also fails a comparison with 0600. It returns a value, which rules out
// the ASSERT macros; if the call fails, the zeroed struct gives mode 0.
mode_t modeOf(const fs::path& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Counts hidden entries too, so a temporary file left behind by a write changes the number.
std::size_t fileCount(const fs::path& folder)
{
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(WriteTranscriptFileTest, CreatesPrivateFilesInPrivateFolders)
{
    parlune::testing::TemporaryFolder temp("captions");
    const fs::path location = temp.path() / "Quorvane" / "Transcripts" / "transcript_2026-03-05_140709.md";
    EXPECT_EQ(writeTranscriptFile("first", location, std::nullopt), location);
    EXPECT_EQ(readFile(location), "first");
    EXPECT_EQ(modeOf(location), 0600u);
    EXPECT_EQ(modeOf(location.parent_path()), 0700u);
    EXPECT_EQ(modeOf(location.parent_path().parent_path()), 0700u);
}

// The third argument is the text the caller last stored at this path. A file that already holds
// the new text is left alone, one that still holds the previous text is replaced, and with other
// content the new text goes to a sibling file. The returned path tells which file holds the text,
// so a caller has to use it instead of the path it asked for.
TEST(WriteTranscriptFileTest, NeverReplacesContentItDidNotWrite)
{
    parlune::testing::TemporaryFolder temp("captions");
    const fs::path location = temp.path() / "transcript_2026-03-05_140709.md";
    ASSERT_EQ(writeTranscriptFile("v1", location, std::nullopt), location);
    struct stat before {};
    ::stat(location.c_str(), &before);

    // The same text again writes nothing.
    EXPECT_EQ(writeTranscriptFile("v1", location, std::nullopt), location);
    struct stat same {};
    ::stat(location.c_str(), &same);
    // Replacing the file by renaming another over it would give the name a new inode, so an equal
    // number shows that this did not happen.
    EXPECT_EQ(same.st_ino, before.st_ino);

    // What the system last wrote is replaced in place.
    EXPECT_EQ(writeTranscriptFile("v2", location, std::string("v1")), location);
    EXPECT_EQ(readFile(location), "v2");
    EXPECT_EQ(modeOf(location), 0600u);
    EXPECT_EQ(fileCount(temp.path()), 1u);

    // An edited file stays as it is; the text goes beside it under a unique name.
    writeFileAtomically(location, "edited by the user");
    // The file no longer holds "v2", the text named as previous, and so counts as somebody else's.
    const fs::path beside = writeTranscriptFile("v3", location, std::string("v2"));
    EXPECT_EQ(readFile(location), "edited by the user");
    EXPECT_EQ(readFile(beside), "v3");
    EXPECT_EQ(beside.parent_path(), location.parent_path());
    // The suffix is an upper-case random UUID: the fixed 4 marks its version, and 8, 9, A or B its
    // variant.
    EXPECT_TRUE(text::Regex(R"(transcript_2026-03-05_140709_[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-)"
                            R"([0-9A-F]{12}\.md)")
                    .matches(beside.filename().string()))
        << beside;
    // The suffix must not hide the stamp, or the sibling would lose its start date.
    EXPECT_EQ(transcriptFileDate(beside.filename().string(), "UTC"), start);

    // A foreign file at the name, without any previous text, is kept too.
    const fs::path foreign = temp.path() / "other.md";
    writeFileAtomically(foreign, "someone else's");
    EXPECT_NE(writeTranscriptFile("mine", foreign, std::nullopt), foreign);
    EXPECT_EQ(readFile(foreign), "someone else's");
    // Two originals and a sibling for each.
    EXPECT_EQ(fileCount(temp.path()), 4u);
}

TEST(WriteTranscriptFileTest, UniqueNamesSkipEveryKindOfTakenName)
{
    parlune::testing::TemporaryFolder temp("captions");
    const fs::path free = temp.path() / "a.md";
    EXPECT_EQ(uniqueFileURL(free), free);
    // A check that follows links would find nothing here and call the name free, so the link
    // itself has to be looked at.
    ASSERT_EQ(::symlink("missing-target", free.c_str()), 0); // a dangling link still takes the name
    const fs::path other = uniqueFileURL(free);
    EXPECT_NE(other, free);
    EXPECT_EQ(other.extension(), ".md");
    // The unique part goes between stem and extension, so the result is still a Markdown file;
    // rfind from position 0 tests for a prefix.
    EXPECT_EQ(other.filename().string().rfind("a_", 0), 0u);

    const fs::path location = transcriptFileLocation(temp.path(), start, "UTC");
    EXPECT_EQ(location, temp.path() / "transcript_2026-03-05_140709.md");
}

TEST(WriteTranscriptFileTest, ReadErrorsReachTheCaller)
{
    parlune::testing::TemporaryFolder temp("captions");
    const fs::path folder = temp.path() / "transcript.md";
    fs::create_directory(folder);
    // A folder holds the name, so there is no text to compare with. The error is passed on, and
    // the text is not quietly stored under another name.
    EXPECT_THROW(writeTranscriptFile("text", folder, std::nullopt), FileError);
    EXPECT_TRUE(fs::is_directory(folder));
}

} // namespace
} // namespace parlune::transcripts
