/*
 * Checks how timed tokens are grouped into sentences and how two overlapping token lists are
 * merged into one. Small builders make token lists with known ids and starts, and the checks
 * reduce results to ids or texts so that order and choice of tokens can be compared directly. The
 * merge tests run a contiguous-run merge, which can throw when nothing matches, beside a
 * common-subsequence merge, which still returns a list for the same input.
 */
#include "streaming_recognizer/AlignedResult.h"

#include <gtest/gtest.h>

using namespace parlune::asr;

namespace {
using Tokens = std::vector<NemoAlignedToken>;

Tokens textTokens(std::initializer_list<const char*> texts)
{
    Tokens out;
    double t = 0;
    for (const char* text : texts) {
        // The id is the list's size before the append, so ids count from 0. With three texts the
        // last token starts at 1.0 and ends at 1.08.
        out.push_back({static_cast<std::int64_t>(out.size()), text, t, 0.08});
        t += 0.5;
    }
    return out;
}

Tokens timed(std::initializer_list<std::pair<std::int64_t, double>> idsAndStarts)
{
    Tokens out;
    for (auto [id, start] : idsAndStarts)
        out.push_back({id, "t" + std::to_string(id), start, 0.08});
    return out;
}

std::vector<std::int64_t> ids(const Tokens& tokens)
{
    std::vector<std::int64_t> out;
    for (const auto& t : tokens)
        out.push_back(t.id);
    return out;
}

std::vector<std::string> sentenceTexts(const Tokens& tokens)
{
    std::vector<std::string> out;
    for (const auto& s : groupTokensIntoSentences(tokens))
        out.push_back(s.text());
    return out;
}
} // namespace

