// The real Gemma 3 tokenizer (see RealTokenizerFixture.h).
//
// How the expected ids were derived, from tokenizer.json: the normaliser turns " " into "▁" and the
// Split(" ") pre-tokenizer then finds nothing to split, so each stretch of text between added tokens
// is one BPE word. Each id below is the vocabulary entry of the piece named beside it; for every
// pair of neighbouring pieces we checked that the merges hold no entry joining them and that the
// joined text is not in the vocabulary, so BPE stops there. Pieces missing from the vocabulary fall
// back to "<0xNN>" byte pieces, which are ids 238 + NN.

#include "platform/language_model/ChatTemplate.h"
#include "platform/language_model/Tokenizer.h"
#include "platform/language_model/tests/RealTokenizerFixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

using namespace parlune::language_model;
using nlohmann::json;

namespace {

struct GemmaFolder {
    static constexpr const char* name = "tokenizer-gemma3-3.7.2";
};
using Gemma3Tokenizer = fixtures::RealTokenizerTest<GemmaFolder>;

TEST_F(Gemma3Tokenizer, EncodesTextsToTheIdsOfTheVocabulary)
{
    struct Case {
        const char* text;
        std::vector<TokenId> ids; // after the <bos> (2) the post-processor puts first
    };
    const std::vector<Case> cases = {
        // "Hello" 9259, "▁world" 1902.
        {"Hello world", {9259, 1902}},
        // No dummy prefix: a leading word has no "▁". "▁▁" 138 (merge ▁+▁ at rank 1393 comes before
        // any merge of ▁ with a letter), "two" 13498, "▁▁" 138, "spaces" 35220.
        {"  two  spaces", {138, 13498, 138, 35220}},
        // "\n\n" is an added token (108) cut out before BPE; "line" 1257, "break" 7284.
        {"line\n\nbreak", {1257, 108, 7284}},
        // Digits are single pieces only ("12" is not in the vocabulary): 1 236770, 2 236778, 3 236800,
        // 4 236812, 5 236810.
        {"12345", {236770, 236778, 236800, 236812, 236810}},
        // "日本語" 94951, "の" 236945, "テキスト" 95830.
        {"日本語のテキスト", {94951, 236945, 95830}},
        // "Hi" 10979, "▁😀" 163543 (the emoji with its space is one piece).
        {"Hi 😀", {10979, 163543}},
        // 🦙 (F0 9F A6 99) is not in the vocabulary: byte pieces 478, 397, 404, 391; "▁emoji" 64334.
        {"🦙 emoji", {478, 397, 404, 391, 64334}},
        // Added tokens: <start_of_turn> 105, "user" 2364, "\n" 107, "Hi" 10979, <end_of_turn> 106.
        {"<start_of_turn>user\nHi<end_of_turn>", {105, 2364, 107, 10979, 106}},
        // "<td>" is a (non-special) added token 175 between "a" 236746 and "b" 236763.
        {"a<td>b", {236746, 175, 236763}},
    };
    for (const auto& c : cases) {
        std::vector<TokenId> expected = {2};
        expected.insert(expected.end(), c.ids.begin(), c.ids.end());
        EXPECT_EQ(tokenizer().encode(c.text), expected) << c.text;
        EXPECT_EQ(tokenizer().encode(c.text, false), c.ids) << c.text;
    }
}

TEST_F(Gemma3Tokenizer, SpecialTokens)
{
    const auto& t = tokenizer();
    EXPECT_EQ(t.bosToken(), "<bos>");
    EXPECT_EQ(t.bosTokenId(), 2);
    EXPECT_EQ(t.eosToken(), "<end_of_turn>");
    EXPECT_EQ(t.eosTokenId(), 106);
    EXPECT_EQ(t.unkTokenId(), 3);
    EXPECT_EQ(t.tokenToId("<eos>"), 1);
    EXPECT_EQ(t.tokenToId("<image_soft_token>"), 262144);
    EXPECT_EQ(t.idToToken(255999), "<start_of_image>");
    EXPECT_EQ(t.vocabularySize(), 262145u);
    EXPECT_TRUE(t.isSpecial(106));
    EXPECT_FALSE(t.isSpecial(175));
}

TEST_F(Gemma3Tokenizer, DecodesWhatItEncodes)
{
    const std::vector<std::string> corpus = {
        "Hello world",
        " leading space and trailing ",
        "many     spaces\tand\ttabs",
        "line one\nline two\n\n\nthree blank lines\r\n",
        "Prices: 12.50 €, 3 000 ¥, 1e-9",
        "Größenänderung façade naïve Ærø",
        "日本語のテキストと中文，한국어 텍스트",
        "Emoji 🦙🚀👩‍💻🇫🇷 mixed",
        "Control \x01\x02 bytes and \x7f",
        "<start_of_turn>user\nmarkup <td>cell</td> stays<end_of_turn>",
        "ᚠᛇᚻ runes and 𝔘𝔫𝔦𝔠𝔬𝔡𝔢 math letters",
    };
    for (const auto& text : corpus) {
        EXPECT_EQ(tokenizer().decode(tokenizer().encode(text, false)), text) << text;
        // With <bos>, skipping specials gives the text back too.
        EXPECT_EQ(tokenizer().decode(tokenizer().encode(text), true),
                  tokenizer().decode(tokenizer().encode(text, false), true))
            << text;
    }
}

TEST_F(Gemma3Tokenizer, IncrementalDecodingOfByteFallbackCharacters)
{
    // Each llama is four byte pieces; between them "▁and" and a lone "▁" (no merge joins ▁ to a byte).
    auto ids = tokenizer().encode("🦙 and 🦙", false);
    ASSERT_EQ(ids.size(), 4u + 2u + 4u);
    auto decoder = tokenizer().incrementalDecoder();
    std::vector<std::string> pieces;
    for (auto id : ids)
        pieces.push_back(decoder.push(id));
    pieces.push_back(decoder.finish());
    // A run of byte pieces comes out when it ends: only then is it known to be well-formed.
    const std::vector<std::string> expected = {"", "", "", "", "🦙 and", " ", "", "", "", "", "🦙"};
    EXPECT_EQ(pieces, expected);
}

TEST_F(Gemma3Tokenizer, ByteRunsThatAreNotUtf8BecomeOneReplacementPerPiece)
{
    auto byte = [&](int b) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        return *tokenizer().tokenToId(name);
    };
    const TokenId space = tokenizer()
                              .tokenToId("\xE2\x96\x81"
                                         "and")
                              .value(),
                  endOfTurn = 106;
    struct Case {
        const char* name;
        std::vector<TokenId> ids;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"whole character", {byte(0xE2), byte(0x82), byte(0xAC)}, "€"},
        {"cut short by a word", {byte(0xE2), byte(0x82), space}, "\uFFFD\uFFFD and"},
        // Even the well-formed A and € count as pieces of a run that is broken as a whole.
        {"broken run", {byte(0xE2), byte(0x82), byte(0x41)}, "\uFFFD\uFFFD\uFFFD"},
        {"character then a stray byte",
         {byte(0xE2), byte(0x82), byte(0xAC), byte(0x80), space},
         "\uFFFD\uFFFD\uFFFD\uFFFD and"},
        {"lone continuation at the end", {space, byte(0x80)}, " and\uFFFD"},
        // Skipped special tokens do not end a run.
        {"special inside a run", {byte(0xE2), byte(0x82), endOfTurn, byte(0xAC)}, "€"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tokenizer().decode(c.ids, true), c.expected) << c.name;
        auto decoder = tokenizer().incrementalDecoder();
        std::string streamed;
        for (auto id : c.ids)
            streamed += decoder.push(id);
        streamed += decoder.finish();
        EXPECT_EQ(streamed, c.expected) << c.name;
    }
}

