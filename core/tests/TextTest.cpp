/*
 * Table-driven checks of the Unicode text helpers: trimming, grapheme clusters, normalisation,
 * case mapping, UTF conversions and regular expressions. Input is UTF-8, and the expected values
 * show which unit a function works in: clusters for counting, dropping and prefixes, bytes for
 * regex offsets. SCOPED_TRACE names the table row that failed.
 */
#include "core/Text.h"

#include <gtest/gtest.h>

#include "core/Error.h"

using namespace parlune::text;

namespace {

struct TrimCase {
    const char* input;
    const char* trimmed;
    bool blank;
};

} // namespace

TEST(Text, TrimmingAndBlankUseTheWhitespaceAndNewlineSet)
{
    // One literal is split after \x0C because a hex escape takes in as many hex digits as follow,
    // and the letter a is one of them.
    const TrimCase cases[] = {
        {"", "", true},
        {"  hello \n", "hello", false},
        {"\t\x0B\x0C"
         "a b\r\n",
         "a b", false},
        {"\u00A0x\u3000", "x", false},                   // no-break and ideographic spaces are Zs
        {"\u2028line\u2029", "line", false},             // line and paragraph separators
        {"\u0085next", "next", false},                   // NEL
        {"\u200Bzero\u200B", "\u200Bzero\u200B", false}, // zero-width space is a format char, kept
        {" \t\n\u00A0\u2009\u2029 ", "", true},
        {"\u200B", "\u200B", false},
        {"\xFF ", "\xFF", false}, // a malformed byte is content, not space
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(trimmed(c.input), c.trimmed);
        EXPECT_EQ(isBlank(c.input), c.blank);
    }
}

TEST(Text, GraphemeClustersAreCountedAndDroppedWhole)
{
    struct Case {
        const char* input;
        std::size_t count;
        std::size_t drop;
        const char* rest;
    };
    // Flags are pairs of regional indicators: four of them and "!" make 3 clusters, and dropping
    // one removes a whole pair. Three emoji joined by U+200D count as one. Dropping more clusters
    // than there are leaves an empty string.
    const Case cases[] = {
        {"", 0, 1, ""},
        {"abc", 3, 1, "bc"},
        {"e\u0301xy", 3, 1, "xy"},                                                    // combining accent
        {"\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA!", 3, 1, "\U0001F1E9\U0001F1EA!"}, // two flags
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467ab", 3, 1, "ab"},                 // ZWJ family
        {"\r\nx", 2, 1, "x"},
        {"\u1112\u1161\u11AB!", 2, 1, "!"}, // conjoining jamo
        {"ab", 2, 5, ""},
        {"ab", 2, 0, "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(graphemeCount(c.input), c.count);
        EXPECT_EQ(droppingGraphemes(c.input, c.drop), c.rest);
    }
}

TEST(Text, GraphemePrefixComparesByCanonicalEquivalence)
{
    struct Case {
        const char* s;
        const char* prefix;
        bool expected;
    };
    // A prefix has to end where a cluster of the text ends. "e" is therefore no prefix of e plus
    // an accent, nor is one regional indicator a prefix of a flag, nor "\r" of "\r\n". The empty
    // prefix matches.
    const Case cases[] = {
        {"\u00E9t\u00E9", "e\u0301", true}, // precomposed text, decomposed prefix
        {"e\u0301t\u00E9", "\u00E9", true}, // and the other way round
        {"e\u0301x", "e", false},           // would split a cluster
        {"caf\u00E9 au lait", "caf\u00E9", true},
        {"\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA", "\U0001F1EB\U0001F1F7", true},
        {"\U0001F1EB\U0001F1F7", "\U0001F1EB", false},
        {"\r\n", "\r", false},
        {"abc", "", true},
        {"abc", "abc", true},
        {"ab", "abc", false},
        {"abc", "abd", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.s) + " | " + c.prefix);
        EXPECT_EQ(hasGraphemePrefix(c.s, c.prefix), c.expected);
    }
}

