/*
 * Checks how saved transcripts are found, dated, read and deleted, with real files in a temporary
 * folder for each test. One helper writes files, backdated where a test needs it, and another
 * reduces a listing to its names so that order and membership are compared in one step. Listing is
 * more than a read: it also deletes old leftovers of interrupted writes, so that test creates
 * everything first, lists next and looks at the disk last. A file that cannot be read gives an
 * empty result from the entry, but an exception from the document reader.
 */
#include "Parlune/transcripts/SavedTranscript.h"

#include "Parlune/transcripts/SavedTranscriptDocument.h"
#include "Parlune/transcripts/TranscriptFileReading.h"

#include "Parlune/testing/TemporaryFolder.h"
#include "core/AtomicFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

namespace parlune::transcripts {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// The tests rely on the write creating missing parent folders, as for "sub/inner.md". Without a
// time the file keeps the moment of writing. A failed assertion in here returns from this helper
// only; the calling test goes on.
void touch(const fs::path& path, std::string_view data, std::optional<TimePoint> modified = std::nullopt)
{
    writeFileAtomically(path, data);
    if (modified) {
        // The time is cut to whole seconds, so a test that compares dates exactly has to pass a
        // whole second, as the midnights below are.
        const auto secondsSinceEpoch = duration_cast<seconds>(modified->time_since_epoch()).count();
        const timeval times[2] = {{secondsSinceEpoch, 0}, {secondsSinceEpoch, 0}};
        ASSERT_EQ(::utimes(path.c_str(), times), 0);
    }
}

std::vector<std::string> names(const std::vector<SavedTranscript>& entries)
{
    std::vector<std::string> out;
    for (const auto& entry : entries)
        out.push_back(entry.filename);
    return out;
}

TEST(SavedTranscriptTest, ListsRegularMarkdownFilesNewestFirst)
{
    parlune::testing::TemporaryFolder temp("captions");
    const fs::path& folder = temp.path();
    const TimePoint old = sys_days{year{2020} / 1 / 1};
    touch(folder / "transcript_2026-03-05_140709.md", "first", old); // dated by its name, not its age
    touch(folder / "transcript_2026-03-06_090000_0E2C9A54-5B56-4C67-9D2B-8B8A0B0F3C11.md", "second");
    touch(folder / "notes.md", "notes", old);
    // From here on each entry must stay out of the listing for a reason of its own: an upper-case
    // extension, another extension, a leading dot, a place in a subfolder, being a folder, and
    // being a link even though its target is listed.
    touch(folder / "notes.MD", "x");
    touch(folder / "notes.txt", "x");
    touch(folder / ".draft.md", "x");
    touch(folder / "sub" / "inner.md", "x");
    fs::create_directory(folder / "folder.md");
    fs::create_symlink(folder / "notes.md", folder / "link.md");

    const auto entries = SavedTranscript::list(folder, "UTC");
    EXPECT_EQ(names(entries), (std::vector<std::string>{"transcript_2026-03-06_090000_0E2C9A54-5B56-4C67-9D2B-"
                                                        "8B8A0B0F3C11.md",
                                                        "transcript_2026-03-05_140709.md", "notes.md"}));
    ASSERT_EQ(entries.size(), 3u);
    // The stamp in the name is read in the zone given to the listing, here UTC, so 140709 becomes
    // 14:07:09 UTC although the file was last modified in 2020.
    EXPECT_EQ(entries[1].date, sys_days{year{2026} / 3 / 5} + 14h + 7min + 9s);
    EXPECT_EQ(entries[1].fileSize, 5);
    EXPECT_EQ(entries[1].id(), folder / "transcript_2026-03-05_140709.md");
    // A name without a stamp falls back to the modification time, which puts this file last.
    EXPECT_EQ(entries[2].date, old);

    // A folder that does not exist gives an empty list, not an exception.
    EXPECT_TRUE(SavedTranscript::list(folder / "missing").empty());
}

// None of these names carries a stamp, so all five files get the same modification date and the
// sort has nothing to order them by. The sort must be stable: the expected order is whatever the
// directory iterator yields, which need not be alphabetical.
TEST(SavedTranscriptTest, EqualDatesKeepTheFolderOrder)
{
    parlune::testing::TemporaryFolder temp("captions");
    const TimePoint same = sys_days{year{2024} / 6 / 1};
    for (const char* name : {"b.md", "a.md", "d.md", "c.md", "e.md"})
        touch(temp.path() / name, "x", same);
    std::vector<std::string> folderOrder;
    for (const auto& entry : fs::directory_iterator(temp.path()))
        folderOrder.push_back(entry.path().filename().string());
    EXPECT_EQ(names(SavedTranscript::list(temp.path())), folderOrder);
}

TEST(SavedTranscriptTest, UnreadableEntriesSortLastWithSizeZero)
{
    parlune::testing::TemporaryFolder temp("captions");
    // An entry can be built for a path with nothing behind it: the constructor does not throw but
    // fills in the earliest date and size 0. As listings run from newest to oldest, that date
    // belongs at the end.
    const SavedTranscript gone(temp.path() / "gone.md");
    EXPECT_EQ(gone.date, distantPast());
    EXPECT_EQ(gone.fileSize, 0);
    EXPECT_EQ(duration_cast<seconds>(distantPast().time_since_epoch()).count(), -62135596800LL);
    EXPECT_FALSE(gone.readText().has_value());
}

TEST(SavedTranscriptTest, ReadsAndDeletesOneFile)
{
    parlune::testing::TemporaryFolder temp("captions");
    // The two bytes c3 a9 are a complete UTF-8 character. A lone e9 announces a three-byte
    // sequence that never follows, so the second file is invalid UTF-8 and reading it gives no
    // text, not a repaired one.
    touch(temp.path() / "good.md", "caf\xc3\xa9");
    touch(temp.path() / "bad.md", "caf\xe9");
    EXPECT_EQ(SavedTranscript(temp.path() / "good.md").readText(), "caf\xc3\xa9");
    EXPECT_FALSE(SavedTranscript(temp.path() / "bad.md").readText().has_value());

    SavedTranscript(temp.path() / "good.md").remove();
    EXPECT_FALSE(fs::exists(temp.path() / "good.md"));
    SavedTranscript(temp.path() / "good.md").remove(); // already gone: nothing happens

    // Deleting never removes a folder, even one named like a transcript.
    touch(temp.path() / "folder.md" / "inside.md", "keep");
    SavedTranscript(temp.path() / "folder.md").remove();
    EXPECT_TRUE(fs::exists(temp.path() / "folder.md" / "inside.md"));

    // A link is removed as a link; what it points to stays.
    fs::create_symlink(temp.path() / "bad.md", temp.path() / "link.md");
    SavedTranscript(temp.path() / "link.md").remove();
    EXPECT_FALSE(fs::is_symlink(temp.path() / "link.md"));
    EXPECT_TRUE(fs::exists(temp.path() / "bad.md"));
}

// A leftover is recognised by its whole name and its age together: a leading dot, a name ending in
// .md, then ".tmp-" and exactly six letters or digits. Two minutes is old enough for removal,
// while a file modified just now stays.
TEST(SavedTranscriptTest, ListingRemovesTemporariesThatKilledWritesLeft)
{
    parlune::testing::TemporaryFolder temp("captions");
    const fs::path& folder = temp.path();
    // The clock may count in finer units than TimePoint does, and such a value does not convert
    // implicitly, hence the cast.
    const TimePoint twoMinutesAgo = time_point_cast<TimePoint::duration>(system_clock::now() - minutes(2));
    const TimePoint justNow = time_point_cast<TimePoint::duration>(system_clock::now());
    struct Case {
        const char* name;
        TimePoint modified;
        bool removed;
    };
    // After the recent file, each kept row breaks one part of the name pattern: five characters
    // instead of six, text after the suffix, a hyphen inside it, no leading dot, and a base name
    // that is not Markdown.
    const std::vector<Case> cases = {
        {".transcript_2026-03-05_140709.md.tmp-Ab12Cd", twoMinutesAgo, true},
        {".notes.md.tmp-000000", twoMinutesAgo, true},
        {".transcript_2026-03-05_140710.md.tmp-Xy34Zw", justNow, false}, // a write may be under way
        {".transcript.md.tmp-Ab12C", twoMinutesAgo, false},
        {".transcript.md.tmp-Ab12Cd.keep", twoMinutesAgo, false},
        {".transcript.md.tmp-Ab-2Cd", twoMinutesAgo, false},
        {"transcript.md.tmp-Ab12Cd", twoMinutesAgo, false},
        {".settings.json.tmp-Ab12Cd", twoMinutesAgo, false},
    };
    for (const auto& c : cases)
        touch(folder / c.name, "partial", c.modified);
    // Only regular files: a folder or a link of that name stays.
    fs::create_directory(folder / ".folder.md.tmp-Ab12Cd");
    fs::create_symlink(folder / "elsewhere", folder / ".link.md.tmp-Ab12Cd");
    touch(folder / "kept.md", "text", twoMinutesAgo);

    // This call does the deleting, so it has to come before the checks on the disk. Temporaries
    // that stay on the disk are still left out of the result.
    EXPECT_EQ(names(SavedTranscript::list(folder)), std::vector<std::string>{"kept.md"});
    for (const auto& c : cases)
        EXPECT_EQ(fs::exists(folder / c.name), !c.removed) << c.name;
    EXPECT_TRUE(fs::is_directory(folder / ".folder.md.tmp-Ab12Cd"));
    // The link's target does not exist, so fs::exists would follow it and report false; is_symlink
    // looks at the link itself.
    EXPECT_TRUE(fs::is_symlink(folder / ".link.md.tmp-Ab12Cd"));
}

TEST(SavedTranscriptTest, FilesAboveTheBoundAreListedButNotRead)
{
    parlune::testing::TemporaryFolder temp("captions");
    const fs::path huge = temp.path() / "huge.md";
    touch(huge, "");
    fs::resize_file(huge, maxTranscriptFileBytes + 1); // sparse: no disk is used
    const auto listed = SavedTranscript::list(temp.path());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].fileSize, maxTranscriptFileBytes + 1);
    EXPECT_TRUE(listed[0].isTooLargeToRead());
    EXPECT_FALSE(listed[0].readText().has_value());
    try {
        SavedTranscriptDocument::read(huge);
        ADD_FAILURE() << "read a file above the bound";
    } catch (const TranscriptFileError& e) {
        EXPECT_EQ(e.kind(), TranscriptFileErrorKind::tooLarge);
        EXPECT_NE(std::string(e.what()).find("larger than 64 MiB"), std::string::npos) << e.what();
    }

    // At the bound a file is read as any other.
    fs::resize_file(huge, maxTranscriptFileBytes);
    EXPECT_FALSE(SavedTranscript(huge).isTooLargeToRead());
    EXPECT_EQ(readTranscriptFile(huge).size(), static_cast<std::size_t>(maxTranscriptFileBytes));
}

} // namespace
} // namespace parlune::transcripts
