// The decoders against float64 references computed from the same files.

#include "Fixtures.h"
#include "ReferenceDecoders.h"

#include "platform/language_model_runtime/DecoderOps.h"
#include "platform/language_model_runtime/ModelFactory.h"
#include "tensor/kernels/Kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace parlune::language_model::testing {
namespace {

// Twelve tokens: three times the Gemma fixture's window of 4, so sliding layers drop keys and the
// ring of cached keys wraps, and enough steps for the DeltaNet state to carry over.
const std::vector<std::int32_t> kTokens = {2, 264, 290, 291, 17, 300, 5, 263, 311, 77, 150, 292};

double scaleOf(const Matrix& m)
{
    double s = 0;
    for (const auto& row : m)
        for (double v : row)
            s = std::max(s, std::abs(v));
    return s;
}

class DecoderTest : public ::testing::TestWithParam<Family> {
protected:
    void SetUp() override
    {
        m_folder = std::make_unique<TempModel>(GetParam());
        m_context = std::make_unique<ModelContext>(loadModelContext({m_folder->path(), {}, {}}));
        m_reference = referenceLogits(m_folder->path(), kTokens);
        m_tolerance = 2e-5 * scaleOf(m_reference) + 1e-5;
    }

    std::unique_ptr<TempModel> m_folder;
    std::unique_ptr<ModelContext> m_context;
    Matrix m_reference;
    double m_tolerance = 0;
};

TEST_P(DecoderTest, WholePromptMatchesReferenceAtEveryPosition)
{
    const LanguageModel& model = *m_context->model;
    auto state = model.newState();
    const auto logits = model.forward(kTokens, *state, true);
    EXPECT_LT(maxAbsDifference(m_reference, logits), m_tolerance);
    EXPECT_EQ(state->length(), std::int64_t(kTokens.size()));
}

TEST_P(DecoderTest, StepsOfAnySizeMatchTheReference)
{
    // Token by token, and in steps that straddle the window, must give each position's logits.
    const LanguageModel& model = *m_context->model;
    for (std::size_t step : {std::size_t(1), std::size_t(3), std::size_t(5)}) {
        auto state = model.newState();
        std::vector<float> all;
        for (std::size_t at = 0; at < kTokens.size(); at += step) {
            const std::span<const std::int32_t> chunk(kTokens.data() + at, std::min(step, kTokens.size() - at));
            const auto logits = model.forward(chunk, *state, true);
            all.insert(all.end(), logits.begin(), logits.end());
        }
        EXPECT_LT(maxAbsDifference(m_reference, all), m_tolerance) << "steps of " << step;
        // Without allLogits only the last position comes back.
        auto last = model.newState();
        model.forward(std::span(kTokens).first(kTokens.size() - 1), *last);
        const auto final = model.forward(std::span(kTokens).last(1), *last);
        const std::vector<float> tail(all.end() - model.vocabSize(), all.end());
        EXPECT_EQ(final.size(), tail.size());
        for (std::size_t i = 0; i < final.size(); ++i)
            ASSERT_NEAR(final[i], tail[i], m_tolerance);
    }
}

// Prompts long enough for attention in blocks of queries and the DeltaNet rule in chunks, whole
// and after a first token whose state update the prompt takes over.
TEST_P(DecoderTest, LongPromptsMatchTheReference)
{
    std::vector<std::int32_t> tokens;
    while (tokens.size() < 40)
        tokens.insert(tokens.end(), kTokens.begin(), kTokens.end());
    tokens.resize(40);
    const Matrix reference = referenceLogits(m_folder->path(), tokens);
    const double tolerance = 2e-5 * scaleOf(reference) + 1e-5;
    const LanguageModel& model = *m_context->model;
    for (const std::vector<std::size_t>& steps : {std::vector<std::size_t>{40}, {1, 20, 19}}) {
        auto state = model.newState();
        std::vector<float> all;
        std::size_t at = 0;
        for (std::size_t step : steps) {
            const auto logits = model.forward(std::span(tokens).subspan(at, step), *state, true);
            all.insert(all.end(), logits.begin(), logits.end());
            at += step;
        }
        EXPECT_LT(maxAbsDifference(reference, all), tolerance) << steps.size() << " steps";
    }
}

TEST_P(DecoderTest, TokenByTokenAgreesOnEveryInstructionSet)
{
    // One-row products take their own fused path where the CPU and the widths allow it.
    namespace kn = tensor::kernels;
    const kn::Isa original = kn::activeIsa();
    for (kn::Isa isa : {kn::Isa::scalar, kn::Isa::avx2, kn::Isa::avx512}) {
        kn::setIsa(isa);
        if (kn::activeIsa() != isa)
            continue;
        auto state = m_context->model->newState();
        std::vector<float> all;
        for (std::int32_t id : kTokens) {
            const auto logits = m_context->model->forward(std::span(&id, 1), *state);
            all.insert(all.end(), logits.begin(), logits.end());
        }
        EXPECT_LT(maxAbsDifference(m_reference, all), m_tolerance) << "instruction set " << int(isa);
    }
    kn::setIsa(original);
}

// With bfloat16 caches the logits move by the rounding of the keys, values and queries alone: the
// same whether the prompt comes whole or token by token, and near the float32 reference.
TEST_P(DecoderTest, Bf16CachesGiveTheSameLogitsInAnySteps)
{
    if (!detail::bf16AttentionAvailable())
        GTEST_SKIP() << "no BF16 dot products on this processor";
    const LanguageModel& model = *m_context->model;
    detail::setBf16Attention(true);
    auto whole = model.newState(), steps = model.newState();
    const auto all = model.forward(kTokens, *whole, true);
    std::vector<float> each;
    for (std::int32_t id : kTokens) {
        const auto logits = model.forward(std::span(&id, 1), *steps, true);
        each.insert(each.end(), logits.begin(), logits.end());
    }
    detail::setBf16Attention(false);
    ASSERT_EQ(all.size(), each.size());
    double largest = 0;
    for (std::size_t i = 0; i < all.size(); ++i)
        largest = std::max(largest, double(std::abs(all[i] - each[i])));
    EXPECT_LT(largest, m_tolerance);
    const double difference = maxAbsDifference(m_reference, all);
    EXPECT_GT(difference, m_tolerance) << "the caches were not rounded";
    EXPECT_LT(difference, 0.02 * scaleOf(m_reference));
}

TEST_P(DecoderTest, SequencesKeepSeparateStates)
{
    const LanguageModel& model = *m_context->model;
    auto a = model.newState(), b = model.newState();
    model.forward(std::span(kTokens).first(6), *a);
    model.forward(std::vector<std::int32_t>{9, 9, 9}, *b); // another sequence in between
    const auto logits = model.forward(std::span(kTokens).subspan(6), *a, true);
    const Matrix tail(m_reference.begin() + 6, m_reference.end());
    EXPECT_LT(maxAbsDifference(tail, logits), m_tolerance);
}

TEST_P(DecoderTest, RejectsTokensOutsideTheVocabulary)
{
    auto state = m_context->model->newState();
    EXPECT_THROW(m_context->model->forward(std::vector<std::int32_t>{1, 320}, *state), std::out_of_range);
    EXPECT_THROW(m_context->model->forward(std::vector<std::int32_t>{-1}, *state), std::out_of_range);
}

INSTANTIATE_TEST_SUITE_P(Families, DecoderTest, ::testing::Values(Family::gemma3, Family::qwen3_5),
                         [](const ::testing::TestParamInfo<Family>& p) { return familyName(p.param); });

TEST(GemmaDecoder, SlidingLayersForgetKeysBeyondTheWindow)
{
    // The reference without the window must differ once positions pass it, so agreement above
    // really checks the boundary.
    TempModel folder(Family::gemma3);
    const Matrix windowless = referenceLogits(folder.path(), kTokens, {.slidingWindow = false});
    const Matrix windowed = referenceLogits(folder.path(), kTokens);
    const double tolerance = 2e-5 * scaleOf(windowed) + 1e-5;
    auto context = loadModelContext({folder.path(), {}, {}});
    auto state = context.model->newState();
    const auto logits = context.model->forward(kTokens, *state, true);
    const std::size_t vocab = std::size_t(context.model->vocabSize());
    for (std::size_t t = 0; t < kTokens.size(); ++t) {
        double diff = 0;
        for (std::size_t i = 0; i < vocab; ++i)
            diff = std::max(diff, std::abs(windowless[t][i] - logits[t * vocab + i]));
        if (t < 4)
            EXPECT_LT(diff, tolerance) << "position " << t << " sees its whole past";
        else
            EXPECT_GT(diff, 10 * tolerance) << "position " << t << " must not see keys beyond the window";
    }
}

std::vector<float> allLogits(const ModelContext& context)
{
    auto state = context.model->newState();
    return context.model->forward(kTokens, *state, true);
}

struct GemmaFormCase {
    const char* name;
    test_models::FixtureOptions options;
    bool outputLayerDiffers; // the lm_head is not the embedding, so a tied reading would be wrong
};

class GemmaConverterForms : public ::testing::TestWithParam<GemmaFormCase> {};

TEST_P(GemmaConverterForms, MatchTheReference)
{
    const GemmaFormCase& c = GetParam();
    TempModel folder(Family::gemma3, c.options);
    const auto context = loadModelContext({folder.path(), {}, {}});
    const Matrix reference = referenceLogits(folder.path(), kTokens);
    const double tolerance = 2e-5 * scaleOf(reference) + 1e-5;
    const auto logits = allLogits(context);
    EXPECT_LT(maxAbsDifference(reference, logits), tolerance);
    if (c.outputLayerDiffers) {
        TempModel tied(Family::gemma3);
        EXPECT_GT(maxAbsDifference(referenceLogits(tied.path(), kTokens), logits), 100 * tolerance);
    }
}

test_models::FixtureOptions sparse()
{
    test_models::FixtureOptions o;
    o.sparseConfig = true;
    return o;
}
test_models::FixtureOptions withOutputLayer(bool zeroScales)
{
    test_models::FixtureOptions o;
    o.outputLayer = true;
    if (zeroScales)
        o.reshape["language_model.lm_head.scales"] = {320, 2};
    return o;
}

INSTANTIATE_TEST_SUITE_P(Forms, GemmaConverterForms,
                         ::testing::Values(GemmaFormCase{"sparseTextConfig", sparse(), false},
                                           GemmaFormCase{"outputLayerCopy", withOutputLayer(false), false},
                                           GemmaFormCase{"outputLayerOfItsOwn", withOutputLayer(true), true}),
                         [](const ::testing::TestParamInfo<GemmaFormCase>& p) { return p.param.name; });

// Value heads of 128, as the 4B model's, whose state rows the AVX-512 step takes in eight vectors
// (the narrow fixture's in two): a whole prompt, chunks after a first token, and token by token, on
// each instruction set. This fixture's float32 logits lie further from the reference than the narrow
// one's (3.3e-4 at a logit scale of 17 with AVX-512), so the bound is twice the other tests'; a
// fault in the state step moves them by far more.
TEST(QwenDecoder, WideValueHeadsMatchTheReferenceInAnySteps)
{
    namespace kn = tensor::kernels;
    test_models::FixtureOptions wide;
    wide.qwenValueHeadDim = 128;
    TempModel folder(Family::qwen3_5, wide);
    std::vector<std::int32_t> tokens;
    while (tokens.size() < 72)
        tokens.insert(tokens.end(), kTokens.begin(), kTokens.end());
    tokens.resize(72);
    const Matrix reference = referenceLogits(folder.path(), tokens);
    const double tolerance = 4e-5 * scaleOf(reference) + 1e-5;
    const ModelContext context = loadModelContext({folder.path(), {}, {}});
    const kn::Isa original = kn::activeIsa();
    for (kn::Isa isa : {kn::Isa::avx2, kn::Isa::avx512}) {
        kn::setIsa(isa);
        if (kn::activeIsa() != isa)
            continue;
        for (const std::vector<std::size_t>& steps :
             {std::vector<std::size_t>{72}, {1, 66, 5}, std::vector<std::size_t>(72, 1)}) {
            auto state = context.model->newState();
            std::vector<float> all;
            std::size_t at = 0;
            for (std::size_t step : steps) {
                const auto logits = context.model->forward(std::span(tokens).subspan(at, step), *state, true);
                all.insert(all.end(), logits.begin(), logits.end());
                at += step;
            }
            EXPECT_LT(maxAbsDifference(reference, all), tolerance)
                << steps.size() << " steps, instruction set " << int(isa);
        }
    }
    kn::setIsa(original);
}

TEST(QwenDecoder, NormWeightsAreShiftedOnlyForSourceConvolutionWeights)
{
    // The converted fixture's reference reads its 1-centred norms as they are.
    TempModel converted(Family::qwen3_5);
    const Matrix reference = referenceLogits(converted.path(), kTokens);
    const double tolerance = 2e-5 * scaleOf(reference) + 1e-5;

    // The same weights before conversion: zero-centred norms beside [C, 1, K] convolution weights.
    test_models::FixtureOptions source;
    source.qwenLayout = test_models::QwenLayout::sourceWeights;
    TempModel unconverted(Family::qwen3_5, source);
    EXPECT_LT(maxAbsDifference(reference, allLogits(loadModelContext({unconverted.path(), {}, {}}))), tolerance);

    // Multi-token prediction weights say nothing about the layout.
    test_models::FixtureOptions mtp;
    mtp.add["mtp.fc.weight"] = {8, 16};
    mtp.add["mtp.layers.0.input_layernorm.weight"] = {64};
    TempModel withMtp(Family::qwen3_5, mtp);
    EXPECT_LT(maxAbsDifference(reference, allLogits(loadModelContext({withMtp.path(), {}, {}}))), tolerance);

    // The caller's choice still wins.
    EXPECT_GT(maxAbsDifference(reference, allLogits(loadModelContext({converted.path(), {}, true}))), 100 * tolerance);
    EXPECT_GT(maxAbsDifference(reference, allLogits(loadModelContext({unconverted.path(), {}, false}))),
              100 * tolerance);
}

} // namespace
} // namespace parlune::language_model::testing
