// Byte-level BPE on a small hand-made tokenizer.json (tests/data/bytelevel) written to the rules of
// the notes model's tokenizer: NFC, its letters-and-marks regex split, the GPT-2 byte table with ids
// equal to byte values (0–255), fifteen merges (ids 256–270) and five added tokens (271–275).
// Plus the errors every loader must give.

#include "platform/language_model/Tokenizer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

using namespace parlune::language_model;
using nlohmann::json;

namespace {

const std::filesystem::path kByteLevel = std::filesystem::path(PARLUNE_LM_TEST_DATA) / "bytelevel";

std::string readText(const std::filesystem::path& p)
{
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

const Tokenizer& byteLevel()
{
    static const Tokenizer t = Tokenizer::load(kByteLevel);
    return t;
}

struct Case {
    const char* name;
    std::string text;
    std::vector<TokenId> ids;
};

TEST(ByteLevelTokenizer, EncodesToTheIdsTheMergesGive)
{
    const std::vector<Case> cases = {
        // "hello" merges h+e, l+l, he+ll, hell+o = 259; " world" is Ġ+w, o+r, Ġw+or, l+d, Ġwor+ld = 264.
        {"words", "hello world", {259, 264}},
        // The contraction rule splits off "'s" (merge ' + s = 265); "it" has no merge.
        {"contraction", "it's", {105, 116, 265}},
        // Digits are split one by one by the \p{N} rule.
        {"digits", "12345", {49, 50, 51, 52, 53}},
        // e + U+0301 is composed to é by NFC, bytes C3 A9 = Ã © merged to 266.
        {"nfc", "e\xCC\x81", {266}},
        // c a f Ã ©: Ã+© (rank 10) then a+f, c+af, caf+Ã© = 269.
        {"nfc inside a word", "cafe\xCC\x81", {269}},
        // "\n\n" is its own piece (\s*[\r\n]+), Ċ+Ċ = 270.
        {"newlines", "a\n\nb", {97, 270, 98}},
        // Added tokens are cut out before the regex; "\n" alone is byte 10.
        {"added tokens", "<|im_start|>user\nhi<|im_end|>", {272, 117, 115, 101, 114, 10, 104, 105, 273}},
        // 日 is E6 97 A5 with no merges: three byte tokens.
        {"cjk bytes", "\xE6\x97\xA5", {230, 151, 165}},
        // A space before punctuation stays with it (" ?[^\s\p{L}\p{M}\p{N}]+"): Ġ=32, !=33.
        {"punctuation", "a !", {97, 32, 33}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(byteLevel().encode(c.text), c.ids) << c.name;
        // Everything here is already NFC except the two marked cases, which decode to the composed form.
        std::string expected = c.text;
        if (std::string(c.name).starts_with("nfc"))
            expected = std::string(c.name) == "nfc" ? "\xC3\xA9" : "caf\xC3\xA9";
        EXPECT_EQ(byteLevel().decode(c.ids), expected) << c.name;
    }
}

TEST(ByteLevelTokenizer, SpecialTokensAndLookups)
{
    const auto& t = byteLevel();
    EXPECT_FALSE(t.bosToken());
    EXPECT_EQ(t.eosToken(), "<|im_end|>");
    EXPECT_EQ(t.eosTokenId(), 273);
    EXPECT_EQ(t.tokenToId("<think>"), 274);
    EXPECT_EQ(t.idToToken(264), "\xC4\xA0world"); // Ġworld
    EXPECT_FALSE(t.tokenToId("missing"));
    EXPECT_FALSE(t.idToToken(9999));
    EXPECT_EQ(t.vocabularySize(), 276u);
    EXPECT_TRUE(t.isSpecial(272));
    EXPECT_FALSE(t.isSpecial(274)); // <think> is an added token, not a special one
    // No post-processor template and no bos: encode adds nothing.
    EXPECT_EQ(t.encode("hello", true), t.encode("hello", false));
    std::vector<TokenId> ids = {272, 259, 273};
    EXPECT_EQ(t.decode(ids, false), "<|im_start|>hello<|im_end|>");
    EXPECT_EQ(t.decode(ids, true), "hello");
}

TEST(ByteLevelTokenizer, IncrementalDecodingHoldsBackPartialCharacters)
{
    auto decoder = byteLevel().incrementalDecoder();
    EXPECT_EQ(decoder.push(259), "hello");
    EXPECT_EQ(decoder.push(230), ""); // E6 opens a three-byte character
    EXPECT_EQ(decoder.push(151), "");
    EXPECT_EQ(decoder.push(165), "\xE6\x97\xA5");
    EXPECT_EQ(decoder.push(273), ""); // special tokens are skipped by default
    EXPECT_EQ(decoder.push(230), "");
    EXPECT_EQ(decoder.finish(), "\xEF\xBF\xBD"); // a character that never completed

    // A byte that can never start a character comes out as U+FFFD at once, not held back.
    auto other = byteLevel().incrementalDecoder();
    EXPECT_EQ(other.push(151), "\xEF\xBF\xBD");
    EXPECT_EQ(other.push(97), "a");
    // The whole-sequence decoder does the same for a truncated tail.
    std::vector<TokenId> truncated = {97, 230, 151};
    EXPECT_EQ(byteLevel().decode(truncated), "a\xEF\xBF\xBD");
}

TEST(ByteLevelTokenizer, EachMaximalIllFormedPartBecomesOneReplacement)
{
    // Ids here are byte values; the expected texts are Python's bytes.decode("utf-8", "replace").
    struct Case {
        std::vector<TokenId> ids;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {{233, 169, 65}, "\uFFFDA"},                        // E9 A9 starts a character that A cuts short
        {{226, 130, 172, 128}, "€\uFFFD"},                  // a stray continuation byte
        {{240, 159, 166, 65, 240, 159}, "\uFFFDA\uFFFD"},   // cut short, then truncated at the end
        {{237, 160, 128, 122}, "\uFFFD\uFFFD\uFFFDz"},      // a surrogate: ED A0 is no prefix
        {{192, 175, 120}, "\uFFFD\uFFFDx"},                 // C0 never starts a character
        {{244, 144, 128, 128}, "\uFFFD\uFFFD\uFFFD\uFFFD"}, // beyond U+10FFFF
        {{97, 241, 128, 128, 225, 128, 194, 98}, "a\uFFFD\uFFFD\uFFFDb"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(byteLevel().decode(c.ids), c.expected) << ::testing::PrintToString(c.ids);
        auto decoder = byteLevel().incrementalDecoder();
        std::string streamed;
        for (auto id : c.ids)
            streamed += decoder.push(id);
        streamed += decoder.finish();
        EXPECT_EQ(streamed, c.expected) << ::testing::PrintToString(c.ids);
    }
}

TEST(ByteLevelTokenizer, RoundTripsVariedText)
{
    const std::vector<std::string> corpus = {
        "Plain ASCII with punctuation: (a, b); c!",
        "  leading and trailing  ",
        "tabs\tand\r\nwindows lines\n\n\n",
        "Ünïcödé façade — «quotes» … ‘single’",
        "日本語のテキストと中文，한국어",
        "emoji 🦙🚀 and flags 🇩🇪, ZWJ 👩‍💻",
        "numbers 3.14159 and 1,000,000",
        "mixed <|im_start|> inside text <think>x</think>",
        "I'M SHOUTING, you're not, it'll be fine",
    };
    for (const auto& text : corpus)
        EXPECT_EQ(byteLevel().decode(byteLevel().encode(text)), text) << text;
}

TEST(ByteLevelTokenizer, ChatMlTemplateFromTheFolder)
{
    // The same folder with a ChatML template: the configured eos and the tokens it encodes to.
    json config = json::parse(readText(kByteLevel / "tokenizer_config.json"));
    config["chat_template"] =
        "{%- for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{%- endfor %}"
        "{%- if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";
    auto t = Tokenizer::fromJson(readText(kByteLevel / "tokenizer.json"), config.dump());
    json messages = json::array({{{"role", "user"}, {"content", "hi"}}});
    EXPECT_EQ(t.renderChatTemplate(messages), "<|im_start|>user\nhi<|im_end|><|im_start|>assistant\n");
    auto ids = t.applyChatTemplate(messages);
    std::vector<TokenId> expected = {272, 117, 115, 101, 114, 10,  104, 105, 273, 272,
                                     97,  115, 115, 105, 115, 116, 97,  110, 116, 10};
    EXPECT_EQ(ids, expected);

    // Without a template the bridge-facing error is missingChatTemplate.
    try {
        byteLevel().renderChatTemplate(messages);
        FAIL() << "expected missingChatTemplate";
    } catch (const TokenizerError& e) {
        EXPECT_EQ(e.kind(), TokenizerErrorKind::missingChatTemplate);
    }
}

TEST(TokenizerLoading, RefusesWhatItCannotReadOrRun)
{
    json base = json::parse(readText(kByteLevel / "tokenizer.json"));
    struct Broken {
        const char* name;
        std::function<void(json&)> edit;
        TokenizerErrorKind kind;
        const char* mentions;
    };
    const std::vector<Broken> cases = {
        {"word-piece model", [](json& j) { j["model"]["type"] = "WordPiece"; }, TokenizerErrorKind::unsupported,
         "WordPiece"},
        {"unigram model", [](json& j) { j["model"]["type"] = "Unigram"; }, TokenizerErrorKind::unsupported, "Unigram"},
        {"lowercase normalizer",
         [](json& j) {
             j["normalizer"] = {{"type", "Lowercase"}};
         },
         TokenizerErrorKind::unsupported, "Lowercase"},
        {"whitespace pre-tokenizer",
         [](json& j) {
             j["pre_tokenizer"] = {{"type", "Whitespace"}};
         },
         TokenizerErrorKind::unsupported, "Whitespace"},
        {"word-piece decoder",
         [](json& j) {
             j["decoder"] = {{"type", "WordPiece"}};
         },
         TokenizerErrorKind::unsupported, "WordPiece"},
        {"subword prefix", [](json& j) { j["model"]["continuing_subword_prefix"] = "##"; },
         TokenizerErrorKind::unsupported, "continuing_subword_prefix"},
        {"merge outside the vocabulary",
         [](json& j) {
             j["model"]["merges"].push_back({"zz", "qq"});
         },
         TokenizerErrorKind::invalidFile, "zz qq"},
        {"no model", [](json& j) { j.erase("model"); }, TokenizerErrorKind::invalidFile, "model"},
        {"huge id", [](json& j) { j["model"]["vocab"]["zz"] = 2000000000; }, TokenizerErrorKind::invalidFile,
         "out of range"},
        {"bad regex", [](json& j) { j["pre_tokenizer"]["pretokenizers"][0]["pattern"]["Regex"] = "(unclosed"; },
         TokenizerErrorKind::unsupported, "(unclosed"},
    };
    for (const auto& c : cases) {
        json j = base;
        c.edit(j);
        try {
            Tokenizer::fromJson(j.dump());
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const TokenizerError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << c.name << ": " << e.what();
        }
    }

    for (std::string text : {std::string("{\"model\": "), std::string("[1, 2]"), std::string("not json")}) {
        try {
            Tokenizer::fromJson(text);
            ADD_FAILURE() << text << ": loaded";
        } catch (const TokenizerError& e) {
            EXPECT_EQ(e.kind(), TokenizerErrorKind::invalidFile) << text;
        }
    }
    try {
        Tokenizer::load(std::filesystem::temp_directory_path() / "parlune-no-such-model");
        ADD_FAILURE() << "loaded a missing folder";
    } catch (const TokenizerError& e) {
        EXPECT_EQ(e.kind(), TokenizerErrorKind::missingFile);
    }
}

// A value nested far deeper than any real file is refused while parsing, under each member that is
// walked after loading and in tokenizer_config.json; nesting of a plausible depth still loads.
TEST(TokenizerLoading, RefusesValuesNestedTooDeeply)
{
    std::string base = readText(kByteLevel / "tokenizer.json");
    base.erase(base.find_last_of('}'));
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    for (const char* member : {"normalizer", "pre_tokenizer", "decoder", "post_processor", "added_tokens", "other"}) {
        try {
            Tokenizer::fromJson(base + ", \"" + member + "\": " + deep + "}");
            ADD_FAILURE() << member << ": loaded";
        } catch (const TokenizerError& e) {
            EXPECT_EQ(e.kind(), TokenizerErrorKind::invalidFile) << member;
            EXPECT_NE(std::string(e.what()).find("levels deep"), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(Tokenizer::fromJson(base + "}", "{\"x\": " + deep + "}"), TokenizerError);

    std::string sequence = R"({"type": "NFC"})";
    for (int i = 0; i < 20; ++i)
        sequence = R"({"type": "Sequence", "normalizers": [)" + sequence + "]}";
    auto t = Tokenizer::fromJson(base + ", \"normalizer\": " + sequence + "}");
    EXPECT_EQ(t.decode(t.encode("caf\u00e9", false)), "caf\u00e9");
}

TEST(TokenizerLoading, LegacyMergeStringsAndAddedTokenStripping)
{
    // Merges written as "a b" strings load like pairs; an added token with lstrip/rstrip takes the
    // blanks around it.
    json j = json::parse(readText(kByteLevel / "tokenizer.json"));
    json merges = json::array();
    for (const auto& m : j["model"]["merges"])
        merges.push_back(m[0].get<std::string>() + " " + m[1].get<std::string>());
    j["model"]["merges"] = merges;
    j["added_tokens"][3]["lstrip"] = true; // <think>
    j["added_tokens"][3]["rstrip"] = true;
    auto t = Tokenizer::fromJson(j.dump());
    EXPECT_EQ(t.encode("hello world"), (std::vector<TokenId>{259, 264}));
    EXPECT_EQ(t.encode("a  <think>  b"), (std::vector<TokenId>{97, 274, 98}));
}

} // namespace