TEST(Sentences, GroupingTable)
{
    struct Case {
        // An initializer_list doesn't own its elements. They live as long as `cases` because it is
        // initialised in place, so a Case copied out of this test would dangle.
        std::initializer_list<const char*> tokens;
        std::vector<std::string> sentences;
    };
    // A period splits before " Smith" but not before "5", while "?" splits even before "so", which
    // has no leading space.
    const Case cases[] = {
        {{" Hello", " world", "."}, {" Hello world."}},
        {{" It", " costs", " 3", ".", "5", " dollars"}, {" It costs 3.5 dollars"}},
        {{" Dr", ".", " Smith"}, {" Dr.", " Smith"}},
        {{" why", "?", "so"}, {" why?", "so"}},
        {{" no", "！", " yes", "。", "x"}, {" no！", " yes。", "x"}},
        {{" what?!", "a", "b"}, {" what?!", "ab"}},
        {{}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sentenceTexts(textTokens(c.tokens)), c.sentences);
}

TEST(Sentences, ResultTrimsAndSegmentsCarryTimes)
{
    const auto result = makeAlignedResult(groupTokensIntoSentences(textTokens({" Hello", " world", ".", " Bye"})));
    EXPECT_EQ(result.text(), "Hello world. Bye");
    // Segments keep the leading space that text() trims. The first ends at 1.08, the last token's
    // start of 1.0 plus 0.08.
    const std::vector<SegmentRecord> expected = {{" Hello world.", 0.0, 1.08}, {" Bye", 1.5, 1.58}};
    EXPECT_EQ(result.segments(), expected);

    const auto empty = makeAlignedResult({});
    EXPECT_EQ(empty.text(), "");
    EXPECT_TRUE(empty.segments().empty());
    const NemoAlignedSentence none("x", {});
    EXPECT_EQ(none.start(), 0);
    EXPECT_EQ(none.end(), 0);
    EXPECT_EQ(none.duration(), 0);
}

TEST(Sentences, TokensSortedStablyTextKept)
{
    Tokens tokens = {{1, "b", 1.0, 0.1}, {2, "a", 0.0, 0.1}, {3, "c", 1.0, 0.1}};
    const NemoAlignedSentence s("bac", tokens);
    EXPECT_EQ(s.text(), "bac");
    // Tokens 1 and 3 both start at 1.0, so they must keep their given order.
    EXPECT_EQ(ids(s.tokens()), (std::vector<std::int64_t>{2, 1, 3}));
    EXPECT_DOUBLE_EQ(s.duration(), 1.1);
}

TEST(Merge, ContiguousRunJoinsAtTheMatchedTokens)
{
    const auto a = timed({{1, 0.0}, {2, 0.5}, {3, 1.0}, {4, 1.5}, {5, 2.0}});
    const auto b = timed({{3, 1.02}, {4, 1.52}, {5, 2.02}, {6, 2.5}});
    const auto merged = mergeByContiguousRun(a, b, 2.0);
    EXPECT_EQ(ids(merged), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_DOUBLE_EQ(merged[2].start, 1.0); // matched tokens come from a
    EXPECT_EQ(ids(mergeByCommonSubsequence(a, b, 2.0)), ids(merged));
}

TEST(Merge, NoMatchThrowsThenSubsequenceCuts)
{
    const auto a = timed({{1, 0.0}, {2, 0.5}, {3, 1.0}, {4, 1.5}, {5, 2.0}});
    const auto b = timed({{7, 1.0}, {8, 1.5}, {9, 2.0}});
    try {
        mergeByContiguousRun(a, b, 2.0);
        FAIL() << "expected noStrongOverlap";
    } catch (const NemoAlignmentError& e) {
        EXPECT_EQ(e.kind(), NemoAlignmentErrorKind::noStrongOverlap);
    }
    // The expected ids fit a cut at 1.54, midway between a's end (2.08) and b's start (1.0): token
    // 4 ends at 1.58 and token 8 starts at 1.5, so both go.
    EXPECT_EQ(ids(mergeByCommonSubsequence(a, b, 2.0)), (std::vector<std::int64_t>{1, 2, 3, 9}));
}

TEST(Merge, EmptySidesAndGapsConcatenate)
{
    const auto a = timed({{1, 0.0}, {2, 0.5}});
    const auto touching = timed({{3, 0.58}});
    const auto later = timed({{4, 3.0}});
    EXPECT_EQ(ids(mergeByContiguousRun({}, a, 2.0)), ids(a));
    EXPECT_EQ(ids(mergeByCommonSubsequence(a, {}, 2.0)), ids(a));
    // b starts at 0.58, just where a ends, so the lists are joined and the lack of a match doesn't
    // throw.
    EXPECT_EQ(ids(mergeByContiguousRun(a, touching, 2.0)), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(ids(mergeByCommonSubsequence(a, later, 2.0)), (std::vector<std::int64_t>{1, 2, 4}));
}

TEST(Merge, StartDifferenceOfHalfTheOverlapDoesNotMatch)
{
    // d = 1.0: a start difference of exactly 0.5 is no match, 0.49 is.
    const auto a = timed({{1, 0.0}, {2, 0.5}, {3, 1.0}});
    const auto far = timed({{2, 1.0}, {3, 1.5}});
    const auto near = timed({{2, 0.99}, {3, 1.49}});
    EXPECT_THROW(mergeByContiguousRun(a, far, 1.0), NemoAlignmentError);
    EXPECT_EQ(ids(mergeByContiguousRun(a, near, 1.0)), (std::vector<std::int64_t>{1, 2, 3}));
}

TEST(Merge, EqualGapsTakeTheFirstListsTokens)
{
    // Matched 1 and 3 in both lists, with one token between them on each side.
    const auto a = timed({{1, 0.0}, {10, 0.5}, {3, 1.0}, {4, 1.5}});
    const auto b = timed({{1, 0.01}, {20, 0.5}, {3, 1.01}, {4, 1.51}, {5, 2.0}});
    EXPECT_EQ(ids(mergeByCommonSubsequence(a, b, 2.0)), (std::vector<std::int64_t>{1, 10, 3, 4, 5}));
    // A longer gap in b wins.
    const auto b2 = timed({{1, 0.01}, {20, 0.3}, {21, 0.6}, {3, 1.01}, {4, 1.51}});
    // Between matches 1 and 3, b2 has two tokens against a's one, so 20 and 21 replace 10.
    EXPECT_EQ(ids(mergeByCommonSubsequence(a, b2, 2.0)), (std::vector<std::int64_t>{1, 20, 21, 3, 4}));
}
