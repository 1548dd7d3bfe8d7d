// Generation on the tiny models: stop reasons, streamed text, cancellation, sampling settings and
// tool-call detection.

#include "Fixtures.h"

#include "platform/language_model_runtime/Generation.h"
#include "tensor/kernels/Kernels.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include <limits>
#include <map>

#include <algorithm>
#include <set>

namespace parlune::language_model::testing {
namespace {

struct Outcome {
    std::vector<TokenId> tokens;
    std::string text;
    std::vector<GenerationEvent> events;
    GenerationCompletion completion;
};

Outcome generateAll(const ModelContext& context, const std::vector<TokenId>& prompt, const GenerateParameters& p,
                    const CancellationToken& cancel = {}, std::function<void(const GenerationEvent&)> also = {})
{
    Outcome r;
    r.completion = generate(context, prompt, p, cancel, [&](const GenerationEvent& e) {
        r.events.push_back(e);
        if (auto* t = std::get_if<TokenEvent>(&e))
            r.tokens.push_back(t->id);
        if (auto* c = std::get_if<ChunkEvent>(&e))
            r.text += c->text;
        if (also)
            also(e);
    });
    return r;
}

GenerateParameters greedy(int maxTokens)
{
    GenerateParameters p;
    p.temperature = 0;
    p.maxTokens = maxTokens;
    return p;
}

class GenerationTest : public ::testing::TestWithParam<Family> {
protected:
    void SetUp() override
    {
        m_folder = std::make_unique<TempModel>(GetParam());
        m_context = std::make_unique<ModelContext>(loadModelContext({m_folder->path(), {}, {}}));
        m_context->eosTokenIds.clear(); // the tests choose their own end tokens
    }
    const std::vector<TokenId> m_prompt = {2, 264, 290, 291, 17, 300, 5};
    std::unique_ptr<TempModel> m_folder;
    std::unique_ptr<ModelContext> m_context;
};

TEST_P(GenerationTest, GreedyFollowsTheLogitsAndStopsAtTheLimit)
{
    const Outcome r = generateAll(*m_context, m_prompt, greedy(6));
    EXPECT_EQ(r.completion.stopReason, StopReason::length);
    EXPECT_EQ(r.completion.generatedTokens, 6);
    EXPECT_EQ(r.completion.promptTokens, int(m_prompt.size()));
    ASSERT_EQ(r.tokens.size(), 6u);
    // Each token is the argmax after the prompt and the tokens before it.
    std::vector<TokenId> seq = m_prompt;
    for (TokenId t : r.tokens) {
        auto state = m_context->model->newState();
        const auto logits = m_context->model->forward(seq, *state);
        EXPECT_EQ(t, TokenId(std::max_element(logits.begin(), logits.end()) - logits.begin()));
        seq.push_back(t);
    }
    EXPECT_EQ(r.text, m_context->tokenizer.decode(r.tokens, true));
    ASSERT_TRUE(std::holds_alternative<CompletionEvent>(r.events.back()));
    EXPECT_EQ(std::get<CompletionEvent>(r.events.back()).info.generatedTokens, 6);
}

TEST_P(GenerationTest, StopsAtAnEndToken)
{
    // Seeded sampling gives varied output (random tiny weights tend to repeat one token greedily); the
    // first token not seen before it becomes the end token, and the same seed reaches it again.
    GenerateParameters p;
    p.temperature = 1.0f;
    p.maxTokens = 8;
    p.seed = 5;
    const Outcome free = generateAll(*m_context, m_prompt, p);
    std::size_t k = 1;
    while (k < free.tokens.size() && std::count(free.tokens.begin(), free.tokens.begin() + long(k), free.tokens[k]))
        ++k;
    ASSERT_LT(k, free.tokens.size()) << "sampled output repeats one token";
    m_context->eosTokenIds = {999, free.tokens[k]};
    const Outcome r = generateAll(*m_context, m_prompt, p);
    EXPECT_EQ(r.completion.stopReason, StopReason::endOfSequence);
    EXPECT_EQ(r.tokens, std::vector<TokenId>(free.tokens.begin(), free.tokens.begin() + long(k)));
    EXPECT_EQ(r.completion.generatedTokens, int(k));
}

TEST_P(GenerationTest, PrefillStepsDoNotChangeTheOutput)
{
    GenerateParameters stepped = greedy(5);
    stepped.prefillStepSize = 2;
    EXPECT_EQ(generateAll(*m_context, m_prompt, stepped).tokens, generateAll(*m_context, m_prompt, greedy(5)).tokens);
}

TEST_P(GenerationTest, CancellationStopsBetweenTokens)
{
    CancellationToken before;
    before.cancel();
    const Outcome none = generateAll(*m_context, m_prompt, greedy(5), before);
    EXPECT_EQ(none.completion.stopReason, StopReason::cancelled);
    EXPECT_EQ(none.completion.generatedTokens, 0);
    ASSERT_EQ(none.events.size(), 1u);

    CancellationToken during;
    const Outcome some = generateAll(*m_context, m_prompt, greedy(50), during, [&](const GenerationEvent& e) {
        if (std::holds_alternative<TokenEvent>(e) && !during.isCancelled())
            during.cancel();
    });
    EXPECT_EQ(some.completion.stopReason, StopReason::cancelled);
    EXPECT_EQ(some.completion.generatedTokens, 1);
    EXPECT_TRUE(std::holds_alternative<CompletionEvent>(some.events.back()));
}

TEST_P(GenerationTest, SeededSamplingIsReproducible)
{
    GenerateParameters p;
    p.temperature = 1.0f;
    p.maxTokens = 8;
    p.seed = 11;
    const auto a = generateAll(*m_context, m_prompt, p).tokens;
    EXPECT_EQ(a, generateAll(*m_context, m_prompt, p).tokens);
    p.topK = 1; // one candidate left: the greedy choice
    EXPECT_EQ(generateAll(*m_context, m_prompt, p).tokens, generateAll(*m_context, m_prompt, greedy(8)).tokens);
}

INSTANTIATE_TEST_SUITE_P(Families, GenerationTest, ::testing::Values(Family::gemma3, Family::qwen3_5),
                         [](const ::testing::TestParamInfo<Family>& p) { return familyName(p.param); });

TEST(PrefixSplitPoint, CutsWithSixteenTokensEachSideInsideItsStep)
{
    struct Case {
        std::size_t shared, length, step, window, expected;
    };
    const Case cases[] = {
        {40, 60, 512, 0, 40},          // where the prefix ends
        {40, 47, 512, 0, 31},          // 40 would leave 7 after it
        {15, 60, 512, 0, 0},           // less than 16 before it
        {64, 64, 32, 0, 48},           // never the whole prompt, though a step starts there
        {600, 2000, 512, 0, 600},      // inside the second step
        {520, 2000, 512, 0, 512},      // 8 into a step: back to its start
        {1020, 1030, 512, 0, 1008},    // 16 left in its step
        {1040, 1050, 512, 0, 1024},    // the last step too short to cut
        {2000, 3000, 512, 1024, 1008}, // below a sliding window's first slide
        {45, 60, 20, 0, 40},           // pieces of steps of 20 are short: a step's start
    };
    for (const Case& c : cases)
        EXPECT_EQ(prefixSplitPoint(c.shared, c.length, c.step, c.window), c.expected)
            << c.shared << " of " << c.length << " in steps of " << c.step;
}

// A kept prefix changes nothing: the logits of a prompt fed in two pieces cut at a split point are
// to the bit those of one piece, on the kernels of the real models' shapes (heads of 256, DeltaNet
// value heads of 128) with the 8-bit prompt products; and calls through a cache generate the events
// of calls without it, after starting from the state kept by the first.
class PrefixReuseTest : public ::testing::TestWithParam<Family> {
protected:
    void SetUp() override
    {
        test_models::FixtureOptions options;
        options.sparseConfig = true;    // Gemma 3: heads of 256
        options.qwenValueHeadDim = 128; // Qwen 3.5: the 4B model's state rows
        m_folder = std::make_unique<TempModel>(GetParam(), options);
        if (GetParam() == Family::gemma3) {
            // A window of 64, so that cuts fit below it and the longest prompt slides past it.
            const auto path = m_folder->path() / "config.json";
            std::ifstream in(path);
            nlohmann::json config = nlohmann::json::parse(in);
            in.close();
            (config.contains("text_config") ? config["text_config"] : config)["sliding_window"] = 64;
            std::ofstream(path) << config.dump();
        }
        m_context = std::make_unique<ModelContext>(loadModelContext({m_folder->path(), {}, {}}));
        m_context->eosTokenIds.clear();
        tensor::kernels::setPackedProducts(true);
    }
    void TearDown() override { tensor::kernels::setPackedProducts(false); }

