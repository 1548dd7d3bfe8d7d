#include "streaming_recognizer/GreedyDecoder.h"

#include <gtest/gtest.h>

#include <memory>

using namespace parlune::asr;
using parlune::tensor::Array;

namespace {

const std::vector<std::string> kVocabulary = {"<unk>", "\u2581the",    "\u2581cat", "<en-US>",
                                              "s",     "<|nospeech|>", "\u2581sat"};
constexpr int64_t kBlank = 7;

// A joint network that plays back one scripted token per call and records what it was given; the
// prediction network reports the token it was fed so the test can see what reached it.
struct Script {
    std::vector<int64_t> tokens; // winner of each joint call; blank once the script runs out
    std::vector<int64_t> fedTokens;
    size_t calls = 0;

    TransducerDecoding decoding(std::optional<int64_t> maxSymbols)
    {
        TransducerDecoding d;
        d.blankTokenID = kBlank;
        d.vocabulary = &kVocabulary;
        d.maxSymbols = maxSymbols;
        d.predict = [this](const std::optional<Array>& token, const std::optional<Array>&,
                           const std::optional<Array>&) {
            const float fed = token ? static_cast<float>(token->toInts().front()) : -1.0f;
            fedTokens.push_back(static_cast<int64_t>(fed));
            RecurrentResult r{Array::full({1, 1, 2}, fed), Array::full({1, 1, 2}, fed),
                              Array::full({1, 1, 2}, fed + 100)};
            return r;
        };
        d.joint = [this](const Array&, const Array&) {
            const int64_t winner = calls < tokens.size() ? tokens[calls] : kBlank;
            ++calls;
            std::vector<float> logits(kVocabulary.size() + 1, 0.0f);
            logits[static_cast<size_t>(winner)] = 5.0f;
            return Array::fromFloats(logits, {1, 1, 1, static_cast<int64_t>(logits.size())});
        };
        return d;
    }
};

Array frames(int64_t n)
{
    return Array::zeros({1, n, 4});
}

std::vector<int64_t> ids(const NemotronASRStreamRNNTState& s)
{
    std::vector<int64_t> out;
    for (const auto& t : s.results)
        out.push_back(t.id);
    return out;
}

} // namespace

TEST(GreedyDecoder, SpecialPieces)
{
    const std::vector<std::string> v = {"<unk>", "<pad>", "<en-US>", "<|endoftext|>", "<b>", "<a-b", "\u2581x",
                                        "<|>",   "<|",    "|>"};
    const std::vector<bool> expected = {true, true, true, true, false, false, false, true, false, false};
    for (size_t i = 0; i < v.size(); ++i)
        EXPECT_EQ(isSpecialPiece(static_cast<int64_t>(i), v), expected[i]) << v[i];
    EXPECT_FALSE(isSpecialPiece(-1, v));
    EXPECT_FALSE(isSpecialPiece(static_cast<int64_t>(v.size()), v));
}

// Tokens per frame under each limit: the scripted joint offers non-blank tokens without end, so the
// limit alone decides when a frame moves on.
TEST(GreedyDecoder, MaxSymbolsBoundsTokensPerFrame)
{
    struct Case {
        std::optional<int64_t> maxSymbols;
        size_t perFrame;
    };
    for (const Case& c :
         {Case{1, 1}, Case{0, 1}, Case{-3, 1}, Case{3, 3}, Case{std::nullopt, size_t(defaultMaxSymbolsPerFrame)}}) {
        Script script;
        script.tokens.assign(100, 1);
        NemotronASRStreamRNNTState state(kBlank);
        decodeStreamStep(frames(2), state, 0.08, script.decoding(c.maxSymbols));
        ASSERT_EQ(state.results.size(), 2 * c.perFrame) << c.maxSymbols.value_or(-100);
        EXPECT_DOUBLE_EQ(state.results[c.perFrame - 1].start, 0.0);
        EXPECT_DOUBLE_EQ(state.results[c.perFrame].start, 0.08);
        EXPECT_EQ(state.globalTime, 2);
    }
}