TEST_F(Gemma3Tokenizer, TrimsTheWhitespaceTheReferenceTemplateDoes)
{
    // No-break, ideographic and em spaces at the edges of a message are trimmed as Python trims them.
    json messages =
        json::array({{{"role", "user"}, {"content", "\u00a0\u3000 nbsp and ideographic space \u2003\u00a0"}}});
    EXPECT_EQ(tokenizer().renderChatTemplate(messages),
              "<bos><start_of_turn>user\nnbsp and ideographic space<end_of_turn>\n<start_of_turn>model\n");
    EXPECT_EQ(tokenizer().applyChatTemplate(messages).size(), 14u);
}

TEST_F(Gemma3Tokenizer, ChatTemplateRendersATwoTurnConversationWithASystemMessage)
{
    json messages = json::array({
        {{"role", "system"}, {"content", "You are terse."}},
        {{"role", "user"}, {"content", "  Hi there  "}},
        {{"role", "assistant"}, {"content", "Hello! How can I help?"}},
        {{"role", "user"}, {"content", "Translate 'cat' to German."}},
    });
    const std::string expected = "<bos><start_of_turn>user\nYou are terse.\n\nHi there<end_of_turn>\n"
                                 "<start_of_turn>model\nHello! How can I help?<end_of_turn>\n"
                                 "<start_of_turn>user\nTranslate 'cat' to German.<end_of_turn>\n"
                                 "<start_of_turn>model\n";
    EXPECT_EQ(tokenizer().renderChatTemplate(messages), expected);

    // The template writes <bos> itself, so the ids hold exactly one.
    auto ids = tokenizer().applyChatTemplate(messages);
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids[0], 2);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 2), 1);
    EXPECT_EQ(ids[1], 105);
    EXPECT_EQ(ids.back(), 107); // "\n" after "model"

    // Typed content (a list of {type, text}) renders like plain text.
    json typed = json::array({{{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", " Hi "}}})}}});
    ChatTemplateOptions noPrompt;
    noPrompt.addGenerationPrompt = false;
    EXPECT_EQ(tokenizer().renderChatTemplate(typed, noPrompt), "<bos><start_of_turn>user\nHi<end_of_turn>\n");

    // Roles that do not alternate are refused by the template itself.
    json twoUsers = json::array({{{"role", "user"}, {"content", "a"}}, {{"role", "user"}, {"content", "b"}}});
    try {
        tokenizer().renderChatTemplate(twoUsers);
        FAIL() << "rendered non-alternating roles";
    } catch (const ChatTemplateError& e) {
        EXPECT_EQ(e.kind(), ChatTemplateErrorKind::raised);
        EXPECT_STREQ(e.what(), "Conversation roles must alternate user/assistant/user/assistant/...");
    }
}

} // namespace