TEST(Text, NormalisationCaseMappingAndFolding)
{
    struct Case {
        const char* input;
        const char* lower;
        const char* folded;
    };
    // Lowercasing keeps accents and the composed or decomposed form of the input; folding also
    // drops the marks. Greek shows the difference in context: lowercase ends the word in final
    // sigma U+03C2, while folding gives the ordinary U+03C3, so that both forms compare equal.
    const Case cases[] = {
        {"HELLO World", "hello world", "hello world"},
        {"\u00C9mile", "\u00E9mile", "emile"},
        {"E\u0301MILE", "e\u0301mile", "emile"},
        {"Stra\u00DFe", "stra\u00DFe", "strasse"},       // ß stays in lowercase, folds to ss
        {"\u0130stanbul", "i\u0307stanbul", "istanbul"}, // no Turkish special case
        {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2", "\u03BF\u03B4\u03BF\u03C3"}, // final sigma
        {"\u01C5", "\u01C6", "\u01C6"},                                                       // titlecase digraph
        {"na\u00EFve \u00C5ngstr\u00F6m", "na\u00EFve \u00E5ngstr\u00F6m", "naive angstrom"},
        {"\u00D8resund", "\u00F8resund", "\u00F8resund"}, // ø is a letter, not o plus a mark
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(lowercased(c.input), c.lower);
        EXPECT_EQ(folded(c.input), c.folded);
    }
    EXPECT_EQ(nfc("e\u0301"), "\u00E9");
    EXPECT_EQ(nfc("\u1112\u1161\u11AB"), "\uD55C");
    // The compatibility form also replaces characters that canonical composition keeps: the fi
    // ligature becomes two letters and the circled one a plain digit.
    EXPECT_EQ(nfkc("\uFB01 \u2460"), "fi 1");
    // A malformed byte is replaced by U+FFFD and does not make the call fail.
    EXPECT_EQ(nfc("a\xFF"), "a\uFFFD");
}

TEST(Text, Utf8AndUtf32Conversions)
{
    EXPECT_EQ(toUtf32("a\u00E9\U0001F600"), (std::u32string{U'a', 0xE9, 0x1F600}));
    EXPECT_EQ(toUtf32("a\xFF"
                      "b"),
              (std::u32string{U'a', 0xFFFD, U'b'}));
    EXPECT_EQ(fromUtf32(U"a\u00E9\U0001F600"), "a\u00E9\U0001F600");
    // A surrogate and a value above U+10FFFF are not encodable, and each becomes its own
    // replacement character.
    EXPECT_EQ(fromUtf32(std::u32string{0xD800, 0x110000}), "\uFFFD\uFFFD");
    EXPECT_TRUE(isValidUtf8("h\u00E9llo \U0001F600"));
    // In order: an overlong form of U+0000, an encoded surrogate, a three-byte sequence cut short,
    // and a value above U+10FFFF.
    for (const char* bad : {"\xC0\x80", "\xED\xA0\x80", "\xE2\x82", "\xF4\x90\x80\x80"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(isValidUtf8(bad));
    }
}

TEST(Text, RegexReportsByteOffsetsAndGroups)
{
    const Regex word("w(\u00F6)rld");
    const auto match = word.firstMatch("h\u00E9llo w\u00F6rld w\u00F6rld");
    ASSERT_TRUE(match);
    EXPECT_EQ(match->begin, 7u); // "h", "é" (2 bytes), "llo", " "
    EXPECT_EQ(match->end, 13u);  // "wörld" is 6 bytes
    ASSERT_EQ(match->groups.size(), 2u);
    EXPECT_EQ(match->groups[0], "w\u00F6rld");
    EXPECT_EQ(match->groups[1], "\u00F6");
    // The search resumes at byte 13, where the first match ended, and skips the space to find the
    // next one at 14.
    const auto second = word.firstMatch("h\u00E9llo w\u00F6rld w\u00F6rld", match->end);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->begin, 14u);

    const auto alternatives = Regex("(a)|(b)").firstMatch("b");
    ASSERT_TRUE(alternatives);
    // A group that took no part is an empty optional, not an empty string, and later groups keep
    // their numbers.
    EXPECT_FALSE(alternatives->groups[1].has_value());
    EXPECT_EQ(alternatives->groups[2], "b");

    const auto numbers = Regex("\\d+").allMatches("a1 22 \u00E9333");
    ASSERT_EQ(numbers.size(), 3u);
    // Bytes 0 to 5 hold "a1 22 " and the accented letter takes 6 and 7, so the digits start at 8.
    EXPECT_EQ(numbers[2].begin, 8u);
    EXPECT_EQ(numbers[2].groups[0], "333");

    EXPECT_TRUE(Regex("hello", Regex::caseInsensitive).matches("HeLLo"));
    // matches() has to cover the whole input, whereas contains() accepts a hit anywhere.
    EXPECT_FALSE(Regex("hello").matches("hello!"));
    EXPECT_TRUE(Regex("hello").contains("oh hello!"));
    EXPECT_TRUE(Regex("^b$", Regex::multiline).contains("a\nb"));
    EXPECT_FALSE(Regex("^b$").contains("a\nb"));
    EXPECT_TRUE(Regex("a.b", Regex::dotAll).matches("a\nb"));
    EXPECT_FALSE(Regex("a.b").matches("a\nb"));
    EXPECT_EQ(Regex("(\\w+)@(\\w+)").replaceAll("ann@home, bob@work", "$2:$1"), "home:ann, work:bob");
    // A start offset beyond the end of the text gives no match and no error.
    EXPECT_FALSE(Regex("x").firstMatch("abc", 10));
    // A bad pattern is reported by the constructor, before there is any input.
    EXPECT_THROW(Regex("(unclosed"), parlune::Error);
}
