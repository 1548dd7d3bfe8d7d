/*
 * Compares tokenisation and language recognition with literal expected results. Ranges are turned
 * back into text before they are compared, so a wrong byte offset shows up as a shifted or broken
 * string.
 */
#include "platform/language_detection/NaturalLanguage.h"

#include <gtest/gtest.h>

using namespace parlune::language_detection;

namespace {
std::vector<std::string> texts(std::string_view text, TokenUnit unit)
{
    std::vector<std::string> out;
    for (const auto& r : tokenize(text, unit))
        out.emplace_back(text.substr(r.begin, r.end - r.begin));
    return out;
}
} // namespace

TEST(Tokenize, SentencesCoverTheTextWithTrailingSpaces)
{
    const std::string text = "It works. Does it? Yes — très bien! 日本語です。次の文。";
    const auto parts = texts(text, TokenUnit::sentence);
    // The dash and the Japanese characters take three bytes in UTF-8 but one unit in UTF-16, so
    // every range after them is wrong if the offsets are not converted. The Japanese sentences
    // also end without a space.
    const std::vector<std::string> expected = {"It works. ", "Does it? ", "Yes — très bien! ", "日本語です。",
                                               "次の文。"};
    EXPECT_EQ(parts, expected);
    // Joining the parts gives the text back only if the ranges leave no gap and do not overlap.
    std::string joined;
    for (const auto& p : parts)
        joined += p;
    EXPECT_EQ(joined, text);
}

TEST(Tokenize, DecimalsAndEmptyText)
{
    // The point in 3.5 must not end a sentence.
    EXPECT_EQ(texts("It costs 3.5 dollars today.", TokenUnit::sentence).size(), 1u);
    EXPECT_TRUE(tokenize("", TokenUnit::sentence).empty());
    EXPECT_TRUE(tokenize("", TokenUnit::paragraph).empty());
}

TEST(Tokenize, ParagraphsEndAtLineBreaks)
{
    // The literal is split before "five" because f is a hex digit and would be read as part of the
    // \xA9 escape.
    const std::string text = "one\r\ntwo\rthree\nfour\xE2\x80\xA9"
                             "five";
    const std::vector<std::string> expected = {"one\r\n", "two\r", "three\n", "four\xE2\x80\xA9", "five"};
    EXPECT_EQ(texts(text, TokenUnit::paragraph), expected);
}

TEST(Tokenize, WordsSkipSpacesAndPunctuation)
{
    // The apostrophe stays inside its word and the number counts as a word.
    const std::vector<std::string> expected = {"Hello", "wörld", "it's", "42"};
    EXPECT_EQ(texts("Hello, wörld — it's 42!", TokenUnit::word), expected);
}

TEST(LanguageRecognizer, DetectsDominantLanguageAndResets)
{
    struct Case {
        const char* text;
        const char* language;
    };
    const Case cases[] = {
        {"The meeting will start after everyone has joined the call and the agenda is shared.", "en"},
        {"Die Besprechung beginnt, sobald alle dem Anruf beigetreten sind und die Tagesordnung geteilt wurde.", "de"},
        {"La réunion commencera lorsque tout le monde aura rejoint l'appel et que l'ordre du jour sera partagé.", "fr"},
        {"会议将在所有人加入通话并共享议程后开始，请大家准时参加。", "zh-Hans"},
    };
    LanguageRecognizer recognizer;
    for (const auto& c : cases) {
        // Text piles up over calls, so without the reset each case would be judged together with
        // those before it.
        recognizer.reset();
        recognizer.processString(c.text);
        ASSERT_TRUE(recognizer.dominantLanguage().has_value()) << c.text;
        EXPECT_EQ(*recognizer.dominantLanguage(), c.language);
        const auto hypotheses = recognizer.languageHypotheses(3);
        ASSERT_FALSE(hypotheses.empty());
        EXPECT_EQ(hypotheses.front().first, c.language);
        // Each sample is in one language, so its share of the text should be high.
        EXPECT_GT(hypotheses.front().second, 0.7);
        EXPECT_LE(hypotheses.front().second, 1.0);
    }
    recognizer.reset();
    EXPECT_FALSE(recognizer.dominantLanguage().has_value());
    // Digits and punctuation give no clue, so text that is not empty can also have no dominant
    // language.
    recognizer.processString("12345 !!! ---");
    EXPECT_FALSE(recognizer.dominantLanguage().has_value());
}
