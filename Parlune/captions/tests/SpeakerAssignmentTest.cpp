#include "Parlune/captions/ParagraphNormalizer.h"
#include "Parlune/captions/SpeakerInterval.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace parlune;
using Outcome = SpeakerInterval::Outcome;

namespace {
const Outcome none = SpeakerInterval::NoSpeaker{};
const Outcome several = SpeakerInterval::SeveralSpeakers{};
Outcome speaker(std::int64_t k)
{
    return k;
}

std::string words(int count, const char* word = "word")
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += (i ? " " : "") + std::string(word);
    return out;
}
} // namespace

TEST(DominantSpeaker, CoverageTable)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::vector<SpeakerInterval> intervals;
        double start, end;
        Outcome expected;
    };
    const std::vector<Case> cases = {
        {{}, 0, 3, none},
        {{{0, 3, 0}}, 1, 1, none}, // end not after start
        {{{0, 3, 0}}, 0, inf, none},
        {{{0, 3, 2}}, 0, 3, speaker(2)},        // whole caption
        {{{0, 1, 0}}, 0, 3, none},              // 33 %
        {{{0, 1.2, 0}}, 0, 3, speaker(0)},      // 40 %
        {{{0, 0.125, 1}}, 0, 0.25, speaker(1)}, // half of a short caption
        {{{0, 0.1, 1}}, 0, 0.25, none},
        {{{0, 2, 0}, {1, 3, 0}}, 0, 4, speaker(0)},  // union 3 s = 75 %
        {{{0, 4, 0}, {3.99, 5, 1}}, 0, 4, several},  // a 10 ms touch of a second speaker
        {{{0, 2, 0}, {4, 6, 1}}, 2, 4, none},        // touching only at the ends
        {{{0, 4, -1}, {0, 4, 0}}, 0, 4, speaker(0)}, // negative speaker skipped
        {{{std::nan(""), 4, 1}, {0, 4, 0}}, 0, 4, speaker(0)},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(SpeakerInterval::dominantSpeaker(cases[i].intervals, cases[i].start, cases[i].end), cases[i].expected)
            << "case " << i;
}

TEST(NormalizedParagraphs, LineBreaksAndSpaces)
{
    struct Case {
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        {"one\ntwo", "one two"},
        {"one\r\ntwo\rthree", "one two three"},
        {"first\n  \n\t\nsecond", "first\n\nsecond"},
        {"  a   b  \n\n\n\n c ", "a b\n\nc"},
        {"para\u2029next", "para\n\nnext"},
        {" \n \r\n\t ", ""},
        {"no\u00A0break", "no break"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalizedParagraphs(c.input), c.expected) << c.input;
}

TEST(NormalizedParagraphs, ShortParagraphStaysWhole)
{
    // Five sentences of 11 words; the first word is padded to reach the length wanted. Long enough,
    // such a paragraph is cut after its third sentence (188 characters or more, with 22 words left).
    auto paragraph = [](std::size_t characters, bool extraWord) {
        const std::string sentence = "Word " + words(10) + ".";
        std::string text = sentence + " " + sentence + " " + sentence + " " + sentence + " Word " + words(9) +
                           (extraWord ? " word w." : " word.");
        return text.insert(4, characters - text.size(), 'x');
    };
    const struct {
        const char* name;
        std::size_t characters;
        bool extraWord;
        std::size_t blocks;
    } cases[] = {
        {"300 characters, 55 words", 300, false, 1},
        {"301 characters", 301, false, 2},
        {"56 words", 300, true, 2},
    };
    for (const auto& c : cases) {
        const std::string text = paragraph(c.characters, c.extraWord);
        ASSERT_EQ(text.size(), c.characters) << c.name;
        const auto blocks = paragraphChunks(text);
        ASSERT_EQ(blocks.size(), c.blocks) << c.name;
        if (c.blocks == 1)
            EXPECT_EQ(blocks[0], text) << c.name;
        else
            EXPECT_EQ(blocks[0].size() + 1 + blocks[1].size(), text.size()) << c.name; // cut at a sentence end
    }
}

TEST(NormalizedParagraphs, LongParagraphSplitsAtSentenceEnds)
{
    const std::string sentence = "Word " + words(19) + "."; // 20 words, 100 characters
    const std::string paragraph = sentence + " " + sentence + " " + sentence + " " + sentence;
    const auto blocks = paragraphChunks(paragraph);
    // Two sentences make 201 characters; the third makes 302 (> 299), and the rest (one sentence of 100
    // characters) is not short, so the block is cut after the third sentence.
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0], sentence + " " + sentence + " " + sentence);
    EXPECT_EQ(blocks[1], sentence);
    EXPECT_EQ(normalizedParagraphs(paragraph), blocks[0] + "\n\n" + blocks[1]);
}

TEST(NormalizedParagraphs, ShortTailJoinsTheLastBlock)
{
    const std::string sentence = "Word " + words(19) + ".";
    const std::string paragraph = sentence + " " + sentence + " " + sentence + " Short end.";
    EXPECT_EQ(paragraphChunks(paragraph), std::vector<std::string>{paragraph});
}
