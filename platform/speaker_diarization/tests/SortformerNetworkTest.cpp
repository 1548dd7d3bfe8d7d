#include "platform/speaker_diarization/SortformerModel.h"
#include "platform/speaker_diarization/SortformerPasses.h"
#include "platform/speaker_diarization/SortformerSpeakerModel.h"
#include "platform/speaker_diarization/tests/Reference.h"
#include "platform/speaker_diarization/tests/TinyModels.h"
#include "tools/make-test-diarizer/TestDiarizerWriter.h"

#include "tensor/kernels/Kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>

using namespace parlune::diarization;
using parlune::tensor::Array;
using reference::Matrix;

namespace {

double maxDifference(const Matrix& expected, const std::vector<float>& actual)
{
    EXPECT_EQ(static_cast<std::size_t>(expected.rows * expected.cols), actual.size());
    double worst = 0;
    for (std::size_t i = 0; i < actual.size() && i < expected.v.size(); ++i)
        worst = std::max(worst, std::abs(expected.v[i] - static_cast<double>(actual[i])));
    return worst;
}

Matrix randomMatrix(std::int64_t rows, std::int64_t cols, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> d(0.0, 1.0);
    Matrix m(rows, cols);
    for (double& v : m.v)
        v = static_cast<float>(d(rng)); // exactly representable in float32
    return m;
}

Array asArray(const Matrix& m)
{
    return Array::fromFloats(std::vector<float>(m.v.begin(), m.v.end()), {1, m.rows, m.cols});
}

} // namespace

TEST(SortformerNetwork, FrontEndMatchesTheReferenceLogMel)
{
    const TinyModel& tiny = tinyModel();
    const std::vector<float> audio = testAudio(16000); // 1 s: 100 frames
    std::vector<float> prepared = audio;
    for (std::size_t t = prepared.size() - 1; t > 0; --t)
        prepared[t] -= 0.97f * prepared[t - 1];
    const Matrix expected = tiny.reference->logMel(audio);
    ASSERT_EQ(expected.rows, 100);
    EXPECT_LT(maxDifference(expected, tiny.model->featureFrames(prepared, 0, 0, 100)), 2e-3);

    // The same frames from a signal that starts later in the stream (as a chunk's context does).
    const std::int64_t start = 40 * 160;
    const std::vector<float> tail(prepared.begin() + start, prepared.end());
    Matrix later(100 - 42, expected.cols);
    std::copy(expected.v.begin() + 42 * expected.cols, expected.v.end(), later.v.begin());
    EXPECT_LT(maxDifference(later, tiny.model->featureFrames(tail, start, 42, 100)), 2e-3);
}

TEST(SortformerNetwork, EachLayerKindMatchesTheReference)
{
    const TinyModel& tiny = tinyModel();
    const SortformerModel& model = *tiny.model;
    const reference::Network& ref = *tiny.reference;
    const auto& c = model.config;

    // The striding front, over an odd number of frames so its padding on both sides is read.
    const Matrix features = randomMatrix(37, c.encoder.featIn, 1);
    const Matrix front = ref.preEncode(features);
    EXPECT_EQ(front.rows, 5);
    EXPECT_LT(maxDifference(front, model.preEncode(asArray(features)).toFloats()), 1e-4);

    const Matrix x = randomMatrix(23, c.encoder.dModel, 2);
    const auto [scaled, posEmb] = model.encoder->pos_enc->forward(asArray(x), 0);
    const Matrix block = ref.conformerBlock(1, [&] {
        Matrix s = x;
        for (double& v : s.v)
            v *= std::sqrt(static_cast<double>(c.encoder.dModel));
        return s;
    }());
    EXPECT_LT(maxDifference(block, model.encoder->layers[1]->forward(scaled, posEmb).toFloats()), 1e-4);

    const Matrix h = randomMatrix(19, c.transformer.hiddenSize, 3);
    EXPECT_LT(
        maxDifference(ref.transformerLayer(1, h), model.transformer_encoder->layers[1]->forward(asArray(h)).toFloats()),
        1e-4);
    EXPECT_LT(maxDifference(ref.head(h), model.sortformer_modules->speakerSigmoids(asArray(h)).toFloats()), 1e-5);
}

TEST(SortformerNetwork, WholePassActivitiesMatchTheReference)
{
    const TinyModel& tiny = tinyModel();
    // Whole frames, other audio of that length (the projected positions kept from the first), and tails
    // that are no whole number of frames (the preprocessor's padding to 16 feature frames would add rows
    // to the front's stages, and must not reach the network).
    for (const auto& [samples, seed] :
         std::vector<std::pair<std::size_t, unsigned>>{{40960, 5}, {40960, 6}, {47000, 5}, {47100, 5}, {45000, 5}}) {
        const std::vector<float> audio = testAudio(samples, seed);
        const Matrix expected = tiny.reference->wholePass(audio);
        EXPECT_EQ(expected.rows, tiny.model->framesFor(static_cast<std::int64_t>(samples)));
        EXPECT_LT(maxDifference(expected, tiny.model->wholePass(audio).toFloats()), 2e-4) << samples;
    }
}

