/*
 * Checks what happens to a model's answer before it is kept as notes. validateNotesOutput strips
 * the completion marker, rejects empty, echoed or reasoning text, and for transcript notes and
 * digests rewrites each citation to the full turn label found in the source. The check helper
 * folds the result and the error kind into one value, so a table can list both.
 */
#include "Parlune/intelligence/MeetingIntelligenceError.h"
#include "Parlune/intelligence/NotesOutputCheck.h"

#include <gtest/gtest.h>

#include <variant>

using namespace parlune::intelligence;
using Kind = MeetingIntelligenceErrorKind;

namespace {

// The two turns have different times, so either a turn name or a time alone is enough to identify
// one. The second header is followed by a speaker name, which must not disturb its parsing.
const std::string kSource = "[T1 | 14:02:07]\nLet's start.\n\n[T2 | 14:02:15] Speaker 2\nAgreed.";

// Passing true for confirmed means the answer is already known to be finished; with false, the
// marker in the text has to prove it.
std::variant<std::string, Kind> check(const std::string& answer, bool confirmed,
                                      MeetingIntelligenceTask task = MeetingIntelligenceTask::transcriptNotes,
                                      const std::string& source = kSource)
{
    try {
        return validateNotesOutput(answer, confirmed, {task, source, ""});
    } catch (const MeetingIntelligenceError& e) {
        return e.kind();
    }
}

} // namespace