TEST(GreedyDecoder, BlankSpecialAndTimedTokens)
{
    Script script;
    // frame 0: "▁the", then blank; frame 1: "<en-US>" (special), "s", blank; frame 2: blank.
    script.tokens = {1, kBlank, 3, 4, kBlank, kBlank};
    NemotronASRStreamRNNTState state(kBlank);
    state.globalTime = 28;
    decodeStreamStep(frames(3), state, 0.08, script.decoding(10));

    EXPECT_EQ(ids(state), (std::vector<int64_t>{1, 4}));
    EXPECT_EQ(state.results[0].text, " the");
    EXPECT_NEAR(state.results[0].start, 2.24, 1e-12);
    EXPECT_NEAR(state.results[1].start, 2.32, 1e-12);
    EXPECT_DOUBLE_EQ(state.results[1].duration, 0.08);
    EXPECT_EQ(state.lastToken, 4);
    EXPECT_EQ(state.globalTime, 31);
    // The blank is fed as no token; every emitted token, the special one included, is fed back next,
    // and a blank frame reuses the prediction of an unchanged state.
    EXPECT_EQ(script.fedTokens, (std::vector<int64_t>{-1, 1, 3, 4}));
    // The state kept is the one computed from the last emitted token's input ("<en-US>" fed → "s").
    ASSERT_TRUE(state.decoderState && state.decoderState->second);
    EXPECT_FLOAT_EQ(state.decoderState->second->toFloats().front(), 103.0f);
}

TEST(GreedyDecoder, BlankLeavesStateAlone)
{
    Script script;
    NemotronASRStreamRNNTState state(kBlank);
    decodeStreamStep(frames(4), state, 0.08, script.decoding(std::nullopt));
    EXPECT_TRUE(state.results.empty());
    EXPECT_EQ(state.lastToken, kBlank);
    EXPECT_FALSE(state.decoderState);
    EXPECT_EQ(state.globalTime, 4);
    EXPECT_EQ(script.calls, 4u);
    EXPECT_EQ(script.fedTokens.size(), 1u);

    decodeStreamStep(frames(0), state, 0.08, script.decoding(std::nullopt));
    EXPECT_EQ(state.globalTime, 4);
    EXPECT_EQ(script.calls, 4u);
}

TEST(GreedyDecoder, BoostingReplacesCloseGreedyToken)
{
    // "▁cat" continues the phrase once "▁the" was emitted; the joint prefers "▁sat" only slightly.
    auto bias = std::make_shared<NemotronVocabularyBias>(std::vector<std::string>{"the cat"}, kVocabulary, kBlank);
    ASSERT_FALSE(bias->isEmpty());
    int calls = 0;
    TransducerDecoding d;
    d.blankTokenID = kBlank;
    d.vocabulary = &kVocabulary;
    d.maxSymbols = 10;
    d.predict = [](const std::optional<Array>&, const std::optional<Array>&, const std::optional<Array>&) {
        return RecurrentResult{Array::zeros({1, 1, 2}), Array::zeros({1, 1, 2}), Array::zeros({1, 1, 2})};
    };
    d.joint = [&calls](const Array&, const Array&) {
        std::vector<float> logits(8, 0.0f);
        if (calls == 0)
            logits[1] = 5.0f; // "▁the"
        else if (calls == 1) {
            logits[6] = 5.0f; // "▁sat", just ahead of "▁cat"
            logits[2] = 4.9f;
        } else
            logits[kBlank] = 5.0f;
        ++calls;
        return Array::fromFloats(logits, {1, 1, 1, 8});
    };

    NemotronASRStreamRNNTState boosted(kBlank);
    boosted.vocabularyState = VocabularyState{bias, {}};
    decodeStreamStep(frames(1), boosted, 0.08, d);
    EXPECT_EQ(ids(boosted), (std::vector<int64_t>{1, 2}));

    calls = 0;
    NemotronASRStreamRNNTState plain(kBlank);
    decodeStreamStep(frames(1), plain, 0.08, d);
    EXPECT_EQ(ids(plain), (std::vector<int64_t>{1, 6}));
}