TEST(SortformerStreaming, ChunksEqualTheWholePassWhileTheFifoHoldsTheStream)
{
    const TinyModel& tiny = tinyModel();
    SortformerSpeakerModel speakers(tiny.model);
    SpeakerCacheSettings roomy = tiny.model->config.cache;
    roomy.fifoLength = 1000; // nothing leaves the FIFO: every chunk sees the whole stream so far
    const std::vector<float> audio = testAudio(3 * 40960 + 5000);
    SortformerStreamState state;
    std::int64_t fed = 0;
    for (const std::int64_t size : {40960, 40960, 40960, 5000}) {
        const std::vector<float> chunk(audio.begin() + fed, audio.begin() + fed + size);
        const ChunkResult step = speakers.step(chunk, state, roomy);
        fed += size;
        // The reference over the audio fed so far: the FIFO holds its frames, the chunk's are its last.
        const Matrix embedded = tiny.reference->embeddings(std::vector<float>(audio.begin(), audio.begin() + fed));
        EXPECT_LT(maxDifference(embedded, step.state->memory.fifo.values), 2e-5) << fed;
        const Matrix whole = tiny.reference->activities(embedded);
        Matrix last(whole.rows - state.frames, whole.cols);
        std::copy(whole.v.begin() + state.frames * whole.cols, whole.v.end(), last.v.begin());
        EXPECT_LT(maxDifference(last, step.activities.values), 2e-6) << fed;
        EXPECT_EQ(step.state->frames, whole.rows);
        state = *step.state;
    }
    EXPECT_TRUE(state.ended);
    EXPECT_EQ(state.memory.cache.count(), 0);
    EXPECT_THROW(speakers.step(std::vector<float>(1280), state, roomy), std::invalid_argument);
}

TEST(SortformerStreaming, ALongStreamKeepsItsCacheAndFifoWithinTheirCapacities)
{
    const TinyModel& tiny = tinyModel();
    SortformerSpeakerModel speakers(tiny.model);
    SpeakerCacheSettings small = tiny.model->config.cache;
    small.cacheLength = 40;
    small.fifoLength = 40;
    small.updatePeriod = 16;
    const std::vector<float> audio = testAudio(8 * 40960);
    SortformerStreamState state;
    for (int k = 0; k < 8; ++k) {
        const std::vector<float> chunk(audio.begin() + k * 40960, audio.begin() + (k + 1) * 40960);
        const ChunkResult step = speakers.step(chunk, state, small);
        ASSERT_EQ(step.activities.count(), 32);
        for (const float p : step.activities.values)
            ASSERT_TRUE(p >= 0.0f && p <= 1.0f);
        state = *step.state;
        EXPECT_LE(state.memory.fifo.count(), 40);
        EXPECT_LE(state.memory.cache.count(), 40);
    }
    EXPECT_EQ(state.frames, 8 * 32);
    EXPECT_EQ(state.memory.cache.count(), 40); // compressed to its capacity once it overflowed
    EXPECT_TRUE(state.memory.cacheHasPreds);
}

TEST(SortformerNetwork, EightBitProductsStayCloseToTheFloatProducts)
{
    // Widths of whole groups of 64, so that every product of the encoder and transformer is repacked.
    SortformerConfig config = testmodel::tinyConfig();
    config.encoder.dModel = 64;
    config.transformer.hiddenSize = 64;
    config.transformer.innerSize = 128;
    const auto folder = scratchFolder("eight-bit");
    testmodel::WriteOptions options;
    options.seed = 9;
    testmodel::writeModel(folder, config, options);
    const auto exact = loadSortformerModel(folder, SortformerProducts::float32);
    const auto fast = loadSortformerModel(folder);
    EXPECT_EQ(exact->products(), SortformerProducts::float32);
    EXPECT_EQ(fast->products(), SortformerProducts::int8);
    // The 8-bit model holds its product weights as 8-bit levels alone, the rest in float32.
    const parlune::tensor::ArrayMap held = fast->parameterMap();
    EXPECT_EQ(held.at("encoder.layers.0.feed_forward1.linear1.weight").size(), 0);
    EXPECT_EQ(held.at("transformer_encoder.layers.0.first_sub_layer.key_net.weight").size(), 0);
    EXPECT_EQ(held.at("encoder.layers.0.conv.depthwise_conv.weight").dtype(), parlune::tensor::DType::float32);
    EXPECT_GT(held.at("encoder.layers.0.conv.depthwise_conv.weight").size(), 0);
    EXPECT_FALSE(fast->hasFloatWeights());
    EXPECT_THROW(fast->useProducts(SortformerProducts::float32), std::logic_error);

    // 75 frames: the last block of rows of each stage is a partial one.
    const std::vector<float> audio = testAudio(75 * 1280);
    const std::vector<float> a = exact->wholePass(audio).toFloats(), b = fast->wholePass(audio).toFloats();
    ASSERT_EQ(a.size(), b.size());
    double worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        worst = std::max(worst, static_cast<double>(std::abs(a[i] - b[i])));
    EXPECT_GT(worst, 0.0); // the 8-bit products ran
    EXPECT_LT(worst, 0.02);

    // The encoder's and the transformer's blocks of rows give on several threads exactly what they give
    // on one (OpenBLAS's float products of the head may round differently with its thread count).
    std::mt19937 rng(3);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> frames(75 * 64);
    for (float& v : frames)
        v = normal(rng);
    auto encoded = [&](int threads) {
        parlune::tensor::kernels::setThreadCount(threads);
        std::vector<float> x = frames, h = frames;
        passes::encode(*fast->encoder, x.data(), 75, fast->packedTable());
        passes::transform(*fast->transformer_encoder, h.data(), 75, fast->packedTable());
        x.insert(x.end(), h.begin(), h.end());
        return x;
    };
    const int threads = parlune::tensor::kernels::threadCount();
    const std::vector<float> alone = encoded(1), shared = encoded(4);
    parlune::tensor::kernels::setThreadCount(threads);
    EXPECT_EQ(alone, shared);
}