TEST(NotesOutputCheck, AnswersAreAcceptedCleanedOrRejected)
{
    using R = std::variant<std::string, Kind>;
    // Built from the same task and source that check passes on, so this is exactly the prompt an
    // echoing model would repeat.
    const std::string quoted = quotedPrompt({MeetingIntelligenceTask::transcriptNotes, kSource, ""});
    // The marker is removed even when it is optional or cut short, so "<!-- PARLUNE_COMP" goes
    // while an unrelated comment stays. A lone marker proves completion but leaves nothing, hence
    // invalidOutput and not incompleteOutput. JSON is refused when it repeats the prompt's field
    // names; other JSON passes unchanged.
    const struct {
        const char* name;
        std::string answer;
        bool confirmed;
        R expected;
    } cases[] = {
        {"marker required and present", "Notes here.\n<!-- PARLUNE_COMPLETE -->\n", false, R("Notes here.")},
        {"marker required and missing", "Notes here.", false, R(Kind::incompleteOutput)},
        {"only the marker", "  <!-- PARLUNE_COMPLETE -->", false, R(Kind::invalidOutput)},
        {"cut-off marker", "Notes here.\n<!-- PARLUNE_COMP", true, R("Notes here.")},
        {"cut-off after the name", "Notes here. <!--PARLUNE", true, R("Notes here.")},
        {"foreign comment stays", "Notes <!-- note -->", true, R("Notes <!-- note -->")},
        {"marker in the middle", "A<!--PARLUNE_COMPLETE-->B", true, R("AB")},
        {"blank", " \n ", true, R(Kind::invalidOutput)},
        {"reasoning", "<think>hmm</think>Notes", true, R(Kind::invalidOutput)},
        {"JSON echo", R"({"source_material":"x","background_context":"y"})", true, R(Kind::invalidOutput)},
        {"other JSON", R"({"summary":"x"})", true, R(R"({"summary":"x"})")},
        {"echo of the prompt", quoted, true, R(Kind::invalidOutput)},
        {"echo of the instructions", notesInstructions(MeetingIntelligenceTask::transcriptNotes, false), true,
         R(Kind::invalidOutput)},
        {"echo with marker demanded",
         notesInstructions(MeetingIntelligenceTask::transcriptNotes, true) + "\n" + "<!-- PARLUNE_COMPLETE -->", false,
         R(Kind::invalidOutput)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check(c.answer, c.confirmed), c.expected) << c.name;
}

TEST(NotesOutputCheck, CitationsBecomeTheOneTurnTheyName)
{
    using R = std::variant<std::string, Kind>;
    // A citation may name the turn, the time or both, and comes out as the full label: 14:02:15
    // belongs to T2 alone, so [14:02:15] becomes [T2 | 14:02:15]. A list is split into one label
    // per turn, and digits of other scripts are read as their ASCII values. A bracket that starts
    // like a citation but matches no turn rejects the whole answer instead of being left in the
    // notes.
    const struct {
        std::string notes;
        R expected;
    } cases[] = {
        {"Budget [T2].", R("Budget [T2 | 14:02:15].")},
        {"Both [T1, T2].", R("Both [T1 | 14:02:07] [T2 | 14:02:15].")},
        {"At [14:02:15].", R("At [T2 | 14:02:15].")},
        {"Loose [ T2 |14:02:15 ].", R("Loose [T2 | 14:02:15].")},
        // Minutes are two digits in a reference, so a one-digit minute is no reference of a turn.
        {"Unpadded [T2 | 14:2:15].", R(Kind::invalidEvidence)},
        {"Arabic-Indic [T2 | \u0661\u0664:\u0660\u0662:\u0661\u0665].", R("Arabic-Indic [T2 | 14:02:15].")},
        {"Full-width [\uFF11\uFF14:\uFF10\uFF12:\uFF11\uFF15].", R("Full-width [T2 | 14:02:15].")},
        {"See [Task list](x).", R("See [Task list](x).")},
        {"Missing [T3].", R(Kind::invalidEvidence)},
        {"Prose [T2 is late].", R(Kind::invalidEvidence)},
        {"Short [14:02].", R(Kind::invalidEvidence)},
        {"Listed [T1 list].", R(Kind::invalidEvidence)},
        {"Open [T1\nnext", R(Kind::invalidEvidence)},
        {"Wrong time [T2 | 14:02:16].", R(Kind::invalidEvidence)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check(c.notes, true), c.expected) << c.notes;

    // A digest is checked against the part notes, whose citations already carry their times.
    EXPECT_EQ(check("Digest [T2].", true, MeetingIntelligenceTask::notesDigest, "Part [T2 | 14:02:15]."),
              R("Digest [T2 | 14:02:15]."));
    // The same turn twice with different times cannot be told apart.
    EXPECT_EQ(check("Which [T1]?", true, MeetingIntelligenceTask::transcriptNotes,
                    "[T1 | 10:00:00]\na\n\n[T1 | 11:00:00]\nb"),
              R(Kind::invalidEvidence));
    // Summaries of files and background are not checked for citations.
    EXPECT_EQ(check("At [99:99] and [T7].", true, MeetingIntelligenceTask::fileSummary), R("At [99:99] and [T7]."));
    EXPECT_EQ(check("[T7]", true, MeetingIntelligenceTask::referenceMemory), R("[T7]"));
}

TEST(NotesOutputCheck, ReferencesParseIntoTurnTimeAndLabel)
{
    const auto r = evidence::parseEvidenceReference("[ T12 | 1:05 ]");
    // An assertion, because the lines below dereference the result.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->turn, "T12");
    EXPECT_EQ(r->time, (std::vector<long long>{1, 5}));
    // The label evens out the spacing but keeps the digits as written, while the time is held as
    // numbers, so "05" becomes 5.
    EXPECT_EQ(r->label, "[T12 | 1:05]");
    // Minutes of 61 are out of range, so nothing is parsed.
    EXPECT_FALSE(evidence::parseEvidenceReference("[10:61:00]"));
    EXPECT_TRUE(evidence::parseEvidenceReference("[99:00:00]")); // the hours are not bounded
    // Extraction returns a form without spaces, unlike the label above, so the two strings cannot
    // be compared directly.
    EXPECT_EQ(evidence::extractEvidenceReferences("a [T1 | 1:02] b [ 3:04 ]"),
              (std::vector<std::string>{"[T1|1:02]", "[3:04]"}));
}
