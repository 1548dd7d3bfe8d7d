/*
 * Checks how captions turn into a transcript snapshot and how finished notes turn into exported
 * Markdown. The snapshot tests pass variations of one small conversation through makeSnapshot and
 * compare text, turn count and fingerprint, which separates what identifies a transcript from what
 * is mere presentation. The other tests cover the formatting of seconds, the provider names and
 * the exported block with its context sources. The tests share only constant data and helpers, so
 * they can run in any order.
 */
#include "Parlune/intelligence/MeetingNotes.h"
#include "Parlune/testing/TemporaryFolder.h"
#include "core/Hash.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace parlune::intelligence;
using parlune::transcripts::TimePoint;

namespace {

// 2026-12-14 13:02:07 UTC and 8 s later.
constexpr std::int64_t kFirst = 1797253327000;

SnapshotCaption caption(std::string id, std::int64_t ms, std::string text, bool isFinal = true,
                        std::optional<std::string> speaker = std::nullopt)
{
    return {std::move(id), TimePoint(std::chrono::milliseconds(ms)), std::move(text), isFinal, std::move(speaker)};
}

// Holds a draft, a spoken turn, a whitespace-only caption and a second spoken turn. The
// fingerprint test edits these by index, with 0 as the draft and 1 and 3 as the captions that
// count, so inserting or moving an entry changes what that test proves.
std::vector<SnapshotCaption> conversation()
{
    return {caption("00000000-0000-0000-0000-0000000000A1", kFirst - 3000, "draf", false),
            caption("00000000-0000-0000-0000-0000000000B2", kFirst, "Let's start with the budget."),
            caption("00000000-0000-0000-0000-0000000000C3", kFirst + 4000, " \n\t "),
            caption("00000000-0000-0000-0000-0000000000D4", kFirst + 8000, "Agreed, I'll send the figures by Friday.",
                    true, "Speaker 2")};
}

} // namespace

TEST(MeetingTranscriptSnapshot, NumbersOnlyFinalNonBlankCaptionsAsTurnsInTheGivenZone)
{
    // Numbering follows the filtering, so the fourth caption becomes T2 and not T4. Berlin is one
    // hour ahead of UTC in December, which turns 13:02:07 into 14:02:07.
    const auto snapshot = makeSnapshot(conversation(), "Europe/Berlin");
    EXPECT_EQ(snapshot.text, "[T1 | 14:02:07]\nLet's start with the budget.\n\n"
                             "[T2 | 14:02:15] Speaker 2\nAgreed, I'll send the figures by Friday.");
    EXPECT_EQ(snapshot.segmentCount, 2);
    EXPECT_EQ(snapshot.fingerprint.size(), 64u);
}

TEST(MeetingTranscriptSnapshot, KeepsTextUntrimmedAndAnEmptyLabelLeavesATrailingBlank)
{
    const auto snapshot =
        makeSnapshot({caption("00000000-0000-0000-0000-000000000001", kFirst, " hi ", true, "")}, "UTC");
    EXPECT_EQ(snapshot.text, "[T1 | 13:02:07] \n hi ");
}

TEST(MeetingTranscriptSnapshot, WithoutTurnsTheFingerprintIsThatOfOneNewline)
{
    const auto snapshot = makeSnapshot({caption("00000000-0000-0000-0000-000000000001", kFirst, "x", false)});
    EXPECT_EQ(snapshot.text, "");
    EXPECT_EQ(snapshot.segmentCount, 0);
    EXPECT_EQ(snapshot.fingerprint, parlune::sha256Hex("\n"));
}

