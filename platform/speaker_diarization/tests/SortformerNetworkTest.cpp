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

// A folder whose front end normalises each band loads, and its whole pass normalises over the whole
// signal's frames.
TEST(SortformerNetwork, PerFeatureNormalisationOverTheWholeSignal)
{
    SortformerConfig config = testmodel::tinyConfig();
    config.preprocessor.normalize = "per_feature";
    const auto folder = scratchFolder("per-feature");
    testmodel::WriteOptions options;
    options.seed = 7;
    const parlune::tensor::ArrayMap weights = testmodel::checkpointWeights(config, options);
    testmodel::writeModel(folder, config, weights);
    const auto model = loadSortformerModel(folder, SortformerProducts::float32);
    const reference::Network ref(config, weights);
    const std::vector<float> audio = testAudio(45000, 3);
    const Matrix expected = ref.wholePass(audio);
    EXPECT_LT(maxDifference(expected, model->wholePass(audio).toFloats()), 2e-4);
    // Not the plain features' activities.
    const Matrix plain = tinyModel().reference->wholePass(audio);
    double apart = 0;
    for (std::size_t i = 0; i < plain.v.size(); ++i)
        apart = std::max(apart, std::abs(plain.v[i] - expected.v[i]));
    EXPECT_GT(apart, 1e-2);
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

namespace {

// The whole recording run as the training code's streaming forward runs it: the features of the whole
// signal, cut to their valid length, taken in steps of `chunkLength` frames, each with up to one frame
// of context on either side; each step's pre-encoded rows go through the network behind the speaker
// cache and the FIFO; the chunk's rows (without the context) and their activities join the FIFO, whose
// oldest frames move to the cache when it overflows, the cache being compressed when it does.
std::vector<float> forwardStreaming(const SortformerModel& model, const std::vector<float>& audio,
                                    const SpeakerCacheSettings& s)
{
    const auto& c = model.config;
    const std::int64_t factor = c.encoder.subsamplingFactor, bands = c.preprocessor.features;
    const std::int64_t width = c.encoder.dModel, speakers = c.cache.speakers;
    std::vector<float> prepared = audio;
    for (std::size_t t = prepared.size() - 1; t > 0; --t)
        prepared[t] -= c.preprocessor.preemph * prepared[t - 1];
    const std::int64_t featLen = static_cast<std::int64_t>(audio.size()) / c.preprocessor.hopLength();
    const std::vector<float> features = model.featureFrames(prepared, 0, 0, featLen);

    SpeakerCacheState memory; // cache and FIFO rows, their predictions, the silence profile
    memory.cache = Rows(width);
    memory.fifo = Rows(width);
    bool cachePredicted = false;
    std::vector<float> total;
    for (std::int64_t stt = 0, endFeat = 0; endFeat < featLen;) {
        const std::int64_t leftOffset = std::min(s.leftContext * factor, stt);
        endFeat = std::min(stt + s.chunkLength * factor, featLen);
        const std::int64_t rightOffset = std::min(s.rightContext * factor, featLen - endFeat);
        const std::int64_t first = stt - leftOffset, last = endFeat + rightOffset;
        std::vector<float> slice(features.begin() + first * bands, features.begin() + last * bands);
        // A stream cannot know the whole recording's statistics: each step normalises by its own frames'.
        if (normalizesPerFeature(c.preprocessor))
            for (std::int64_t b = 0; b < bands; ++b) {
                const std::int64_t n = last - first;
                double mean = 0, squares = 0;
                for (std::int64_t t = 0; t < n; ++t)
                    mean += slice[t * bands + b] / static_cast<double>(n);
                for (std::int64_t t = 0; t < n; ++t)
                    squares += (slice[t * bands + b] - mean) * (slice[t * bands + b] - mean);
                const double deviation = std::sqrt(squares / static_cast<double>(std::max<std::int64_t>(n - 1, 1)));
                for (std::int64_t t = 0; t < n; ++t)
                    slice[t * bands + b] = static_cast<float>((slice[t * bands + b] - mean) / (deviation + 1e-5));
            }
        const std::vector<float> embs = model.preEncode(Array::fromFloats(slice, {1, last - first, bands})).toFloats();
        stt = endFeat;
        const std::int64_t lc = static_cast<std::int64_t>(std::round(double(leftOffset) / double(factor)));
        const std::int64_t rc = static_cast<std::int64_t>(std::ceil(double(rightOffset) / double(factor)));

        const std::int64_t S = memory.cache.count(), F = memory.fifo.count();
        const std::int64_t n = static_cast<std::int64_t>(embs.size()) / width, chunkLen = n - lc - rc;
        std::vector<float> x = memory.cache.values;
        x.insert(x.end(), memory.fifo.values.begin(), memory.fifo.values.end());
        x.insert(x.end(), embs.begin(), embs.end());
        const Rows preds(speakers, model.activities(Array::fromFloats(x, {1, S + F + n, width})).toFloats());

        Rows fifoPreds(speakers), chunkPreds(speakers);
        fifoPreds.append(preds, S, S + F);
        chunkPreds.append(preds, S + F + lc, S + F + lc + chunkLen);
        memory.fifo.values.insert(memory.fifo.values.end(), embs.begin() + lc * width,
                                  embs.begin() + (lc + chunkLen) * width);
        fifoPreds.append(chunkPreds, 0, chunkLen);
        if (F + chunkLen > s.fifoLength) {
            const std::int64_t pop = std::min(std::max(s.updatePeriod, chunkLen - s.fifoLength + F), F + chunkLen);
            Rows popped(width), poppedPreds(speakers);
            popped.append(memory.fifo, 0, pop);
            poppedPreds.append(fifoPreds, 0, pop);
            updateSilenceProfile(memory, popped, poppedPreds, s);
            memory.fifo.dropFront(pop);
            memory.cache.append(popped, 0, pop);
            if (cachePredicted)
                memory.cachePreds.append(poppedPreds, 0, pop);
            if (memory.cache.count() > s.cacheLength) {
                if (!cachePredicted) {
                    memory.cachePreds = Rows(speakers);
                    memory.cachePreds.append(preds, 0, S);
                    memory.cachePreds.append(poppedPreds, 0, pop);
                    cachePredicted = true;
                }
                CompressedCache compressed =
                    compressSpeakerCache(memory.cache, memory.cachePreds, memory.meanSilence, s);
                memory.cache = compressed.embeddings;
                memory.cachePreds = compressed.preds;
            }
        }
        total.insert(total.end(), chunkPreds.values.begin(), chunkPreds.values.end());
    }
    return total;
}

double maxDifference(const std::vector<float>& a, const std::vector<float>& b)
{
    EXPECT_EQ(a.size(), b.size());
    double worst = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        worst = std::max(worst, static_cast<double>(std::abs(a[i] - b[i])));
    return worst;
}

} // namespace

namespace {

// The tiny model with its front end normalising each band.
std::shared_ptr<const SortformerModel> perFeatureModel()
{
    static const std::shared_ptr<const SortformerModel> model = [] {
        SortformerConfig config = testmodel::tinyConfig();
        config.preprocessor.normalize = "per_feature";
        const auto folder = scratchFolder("per-feature-stream");
        testmodel::WriteOptions options;
        options.seed = 7;
        testmodel::writeModel(folder, config, options);
        return loadSortformerModel(folder, SortformerProducts::float32);
    }();
    return model;
}

} // namespace

// However the audio arrives, the stream gives the activities the whole recording's streaming forward
// computes: with the FIFO holding all, with the published cache and FIFO, with small ones that
// overflow into a cache compressed again and again, and with bands normalised step by step.
TEST(SortformerStreaming, PiecesOfAnySizeEqualTheWholeRecordingRunInSteps)
{
    struct Case {
        const char* name;
        std::int64_t chunk, cache, fifo, period, samples;
        bool perFeature = false;
    };
    const Case cases[] = {{"the FIFO holding every frame", 32, 188, 1000, 188, 3 * 40960 + 5000},
                          {"published sizes", 32, 188, 188, 188, 7 * 40960 + 1111},
                          {"small, overflowing", 6, 16, 10, 5, 90000 + 77},
                          {"no FIFO", 5, 12, 0, 5, 60000 + 3},
                          {"per-band normalisation", 6, 16, 10, 5, 50000 + 9, true}};
    std::mt19937 rng(11);
    std::uniform_int_distribution<std::size_t> size(1, 6000);
    for (const Case& c : cases) {
        const auto model = c.perFeature ? perFeatureModel() : tinyModel().model;
        SortformerSpeakerModel speakers(model);
        SpeakerCacheSettings settings = model->config.cache;
        settings.chunkLength = c.chunk;
        settings.cacheLength = c.cache;
        settings.fifoLength = c.fifo;
        settings.updatePeriod = c.period;
        const std::vector<float> audio = testAudio(static_cast<std::size_t>(c.samples), 7);
        const std::vector<float> expected = forwardStreaming(*model, audio, settings);
        ASSERT_EQ(static_cast<std::int64_t>(expected.size()), model->framesFor(c.samples) * 4);

        std::vector<std::vector<std::size_t>> plans = {{audio.size()}, {1280}, {1600}, {333}, {40960}};
        plans.emplace_back();
        for (std::size_t n = 0; n < audio.size(); n += plans.back().emplace_back(size(rng))) {}
        for (const auto& plan : plans) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(plan.front()) +
                         (plan.size() > 1 ? " and others" : ""));
            SortformerStreamState state;
            std::vector<float> streamed;
            for (std::size_t at = 0, k = 0; at < audio.size(); ++k) {
                const std::size_t n = std::min(plan[k % plan.size()], audio.size() - at);
                const ChunkResult step =
                    speakers.step(std::vector<float>(audio.begin() + at, audio.begin() + at + n), state, settings);
                at += n;
                EXPECT_EQ(step.state->frames - state.frames, step.activities.count());
                EXPECT_EQ(step.state->frames % c.chunk, 0); // only whole steps run before the end
                streamed.insert(streamed.end(), step.activities.values.begin(), step.activities.values.end());
                state = *step.state;
                EXPECT_LE(state.memory.fifo.count(), c.fifo);
                EXPECT_LE(state.memory.cache.count(), c.cache);
            }
            const ChunkResult last = speakers.finish(state, settings);
            streamed.insert(streamed.end(), last.activities.values.begin(), last.activities.values.end());
            EXPECT_LT(maxDifference(expected, streamed), 1e-4);
            EXPECT_EQ(last.state->frames, model->framesFor(c.samples));
            EXPECT_TRUE(last.state->ended);
        }
    }
}