    std::vector<TokenId> prompt(std::size_t shared, std::size_t length, std::uint32_t seed) const
    {
        std::vector<TokenId> out;
        std::uint32_t s = 1;
        for (std::size_t i = 0; i < length; ++i) {
            s = s * 1664525u + 1013904223u + (i >= shared ? seed : 0u);
            out.push_back(TokenId(3 + (s >> 8) % 300));
        }
        return out;
    }
    std::unique_ptr<TempModel> m_folder;
    std::unique_ptr<ModelContext> m_context;
};

TEST_P(PrefixReuseTest, TwoPiecesAtASplitPointGiveTheLogitsOfOne)
{
    const LanguageModel& model = *m_context->model;
    for (const auto& [length, cut] : {std::pair<std::size_t, std::size_t>{60, 40}, {47, 31}, {80, 48}}) {
        const std::vector<TokenId> p = prompt(0, length, 0);
        auto whole = model.newState();
        const std::vector<float> one = model.forward(p, *whole, true);
        auto split = model.newState();
        model.forward(std::span(p).first(cut), *split);
        const std::vector<float> rest = model.forward(std::span(p).subspan(cut), *split, true);
        ASSERT_EQ(rest.size(), (length - cut) * std::size_t(model.vocabSize()));
        EXPECT_TRUE(std::equal(rest.begin(), rest.end(), one.end() - std::ptrdiff_t(rest.size())))
            << length << " tokens cut at " << cut;
    }
}

TEST_P(PrefixReuseTest, CallsThroughACacheGenerateWhatCallsWithoutDo)
{
    PrefixCache cache;
    for (std::uint32_t caption = 0; caption < 3; ++caption) {
        const std::vector<TokenId> p = prompt(40, 60 + caption * 5, caption + 1);
        const Outcome plain = generateAll(*m_context, p, greedy(6));
        Outcome cached;
        cached.completion = generate(
            *m_context, p, greedy(6), {},
            [&](const GenerationEvent& e) {
                if (auto* t = std::get_if<TokenEvent>(&e))
                    cached.tokens.push_back(t->id);
            },
            cache, 40);
        EXPECT_EQ(cached.tokens, plain.tokens) << "call " << caption;
        EXPECT_EQ(cached.completion.reusedPromptTokens, caption == 0 ? 0 : 40);
        EXPECT_EQ(cache.length(), 40u);
    }
    // A longer prefix that would leave 8 tokens between the kept state and its cut is not kept.
    std::vector<TokenId> longer = prompt(48, 70, 7);
    std::copy_n(prompt(40, 48, 1).begin(), 48, longer.begin());
    EXPECT_EQ(generate(*m_context, longer, greedy(2), {}, {}, cache, 48).reusedPromptTokens, 40);
    EXPECT_EQ(cache.length(), 40u);
    // Another beginning is fed whole, and kept in its place.
    const std::vector<TokenId> other = prompt(0, 70, 9);
    EXPECT_EQ(generate(*m_context, other, greedy(2), {}, {}, cache, 40).reusedPromptTokens, 0);
    EXPECT_EQ(generate(*m_context, other, greedy(2), {}, {}, cache, 40).reusedPromptTokens, 40);
}

INSTANTIATE_TEST_SUITE_P(Families, PrefixReuseTest, ::testing::Values(Family::gemma3, Family::qwen3_5),
                         [](const ::testing::TestParamInfo<Family>& p) { return familyName(p.param); });

TEST(Sampler, PenaltiesAndCandidateFilters)
{
    // Logits of four tokens; history holds token 0 twice and token 1 once.
    const std::vector<TokenId> history = {0, 1, 0};
    struct Case {
        const char* name;
        GenerateParameters p;
        std::vector<TokenId> allowed; // every draw must be one of these
    };
    auto make = [](auto f) {
        GenerateParameters p;
        p.temperature = 0;
        f(p);
        return p;
    };
    const std::vector<Case> cases = {
        {"greedy", make([](auto&) {}), {0}},
        {"repetition", make([](auto& p) { p.repetitionPenalty = 2.0f; }), {2}}, // 3/2 = 1.5, 2.9/2 < 2.0
        {"presence", make([](auto& p) { p.presencePenalty = 1.5f; }), {2}},     // 1.5, 1.4 < 2.0
        {"frequency", make([](auto& p) { p.frequencyPenalty = 0.6f; }), {1}},   // 3−1.2 = 1.8, 2.9−0.6 = 2.3
        {"window",
         make([](auto& p) {
             p.repetitionPenalty = 2.0f;
             p.repetitionContextSize = 1;
         }),
         {1}},
        {"topK",
         make([](auto& p) {
             p.temperature = 1;
             p.topK = 2;
         }),
         {0, 1}},
        {"topP",
         make([](auto& p) {
             p.temperature = 1;
             p.topP = 0.3f;
         }),
         {0}},
        {"minP",
         make([](auto& p) {
             p.temperature = 1;
             p.minP = 0.5f;
         }),
         {0, 1}},
    };
    for (const auto& c : cases)
        for (std::uint64_t seed = 0; seed < 40; ++seed) {
            GenerateParameters p = c.p;
            p.seed = seed;
            Sampler s(p);
            std::vector<float> logits = {3.0f, 2.9f, 2.0f, -5.0f};
            const TokenId id = s.sample(logits, history);
            EXPECT_TRUE(std::count(c.allowed.begin(), c.allowed.end(), id)) << c.name << " drew " << id;
        }
    // Without filters, sampling reaches beyond the top token.
    GenerateParameters p;
    p.temperature = 1;
    std::set<TokenId> seen;
    for (std::uint64_t seed = 0; seed < 40; ++seed) {
        p.seed = seed;
        std::vector<float> logits = {3.0f, 2.9f, 2.0f, -5.0f};
        seen.insert(Sampler(p).sample(logits, history));
    }
    EXPECT_GE(seen.size(), 3u);
}

TEST(Sampler, DrawsFollowTheCutDistributionOverALargeVocabulary)
{
    // 300 equally likely tokens among 5000: top-p 0.95 must keep about 285 of them (more than any
    // first partial sort looks at), and the draws must spread evenly over what it keeps.
    std::vector<float> base(5000, -30.0f);
    for (int i = 0; i < 300; ++i)
        base[size_t(i * 16)] = 0.0f;
    struct Case {
        const char* name;
        float topP, minP;
        int topK;
        std::size_t atLeast, atMost; // distinct tokens drawn
    };
    const std::vector<Case> cases = {
        {"topP", 0.95f, 0.0f, 0, 200, 286},
        {"minP", 1.0f, 0.5f, 0, 200, 300},
        {"topK", 1.0f, 0.0f, 40, 30, 40},
        {"none", 1.0f, 0.0f, 0, 200, 300},
    };
    for (const auto& c : cases) {
        GenerateParameters p;
        p.temperature = 1.0f;
        p.topP = c.topP;
        p.minP = c.minP;
        p.topK = c.topK;
        p.seed = 11;
        Sampler sampler(p);
        std::map<TokenId, int> counts;
        for (int draw = 0; draw < 3000; ++draw) {
            std::vector<float> logits = base;
            const TokenId id = sampler.sample(logits, {});
            ASSERT_EQ(id % 16, 0) << c.name << " drew the improbable token " << id;
            ++counts[id];
        }
        EXPECT_GE(counts.size(), c.atLeast) << c.name;
        EXPECT_LE(counts.size(), c.atMost) << c.name;
        for (const auto& [id, n] : counts)
            EXPECT_LT(n, int(3 * 3000 / c.atMost)) << c.name << ": token " << id << " drawn too often";
    }
}

TEST(OutputStream, ToolCallsComeOutWholeAndOnlyWhereTheTemplateDefinesThem)
{
    TempModel qwen(Family::qwen3_5);
    const Tokenizer tokenizer = Tokenizer::load(qwen.path());
    OutputStream stream(tokenizer);
    std::vector<GenerationEvent> events;
    auto feed = [&](const std::vector<TokenId>& ids) {
        for (TokenId id : ids)
            for (auto& e : stream.push(id))
                events.push_back(std::move(e));
    };
    feed(tokenizer.encode("ok "));
    feed({*tokenizer.tokenToId("<tool_call>")});
    feed(tokenizer.encode("{\"name\":\"x\"}"));
    feed({*tokenizer.tokenToId("</tool_call>")});
    feed(tokenizer.encode("é"));
    for (auto& e : stream.finish())
        events.push_back(std::move(e));
    std::string text, tool;
    int calls = 0;
    for (const auto& e : events) {
        if (auto* c = std::get_if<ChunkEvent>(&e))
            text += c->text;
        if (auto* t = std::get_if<ToolCallEvent>(&e)) {
            tool = t->text;
            ++calls;
        }
    }
    EXPECT_EQ(text, "ok é");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(tool, "{\"name\":\"x\"}");

    // An unterminated call at the end still counts as a call.
    OutputStream open(tokenizer);
    open.push(*tokenizer.tokenToId("<tool_call>"));
    open.push(tokenizer.encode("a")[0]);
    const auto rest = open.finish();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ToolCallEvent>(rest[0]));
}

} // namespace
} // namespace parlune::language_model::testing