TEST(MeetingTranscriptSnapshot, TheFingerprintFollowsEveryKeptCaptionButNotDraftsNorTheTimeZone)
{
    const auto base = makeSnapshot(conversation(), "UTC");
    // Builds a fresh conversation for each edit and keeps the zone of the base, so a different
    // fingerprint can come only from the edit itself.
    auto changed = [&](auto edit) {
        auto captions = conversation();
        edit(captions);
        return makeSnapshot(captions, "UTC").fingerprint;
    };
    EXPECT_NE(changed([](auto& c) { c[1].originalText += "!"; }), base.fingerprint);
    // One millisecond leaves the shown 13:02:15 unchanged, so hashing the rendered text alone
    // would miss this edit.
    EXPECT_NE(changed([](auto& c) { c[3].timestamp += std::chrono::milliseconds(1); }), base.fingerprint);
    EXPECT_NE(changed([](auto& c) { c[1].id = "00000000-0000-0000-0000-0000000000FF"; }), base.fingerprint);
    // Sorting by timestamp before hashing would undo this swap; the order in which captions are
    // passed has to count.
    EXPECT_NE(changed([](auto& c) { std::swap(c[1], c[3]); }), base.fingerprint);
    EXPECT_NE(changed([](auto& c) { c[3].speakerLabel.reset(); }), base.fingerprint);
    EXPECT_EQ(changed([](auto& c) { c[0].originalText = "another draft"; }), base.fingerprint);

    // A change of the time zone between recording and writing moves the shown times only.
    const auto elsewhere = makeSnapshot(conversation(), "America/New_York");
    EXPECT_NE(elsewhere.text, base.text);
    EXPECT_EQ(elsewhere.fingerprint, base.fingerprint);
}

TEST(MeetingNotes, SecondsAreWrittenInTheirShortestFormWithAFraction)
{
    const std::pair<double, const char*> cases[] = {
        {5, "5.0"}, {1797253327, "1797253327.0"}, {0.1, "0.1"}, {1797253327.125, "1797253327.125"}};
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(shortestSeconds(seconds), text);
}

TEST(MeetingNotes, ProvidersReadOnlyTheirExactRawValues)
{
    // The raw value of systemModel differs from its enumerator name, so the mapping cannot be
    // derived from the enumerators.
    EXPECT_EQ(providerFromRawValue("localModel"), MeetingIntelligenceProvider::localModel);
    EXPECT_EQ(providerFromRawValue("appleIntelligence"), MeetingIntelligenceProvider::systemModel);
    EXPECT_EQ(providerFromRawValue("LocalModel"), std::nullopt);
    EXPECT_EQ(displayName(MeetingIntelligenceProvider::localModel), "Qwen3.5 4B (local download)");
    EXPECT_EQ(displayName(MeetingIntelligenceProvider::systemModel), "System language model");
}

TEST(MeetingNotes, TheBlockCitesItsFoldersWithEscapedNamesFolderURLsAndDates)
{
    // The expected link below inserts the root path as it is, so the temporary folder's own path
    // must need no percent-encoding. The reference date counts seconds from 2001, hence the
    // subtraction from a Unix time.
    parlune::testing::TemporaryFolder root("notes-block");
    const auto folder = root.path() / "Q3 plans";
    std::filesystem::create_directory(folder);
    MeetingNotes notes;
    notes.markdown = "## Summary\nBudget review.";
    notes.provider = MeetingIntelligenceProvider::localModel;
    // 2026-12-14 01:15 in New York.
    notes.references = {{"Q3 [draft] [old]", folder.string(), 1797228900.0 - parlune::context::unixSecondsAt2001}};

    const std::string block = exportMarkdown(notes, {"en_US", "America/New_York"});
    const std::string head = "## Meeting Notes\n\n*Generated on device with Qwen3.5 4B (local download). Review "
                             "decisions, owners, and dates against the transcript.*\n\n## Summary\nBudget review.\n\n"
                             "### Context Sources\n\n- [Q3 \\[draft\\] \\[old\\]](<file://" +
                             root.path().string() + "/Q3%20plans/>) \u2014 indexed Dec 14, 2026 at 1:15";
    // The head ends at 1:15 and the next check begins at AM, which leaves the character between
    // them open.
    EXPECT_EQ(block.substr(0, head.size()), head);
    EXPECT_TRUE(block.ends_with("AM\n\n")) << block;

    notes.references.clear();
    EXPECT_TRUE(exportMarkdown(notes).ends_with("Budget review.\n\n"));
    EXPECT_EQ(exportMarkdown(notes).find("### Context Sources"), std::string::npos);
}