// A step runs once the audio of its right context frame is heard, with half a window more.
TEST(SortformerStreaming, AStepWaitsForItsRightContext)
{
    const TinyModel& tiny = tinyModel();
    SortformerSpeakerModel speakers(tiny.model);
    const SpeakerCacheSettings settings = tiny.model->config.cache; // steps of 32 frames
    const std::int64_t ready = (32 * 8 + 8 - 1) * 160 + 256;        // the last context frame's window
    const std::vector<float> audio = testAudio(static_cast<std::size_t>(ready));
    const ChunkResult waiting =
        speakers.step(std::vector<float>(audio.begin(), audio.end() - 1), SortformerStreamState{}, settings);
    EXPECT_EQ(waiting.state->frames, 0);
    EXPECT_EQ(waiting.activities.count(), 0);
    const ChunkResult ran = speakers.step(std::vector<float>(audio.end() - 1, audio.end()), *waiting.state, settings);
    EXPECT_EQ(ran.state->frames, 32);
    EXPECT_EQ(ran.activities.count(), 32);

    // The end runs the rest: the frames the audio makes, the last step without right context.
    const ChunkResult end = speakers.finish(*ran.state, settings);
    EXPECT_EQ(end.state->frames, tiny.model->framesFor(ready));
    EXPECT_THROW(speakers.step(std::vector<float>(1280), *end.state, settings), std::invalid_argument);
    EXPECT_EQ(speakers.finish(*end.state, settings).activities.count(), 0);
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
        ASSERT_EQ(step.activities.count(), k == 0 ? 0 : 32); // each step waits for the next piece's start
        for (const float p : step.activities.values)
            ASSERT_TRUE(p >= 0.0f && p <= 1.0f);
        state = *step.state;
        EXPECT_LE(state.memory.fifo.count(), 40);
        EXPECT_LE(state.memory.cache.count(), 40);
    }
    EXPECT_EQ(state.frames, 7 * 32);
    EXPECT_EQ(state.memory.cache.count(), 40); // compressed to its capacity once it overflowed
    EXPECT_TRUE(state.memory.cacheHasPreds);
    EXPECT_EQ(speakers.finish(state, small).state->frames, 8 * 32);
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
