// A real byte-level BPE tokenizer: Qwen 3's (151 643 pieces, NFC, a regex split, the GPT-2 byte
// table) with its ChatML chat template and thinking switch (see RealTokenizerFixture.h). Its regex
// is the older one of the family (\p{L}+ without marks), which the loader takes from the file.
//
// How the expected ids were derived, from tokenizer.json: the regex cuts the text into pre-tokens
// ("it", "'s", " ", "2", …: contractions, words with one leading non-letter, single digits, runs of
// blanks), each is mapped through the byte table (" " → "Ġ", "\n" → "Ċ", ï → "Ã¯"), and each id is
// the vocabulary entry of the piece named beside it. Within a pre-token we checked that no merge
// joins neighbouring pieces and that their joined text is not in the vocabulary.

#include "platform/language_model/ChatTemplate.h"
#include "platform/language_model/Tokenizer.h"
#include "platform/language_model/tests/RealTokenizerFixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace parlune::language_model;
using nlohmann::json;

namespace {

struct QwenFolder {
    static constexpr const char* name = "tokenizer-qwen3-3.7.2";
};
using Qwen3Tokenizer = fixtures::RealTokenizerTest<QwenFolder>;

TEST_F(Qwen3Tokenizer, EncodesTextsToTheIdsOfTheVocabulary)
{
    struct Case {
        const char* text;
        std::vector<TokenId> ids;
    };
    const std::vector<Case> cases = {
        // "Hello" 9707, "Ġworld" 1879.
        {"Hello world", {9707, 1879}},
        // "it" 275, "'s" 594, "Ġ" 220 (a blank before a digit stands alone), digits 2 17, 0 15, 2 17, 5 20,
        // "," 11, "Ġisn" 4436, "'t" 944, "Ġit" 432, "?" 30.
        {"it's 2025, isn't it?", {275, 594, 220, 17, 15, 17, 20, 11, 4436, 944, 432, 30}},
        // "line" 1056, "ĊĊ" 271, "break" 8960.
        {"line\n\nbreak", {1056, 271, 8960}},
        // "na" 3376, "Ã¯" 37572, "ve" 586, "ĠcafÃ©" 51950; the decomposed é of the second form is
        // composed by NFC first.
        {"naïve café", {3376, 37572, 586, 51950}},
        {"naïve cafe\xCC\x81", {3376, 37572, 586, 51950}},
        // "ĠĠ" 256 (a blank run keeps its last blank for the next word), "Ġthree" 2326, "Ġspaces" 12621.
        {"   three spaces", {256, 2326, 12621}},
        // <|im_start|> 151644, "user" 872, "Ċ" 198, "Hi" 13048, <|im_end|> 151645.
        {"<|im_start|>user\nHi<|im_end|>", {151644, 872, 198, 13048, 151645}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tokenizer().encode(c.text), c.ids) << c.text;

    EXPECT_FALSE(tokenizer().bosToken());
    EXPECT_EQ(tokenizer().eosTokenId(), 151645);
    EXPECT_EQ(tokenizer().tokenToId("<think>"), 151667);
}

TEST_F(Qwen3Tokenizer, DecodesWhatItEncodes)
{
    const std::vector<std::string> corpus = {
        "Meeting notes:\n- item one\n- item two\n\n## Decisions\t(none)",
        "Größenänderung façade naïve Ærø — “quotes” … ‘single’",
        "日本語のテキストと中文，한국어 텍스트",
        "Emoji 🦙🚀👩‍💻🇫🇷 mixed, numbers 3.14159 and 1,000,000",
        "<|im_start|>assistant\n<think>\n\n</think>\n\nDone<|im_end|>",
    };
    for (const auto& text : corpus)
        EXPECT_EQ(tokenizer().decode(tokenizer().encode(text)), text) << text;

    // A rare CJK character (U+2000B, four bytes) split over three byte-level pieces comes out whole.
    auto ids = tokenizer().encode("𠀋");
    ASSERT_GT(ids.size(), 1u);
    auto decoder = tokenizer().incrementalDecoder();
    for (std::size_t i = 0; i + 1 < ids.size(); ++i)
        EXPECT_EQ(decoder.push(ids[i]), "") << i;
    EXPECT_EQ(decoder.push(ids.back()), "𠀋");

    // Pieces of bytes E9 A9 then "A": one U+FFFD for the cut-short character, as Python decodes.
    EXPECT_EQ(tokenizer().decode(std::vector<TokenId>{165, 102, 32}), "\uFFFDA");
}

TEST_F(Qwen3Tokenizer, ChatTemplateWithThinkingDisabled)
{
    json messages = json::array({
        {{"role", "system"}, {"content", "Write notes."}},
        {{"role", "user"}, {"content", "First part"}},
        {{"role", "assistant"}, {"content", "<think>\nhidden reasoning\n</think>\n\nNotes one"}},
        {{"role", "user"}, {"content", "Second part"}},
    });
    ChatTemplateOptions options;
    options.extraContext = {{"enable_thinking", false}};
    const std::string expected = "<|im_start|>system\nWrite notes.<|im_end|>\n"
                                 "<|im_start|>user\nFirst part<|im_end|>\n"
                                 "<|im_start|>assistant\nNotes one<|im_end|>\n"
                                 "<|im_start|>user\nSecond part<|im_end|>\n"
                                 "<|im_start|>assistant\n<think>\n\n</think>\n\n";
    EXPECT_EQ(tokenizer().renderChatTemplate(messages, options), expected);

    auto ids = tokenizer().applyChatTemplate(messages, options);
    EXPECT_EQ(ids.front(), 151644);
    EXPECT_EQ(tokenizer().decode(ids), expected);

    // The reasoning of an answer after the last user turn is kept, in its own think block.
    json answered = json::array({
        {{"role", "user"}, {"content", "Q"}},
        {{"role", "assistant"}, {"content", "<think>\nR\n</think>\n\nA"}},
    });
    ChatTemplateOptions noPrompt;
    noPrompt.addGenerationPrompt = false;
    EXPECT_EQ(tokenizer().renderChatTemplate(answered, noPrompt),
              "<|im_start|>user\nQ<|im_end|>\n<|im_start|>assistant\n<think>\nR\n</think>\n\nA<|im_end|>\n");
}

} // namespace
