#include "streaming_recognizer/LogMelFrontEnd.h"
#include "streaming_recognizer/NemotronASRModel.h"
#include "streaming_recognizer/StreamSession.h"
#include "streaming_recognizer/WholeFileTranscription.h"
#include "streaming_recognizer/tests/RecognizerTesting.h"
#include "tools/make-test-model/TestModelWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <thread>

using namespace parlune::asr;
using parlune::tensor::Array;
namespace t = parlune::tensor;
namespace fs = std::filesystem;

namespace {

using tests::ids;

// Tiny models written through the real folder layout and loader: the default chunking of 4 frames
// (context [16, 3]) and of 14 frames (context [56, 13]), each with and without input scaling, and
// one with 8-bit linear layers (the streaming step reads packed weights through its own path).
struct ModelVariant {
    const char* name;
    std::vector<int64_t> context;
    bool xscaling;
    bool quantized = false;
    std::optional<std::vector<int64_t>> listed = std::nullopt; // a second context the model lists
};
const std::vector<ModelVariant> kVariants = {
    {"chunk4", {16, 3}, false},           {"chunk4-scaled", {16, 3}, true},
    {"chunk14", {56, 13}, false},         {"chunk14-scaled", {56, 13}, true},
    {"chunk4-8bit", {16, 3}, true, true}, {"chunk14-listed", {56, 13}, false, false, {{24, 3}}}};

class StreamModels : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_root = tests::makeSuiteFolder("parlune-stream");
        for (const auto& v : kVariants) {
            NemotronASRConfig c = testmodel::tinyConfig();
            c.defaultAttContextSize = v.context;
            c.encoder.attContextSize = {v.context};
            if (v.listed)
                c.encoder.attContextSize.push_back(*v.listed);
            c.encoder.xscaling = v.xscaling;
            testmodel::WriteOptions options;
            options.seed = 7;
            if (v.quantized)
                options.quantization = QuantizationSettings{32, 8, std::nullopt};
            testmodel::writeModel(s_root / v.name, c, options);
        }
    }
    static void TearDownTestSuite() { tests::removeSuiteFolder(s_root); }
    static std::shared_ptr<NemotronASRModel> model(const std::string& name)
    {
        return NemotronASRModel::loadModel(s_root / name, t::DType::float32);
    }
    static fs::path s_root;
};
fs::path StreamModels::s_root;

std::vector<float> noise(int64_t samples, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 0.2f);
    std::vector<float> audio(static_cast<size_t>(samples));
    for (size_t i = 0; i < audio.size(); ++i)
        audio[i] = d(rng) + 0.3f * std::sin(static_cast<float>(i) * 0.05f * (1.0f + float(i % 7000) / 3000.0f));
    return audio;
}

// Samples that give exactly `frames` feature frames (1 + ⌊samples / 160⌋).
int64_t samplesForFrames(int64_t frames)
{
    return (frames - 1) * 160 + 80;
}

Array featuresOf(const NemotronASRModel& m, const std::vector<float>& audio)
{
    LogMelFeatures f = computeLogMelFeatures(audio, m.preprocessConfig);
    return Array::fromFloats(f.values, {1, f.frames, f.features});
}

} // namespace

// The streaming road hands the decoder exactly the frames the whole pass computes with the
// chunked-limited mask, for every way the final flush can end: a last chunk of a few frames, one of
// a whole chunk plus the right-padded frame (remaining feature frames from 8·chunk − 6 to 8·chunk),
// and audio shorter than one chunk.
TEST_F(StreamModels, StreamingFramesEqualTheWholePass)
{
    for (const auto& v : kVariants) {
        auto m = model(v.name);
        ASSERT_EQ(dynamic_cast<const t::QuantizedLinear*>(m->encoder->layers[0]->self_attn->linear_q.get()) != nullptr,
                  v.quantized);
        const int64_t chunk = v.context[1] + 1;
        const int64_t chunkFeatures = 8 * chunk;
        std::vector<int64_t> featureCounts = {1, 5, 17, chunkFeatures - 7, chunkFeatures + 3, 3 * chunkFeatures};
        for (int64_t r = chunkFeatures - 6; r <= chunkFeatures; ++r) {
            featureCounts.push_back(r);
            featureCounts.push_back(2 * chunkFeatures + r);
        }
        for (const int64_t count : featureCounts) {
            const std::vector<float> audio = noise(samplesForFrames(count), static_cast<unsigned>(count));
            const Array features = featuresOf(*m, audio);
            ASSERT_EQ(features.dim(1), count);

            auto [whole, lengths] = m->encoder->forward(features, std::nullopt, v.context);
            const Array expected = m->applyLanguagePrompt(whole, std::nullopt);

            // Encode as a session would: whole chunks while audio arrives, then the final flush.
            NemotronASRStreamEncoderState state(m->encoder->layers.size());
            std::vector<Array> pieces;
            auto collect = [&](const Array& frames) { pieces.push_back(frames); };
            for (int64_t available = chunkFeatures / 2; available < count; available += chunkFeatures / 2)
                encodeStreamChunksWithConsumer(*m, state, features, std::nullopt, available, std::nullopt, false,
                                               collect);
            encodeStreamChunksWithConsumer(*m, state, features, std::nullopt, count, std::nullopt, true, collect);

            ASSERT_FALSE(pieces.empty());
            const Array streamed = t::concatenate(pieces, 1);
            SCOPED_TRACE(std::string(v.name) + " with " + std::to_string(count) + " feature frames");
            ASSERT_EQ(streamed.shape(), expected.shape());
            EXPECT_EQ(state.emitted, lengths.toInts().front());
            EXPECT_LT(t::maxAbsDifference(streamed, expected), 2e-4f);
        }
    }
}

// Audio that ends on a chunk boundary: every chunk was encoded before the final call, which still
// owes the frame the whole pass computes from its right padding.
TEST_F(StreamModels, FinalCallAfterWholeChunksFlushesThePaddedFrame)
{
    auto m = model("chunk4-scaled");
    const int64_t count = 3 * 32;
    const Array features = featuresOf(*m, noise(samplesForFrames(count), 3));
    auto [whole, lengths] = m->encoder->forward(features, std::nullopt, std::vector<int64_t>{16, 3});
    const Array expected = m->applyLanguagePrompt(whole, std::nullopt);
    NemotronASRStreamEncoderState state(m->encoder->layers.size());
    std::vector<Array> pieces;
    auto collect = [&](const Array& frames) { pieces.push_back(frames); };
    encodeStreamChunksWithConsumer(*m, state, features, std::nullopt, count, std::nullopt, false, collect);
    ASSERT_EQ(state.emitted, count / 8);
    encodeStreamChunksWithConsumer(*m, state, features, std::nullopt, count, std::nullopt, true, collect);
    encodeStreamChunksWithConsumer(*m, state, features, std::nullopt, count, std::nullopt, true, collect);
    const Array streamed = t::concatenate(pieces, 1);
    ASSERT_EQ(streamed.shape(), expected.shape());
    EXPECT_EQ(state.emitted, lengths.toInts().front());
    EXPECT_LT(t::maxAbsDifference(streamed, expected), 2e-4f);
}

// The stream's float copies of a model's weights are remade when the weights change.
TEST_F(StreamModels, StreamsFollowChangedWeights)
{
    auto m = model("chunk4");
    const int64_t count = 2 * 32 + 3;
    const Array features = featuresOf(*m, noise(samplesForFrames(count), 9));
    auto streamed = [&] {
        NemotronASRStreamEncoderState state(m->encoder->layers.size());
        std::vector<Array> pieces;
        encodeStreamChunksWithConsumer(*m, state, features, std::nullopt, count, std::nullopt, true,
                                       [&](const Array& frames) { pieces.push_back(frames); });
        return t::concatenate(pieces, 1);
    };
    const Array before = streamed();
    auto& block = *m->encoder->layers.back();
    block.norm_out->bias = Array::full(block.norm_out->bias.shape(), 0.25);
    auto& front = *m->encoder->pre_encode;
    front.conv0->bias = Array::full(front.conv0->bias.shape(), 0.1);
    auto [whole, lengths] = m->encoder->forward(features, std::nullopt, std::vector<int64_t>{16, 3});
    const Array after = streamed();
    EXPECT_GT(t::maxAbsDifference(after, before), 1e-2f);
    EXPECT_LT(t::maxAbsDifference(after, m->applyLanguagePrompt(whole, std::nullopt)), 2e-4f);
}

// Steps of several attention chunks see exactly what the whole pass lets them see.
TEST_F(StreamModels, LongerChunksThanOneAttentionChunkEqualTheWholePass)
{
    for (const char* name : {"chunk4", "chunk4-scaled"}) {
        auto m = model(name);
        for (const int64_t chunkFrames : {8, 12}) {
            for (const int64_t count : {8 * chunkFrames - 6, 3 * 8 * chunkFrames + 5, 4 * 8 * chunkFrames}) {
                const Array features = featuresOf(*m, noise(samplesForFrames(count), static_cast<unsigned>(count)));
                auto [whole, lengths] = m->encoder->forward(features, std::nullopt, std::vector<int64_t>{16, 3});
                const Array expected = m->applyLanguagePrompt(whole, std::nullopt);
                NemotronASRStreamEncoderState state(m->encoder->layers.size());
                std::vector<Array> pieces;
                auto collect = [&](const Array& frames) { pieces.push_back(frames); };
                for (int64_t available = 8 * chunkFrames; available < count; available += 8 * chunkFrames)
                    encodeStreamChunksWithConsumer(*m, state, features, std::nullopt, available, chunkFrames, false,
                                                   collect);
                encodeStreamChunksWithConsumer(*m, state, features, std::nullopt, count, chunkFrames, true, collect);
                const Array streamed = t::concatenate(pieces, 1);
                SCOPED_TRACE(std::string(name) + ", chunks of " + std::to_string(chunkFrames) + ", " +
                             std::to_string(count) + " feature frames");
                ASSERT_EQ(streamed.shape(), expected.shape());
                EXPECT_LT(t::maxAbsDifference(streamed, expected), 2e-4f);
            }
        }
    }
}

// Steps of any length run with the context [left, step − 1]: frames and tokens of the stream equal
// those of the whole pass with that context, whether or not the step is a whole number of the model's
// attention chunks. A model that lists a context of that right size runs with its left.
TEST_F(StreamModels, StepsOfAnyLengthEqualTheWholePassWithTheirContext)
{
    struct Case {
        const char* model;
        int64_t chunk;
        std::vector<int64_t> context; // of the whole pass
    };
    const std::vector<Case> cases = {{"chunk14", 4, {56, 3}},         {"chunk14-scaled", 4, {56, 3}},
                                     {"chunk14", 14, {56, 13}},       {"chunk4", 14, {16, 13}},
                                     {"chunk4-scaled", 14, {16, 13}}, {"chunk14-listed", 4, {24, 3}}};
    size_t tokensSeen = 0;
    for (const Case& c : cases) {
        auto m = model(c.model);
        const int64_t chunkFeatures = 8 * c.chunk;
        // Beyond the left context, ending inside a step, on a step boundary, and within the first step.
        const int64_t pastContext = chunkFeatures * ((90 + c.chunk - 1) / c.chunk);
        for (const int64_t count : {pastContext + 13, pastContext, chunkFeatures - 3}) {
            SCOPED_TRACE(std::string(c.model) + ", steps of " + std::to_string(c.chunk) + ", " + std::to_string(count) +
                         " feature frames");
            const std::vector<float> audio = noise(samplesForFrames(count), static_cast<unsigned>(count + c.chunk));
            const Array features = featuresOf(*m, audio);
            auto [whole, lengths] = m->encoder->forward(features, std::nullopt, c.context);
            const Array expected = m->applyLanguagePrompt(whole, std::nullopt);

            NemotronASRStreamEncoderState state(m->encoder->layers.size());
            std::vector<Array> pieces;
            auto collect = [&](const Array& frames) { pieces.push_back(frames); };
            for (int64_t available = chunkFeatures; available < count; available += chunkFeatures)
                encodeStreamChunksWithConsumer(*m, state, features, std::nullopt, available, c.chunk, false, collect);
            encodeStreamChunksWithConsumer(*m, state, features, std::nullopt, count, c.chunk, true, collect);
            const Array streamed = t::concatenate(pieces, 1);
            ASSERT_EQ(streamed.shape(), expected.shape());
            EXPECT_LT(t::maxAbsDifference(streamed, expected), 2e-4f);

            // A session with the chunk length in milliseconds, fed in uneven pieces.
            NemotronASRStreamSession session(m, std::nullopt, c.chunk * 80);
            for (size_t at = 0; at < audio.size();) {
                const size_t n = std::min<size_t>(audio.size() - at, 700 + at % 1900);
                session.appendSamples(std::span<const float>(audio.data() + at, n));
                at += n;
            }
            session.finish();
            const NemoAlignedResult reference = decodeWholeFeatures(*m, features, std::nullopt, c.context);
            EXPECT_EQ(session.allTokenIds(), ids(reference));
            EXPECT_EQ(session.emittedText(), reference.text());
            tokensSeen += session.allTokenIds().size();
        }
    }
    EXPECT_GT(tokensSeen, 30u);
}

// Steps that end inside an attention chunk, over audio that is not a whole number of frames: however
// the audio is appended (all at once, or in pieces of any size) the partial last step sees what the
// whole pass with the context [left, step − 1] lets it see. The frames are encoded at the points the
// session encodes them (its stable frames after each append, then all at the finish).
TEST_F(StreamModels, ThePartialLastStepFollowsTheRuleForAnyAppendSizes)
{
    auto m = model("chunk4");
    const std::vector<int64_t> context = {16, 13};
    const int64_t chunk = 14;
    const auto& pre = m->preprocessConfig;
    // Within the first step, a step and a bit, past the cached context, and several steps on.
    for (const int64_t samples : {9001, 20011, 36077, 61237}) {
        const std::vector<float> audio = noise(samples, static_cast<unsigned>(samples));
        const Array features = featuresOf(*m, audio);
        auto [whole, lengths] = m->encoder->forward(features, std::nullopt, context);
        const Array expected = m->applyLanguagePrompt(whole, std::nullopt);
        const NemoAlignedResult reference = decodeWholeFeatures(*m, features, std::nullopt, context);
        for (const size_t piece : {audio.size(), size_t{1600}, size_t{333}, size_t{4099}, size_t{17920}}) {
            SCOPED_TRACE(std::to_string(samples) + " samples appended in pieces of " + std::to_string(piece));
            NemotronASRStreamSession session(m, std::nullopt, chunk * 80);
            NemotronASRStreamEncoderState state(m->encoder->layers.size());
            std::vector<Array> pieces;
            auto collect = [&](const Array& frames) { pieces.push_back(frames); };
            for (size_t at = 0; at < audio.size(); at += piece) {
                const size_t n = std::min(piece, audio.size() - at);
                session.appendSamples(std::span<const float>(audio.data() + at, n));
                const int64_t buffered = std::max<int64_t>(static_cast<int64_t>(at + n), pre.padTo);
                const int64_t available = session.stableFrameCount(stftFrameCount(buffered, pre.nFft, hopLength(*m)));
                encodeStreamChunksWithConsumer(*m, state, features, std::nullopt, available, chunk, false, collect);
            }
            session.finish();
            encodeStreamChunksWithConsumer(*m, state, features, std::nullopt, features.dim(1), chunk, true, collect);
            const Array streamed = t::concatenate(pieces, 1);
            ASSERT_EQ(streamed.shape(), expected.shape());
            EXPECT_LT(t::maxAbsDifference(streamed, expected), 2e-4f);
            EXPECT_EQ(session.encoderState().emitted, state.emitted);
            EXPECT_EQ(session.allTokenIds(), ids(reference));
            EXPECT_EQ(session.emittedText(), reference.text());
        }
    }
}

// How the samples of a phrase are cut into appends changes nothing: one append of the whole phrase
// (what the local runtime sends when it is behind), 1600-sample appends and odd sizes give the same
// tokens and times and leave the same caches after the final flush (every block's kept keys, values
// and convolution inputs, which the last step's frames made). Models of the default contexts, of the
// contexts [16, 3], [16, 1], [16, 0], and of [56, 13] alone, in float and with 8-bit layers, at chunk
// lengths that are and are not whole attention chunks.
TEST(StreamCuts, AppendSizesChangeNeitherFramesNorTokens)
{
    const fs::path root = tests::makeSuiteFolder("parlune-stream-cuts");
    struct Model {
        const char* name;
        std::optional<std::vector<std::vector<int64_t>>> contexts; // absent: the generator's own
        bool quantized;
    };
    const std::vector<Model> models = {{"defaults", std::nullopt, false},
                                       {"defaults-8bit", std::nullopt, true},
                                       {"three", {{{16, 3}, {16, 1}, {16, 0}}}, false},
                                       {"three-8bit", {{{16, 3}, {16, 1}, {16, 0}}}, true},
                                       {"wide", {{{56, 13}}}, false},
                                       {"wide-8bit", {{{56, 13}}}, true}};
    // A phrase of 4.4 s, and one that ends within its second step at 1120 ms.
    const std::vector<float> phrases[] = {noise(70900, 68), noise(20011, 69)};
    size_t tokensSeen = 0;
    for (const Model& variant : models) {
        NemotronASRConfig c = testmodel::tinyConfig();
        if (variant.contexts) {
            c.encoder.attContextSize = *variant.contexts;
            c.defaultAttContextSize = variant.contexts->front();
        }
        testmodel::WriteOptions options;
        options.seed = 1;
        if (variant.quantized)
            options.quantization = QuantizationSettings{32, 8, std::nullopt};
        testmodel::writeModel(root / variant.name, c, options);
        const auto m = NemotronASRModel::loadModel(root / variant.name, t::DType::float32);
        for (const int64_t chunkMs : {80, 320, 560, 1120}) {
            for (const std::vector<float>& audio : phrases) {
                auto run = [&](size_t piece) {
                    auto session = std::make_unique<NemotronASRStreamSession>(m, std::nullopt, chunkMs);
                    for (size_t at = 0; at < audio.size(); at += piece)
                        session->appendSamples(
                            std::span<const float>(audio.data() + at, std::min(piece, audio.size() - at)));
                    session->finish();
                    return session;
                };
                const auto whole = run(audio.size());
                const NemotronASRStreamEncoderState& expected = whole->encoderState();
                tokensSeen += whole->allTokenIds().size();
                // 1201 samples are not a whole number of feature hops or of encoder frames.
                for (const size_t piece : {size_t{1600}, size_t{333}, size_t{4099}, size_t{1201}}) {
                    SCOPED_TRACE(std::string(variant.name) + ", " + std::to_string(chunkMs) + " ms chunks, " +
                                 std::to_string(audio.size()) + " samples in appends of " + std::to_string(piece));
                    const auto cut = run(piece);
                    const NemotronASRStreamEncoderState& got = cut->encoderState();
                    ASSERT_EQ(got.emitted, expected.emitted);
                    ASSERT_EQ(got.blocks.size(), expected.blocks.size());
                    for (size_t b = 0; b < got.blocks.size(); ++b) {
                        const detail::ConformerStreamCache &x = got.blocks[b], &y = expected.blocks[b];
                        ASSERT_EQ(x.frames, y.frames) << "block " << b;
                        const int64_t d = m->encoderConfig.dModel;
                        float worst = 0;
                        for (int64_t i = 0; i < x.frames * d; ++i) {
                            const size_t xi = size_t(x.first * d + i), yi = size_t(y.first * d + i);
                            worst = std::max(
                                {worst, std::fabs(x.keys[xi] - y.keys[yi]), std::fabs(x.values[xi] - y.values[yi])});
                        }
                        ASSERT_EQ(x.conv.size(), y.conv.size());
                        for (size_t i = 0; i < x.conv.size(); ++i)
                            worst = std::max(worst, std::fabs(x.conv[i] - y.conv[i]));
                        EXPECT_LE(worst, 1e-5f) << "block " << b;
                    }
                    EXPECT_EQ(cut->allTokenIds(), whole->allTokenIds());
                    ASSERT_EQ(cut->rnntState().results.size(), whole->rnntState().results.size());
                    for (size_t i = 0; i < cut->rnntState().results.size(); ++i)
                        EXPECT_EQ(cut->rnntState().results[i].start, whole->rnntState().results[i].start) << i;
                    EXPECT_EQ(cut->emittedText(), whole->emittedText());
                }
            }
        }
    }
    tests::removeSuiteFolder(root);
    EXPECT_GT(tokensSeen, 100u);
}

// A model kept in bfloat16 (8-bit linear layers too) computes in float32 over its weights on both
// roads: its streamed frames equal the float32 pass over the same weights, and a session's tokens
// equal its whole decode.
TEST_F(StreamModels, Bfloat16ModelComputesInFloat32OnBothRoads)
{
    NemotronASRConfig c = testmodel::tinyConfig();
    c.defaultAttContextSize = {16, 3};
    c.encoder.attContextSize = {{16, 3}};
    size_t tokensSeen = 0;
    for (const bool quantized : {false, true}) {
        testmodel::WriteOptions options;
        options.seed = 11;
        options.floatType = t::DType::bfloat16;
        if (quantized)
            options.quantization = QuantizationSettings{32, 8, std::nullopt};
        const fs::path folder = s_root / (quantized ? "bf16-8bit" : "bf16");
        testmodel::writeModel(folder, c, options);
        auto narrow = NemotronASRModel::loadModel(folder, t::DType::bfloat16);
        auto wide = NemotronASRModel::loadModel(folder, t::DType::float32);
        ASSERT_EQ(narrow->encoder->layers[0]->norm_out->weight.dtype(), t::DType::bfloat16);
        SCOPED_TRACE(quantized ? "8-bit" : "16-bit");

        const int64_t count = 3 * 32 + 5;
        const std::vector<float> audio = noise(samplesForFrames(count), 5);
        const Array features = featuresOf(*wide, audio);
        auto [whole, lengths] = wide->encoder->forward(features, std::nullopt, std::vector<int64_t>{16, 3});
        const Array expected = wide->applyLanguagePrompt(whole, std::nullopt);

        NemotronASRStreamEncoderState state(narrow->encoder->layers.size());
        std::vector<Array> pieces;
        auto collect = [&](const Array& frames) { pieces.push_back(frames); };
        encodeStreamChunksWithConsumer(*narrow, state, features, std::nullopt, 64, std::nullopt, false, collect);
        encodeStreamChunksWithConsumer(*narrow, state, features, std::nullopt, count, std::nullopt, true, collect);
        const Array streamed = t::concatenate(pieces, 1);
        ASSERT_EQ(streamed.dtype(), t::DType::float32);
        ASSERT_EQ(streamed.shape(), expected.shape());
        EXPECT_LT(t::maxAbsDifference(streamed, expected), 2e-4f);

        const NemoAlignedResult reference = decodeWholeFeatures(*narrow, features, std::nullopt);
        EXPECT_EQ(ids(reference), ids(decodeWholeFeatures(*wide, features, std::nullopt)));
        NemotronASRStreamSession session(narrow);
        for (size_t at = 0; at < audio.size(); at += 1500)
            session.appendSamples(std::span<const float>(audio.data() + at, std::min<size_t>(1500, audio.size() - at)));
        session.finish();
        EXPECT_EQ(session.allTokenIds(), ids(reference));
        EXPECT_EQ(session.emittedText(), reference.text());
        tokensSeen += ids(reference).size();
    }
    EXPECT_GT(tokensSeen, 5u);
}

// Fed in uneven pieces, a session decodes the same tokens as one decode of the whole features.
TEST_F(StreamModels, StreamedTokensEqualTheWholeDecode)
{
    size_t tokensSeen = 0;
    for (const auto& v : kVariants) {
        auto m = model(v.name);
        const int64_t chunkFeatures = 8 * (v.context[1] + 1);
        for (const int64_t count : {2 * chunkFeatures + chunkFeatures - 3, 3 * chunkFeatures + 9}) {
            const std::vector<float> audio = noise(samplesForFrames(count), static_cast<unsigned>(count + 1));
            const NemoAlignedResult whole = decodeWholeFeatures(*m, featuresOf(*m, audio), std::nullopt);

            NemotronASRStreamSession session(m);
            std::vector<int64_t> streamed;
            std::string text;
            for (size_t at = 0; at < audio.size();) {
                const size_t n = std::min<size_t>(audio.size() - at, 1000 + at % 2500);
                auto delta = session.appendSamples(std::span<const float>(audio.data() + at, n));
                streamed.insert(streamed.end(), delta.tokenIds.begin(), delta.tokenIds.end());
                at += n;
            }
            auto last = session.finish();
            streamed.insert(streamed.end(), last.tokenIds.begin(), last.tokenIds.end());

            SCOPED_TRACE(std::string(v.name) + " with " + std::to_string(count) + " feature frames");
            EXPECT_EQ(streamed, ids(whole));
            EXPECT_EQ(session.allTokenIds(), ids(whole));
            EXPECT_EQ(session.emittedText(), whole.text());
            EXPECT_TRUE(session.done());
            // The features the session computed a few frames at a time are those of the whole buffer.
            const Array features = featuresOf(*m, audio);
            ASSERT_TRUE(session.encoderState().melCache);
            EXPECT_EQ(session.encoderState().melCache->toFloats(), t::slice(features, 1, count - 16, count).toFloats());
            tokensSeen += streamed.size();
        }
    }
    EXPECT_GT(tokensSeen, 20u); // the comparison must have had tokens to compare
}

TEST_F(StreamModels, StableFramesAndChunkGating)
{
    auto m = model("chunk4");
    NemotronASRStreamSession session(m, std::nullopt, 320);
    ASSERT_EQ(session.chunkFrames(), 4);
    EXPECT_DOUBLE_EQ(session.frameSeconds(), 0.08);

    const std::vector<float> audio = noise(6000, 3);
    auto delta = session.appendSamples(std::span<const float>(audio.data(), 255));
    EXPECT_TRUE(delta.text.empty());
    EXPECT_TRUE(delta.tokenIds.empty());
    EXPECT_EQ(session.encoderState().consumed, 0);

    // 32 stable feature frames need (32 - 1) · 160 + 256 = 5216 samples.
    session.appendSamples(std::span<const float>(audio.data() + 255, 5215 - 255));
    EXPECT_EQ(session.encoderState().consumed, 0);
    session.appendSamples(std::span<const float>(audio.data() + 5215, 1));
    EXPECT_EQ(session.encoderState().consumed, 32);
    EXPECT_EQ(session.encoderState().emitted, 4);
    EXPECT_EQ(session.stableFrameCount(100), 32);
}

TEST_F(StreamModels, FinishAndDoneLifecycle)
{
    auto m = model("chunk4");
    NemotronASRStreamSession empty(m);
    auto d = empty.finish();
    EXPECT_TRUE(empty.done());
    EXPECT_TRUE(d.text.empty());
    EXPECT_TRUE(d.tokenIds.empty());

    NemotronASRStreamSession session(m);
    const std::vector<float> audio = noise(samplesForFrames(45), 11);
    session.appendSamples(audio);
    EXPECT_EQ(session.encoderState().emitted, 4); // one whole chunk of the 45 feature frames
    session.finish();
    EXPECT_EQ(session.encoderState().emitted, 7); // the partial chunk is flushed whole
    const std::string text = session.emittedText();
    auto after = session.appendSamples(audio);
    EXPECT_TRUE(after.text.empty());
    EXPECT_TRUE(after.tokenIds.empty());
    EXPECT_EQ(session.emittedText(), text);
    EXPECT_TRUE(session.finish().tokenIds.empty());
}

TEST_F(StreamModels, SessionsOverOneModelAreIndependent)
{
    auto m = model("chunk4-scaled");
    const std::vector<float> a = noise(12000, 21), b = noise(12000, 22);
    NemotronASRStreamSession alone(m);
    alone.appendSamples(a);
    alone.finish();

    NemotronASRStreamSession first(m), second(m);
    for (size_t at = 0; at < a.size(); at += 3000) {
        first.appendSamples(std::span<const float>(a.data() + at, 3000));
        second.appendSamples(std::span<const float>(b.data() + at, 3000));
    }
    second.finish();
    first.finish();
    EXPECT_EQ(first.allTokenIds(), alone.allTokenIds());
    EXPECT_EQ(first.emittedText(), alone.emittedText());
    EXPECT_FALSE(alone.allTokenIds().empty());
}

// A loaded model may be shared by sessions on several threads: the forms it makes on first use
// (float weights, stream steps, position tables) are built under its own locks. Both threads start on
// a freshly loaded model, so they race to build them.
TEST_F(StreamModels, SessionsOnTwoThreadsShareOneModel)
{
    for (const char* variant : {"chunk4-scaled", "chunk4-8bit"}) {
        SCOPED_TRACE(variant);
        const std::vector<float> audio[2] = {noise(12000, 31), noise(12000, 32)};
        std::vector<int64_t> expected[2], got[2];
        for (int k = 0; k < 2; ++k) {
            NemotronASRStreamSession alone(model(variant));
            alone.appendSamples(audio[k]);
            alone.finish();
            expected[k] = alone.allTokenIds();
        }
        auto shared = model(variant);
        auto run = [&](int k) {
            NemotronASRStreamSession session(shared);
            for (size_t at = 0; at < audio[k].size(); at += 2000)
                session.appendSamples(std::span<const float>(audio[k].data() + at, 2000));
            session.finish();
            got[k] = session.allTokenIds();
        };
        std::thread other(run, 1);
        run(0);
        other.join();
        EXPECT_EQ(got[0], expected[0]);
        EXPECT_EQ(got[1], expected[1]);
        EXPECT_FALSE(expected[0].empty());
    }
}

TEST_F(StreamModels, BiasMustMatchTheModel)
{
    auto m = model("chunk4");
    EXPECT_TRUE(makeStreamSession(m, std::nullopt, std::nullopt, std::vector<std::string>{"the cat"})
                    ->rnntState()
                    .vocabularyState);
    EXPECT_FALSE(
        makeStreamSession(m, std::nullopt, std::nullopt, std::vector<std::string>{})->rnntState().vocabularyState);

    auto otherVocabulary = m->vocabulary;
    otherVocabulary.back() = "!";
    auto foreign =
        std::make_shared<NemotronVocabularyBias>(std::vector<std::string>{"the cat"}, otherVocabulary, m->blankTokenID);
    EXPECT_FALSE(makeStreamSession(m, std::nullopt, std::nullopt, foreign)->rnntState().vocabularyState);
    auto otherBlank = std::make_shared<NemotronVocabularyBias>(std::vector<std::string>{"the cat"}, m->vocabulary, 3);
    EXPECT_FALSE(makeStreamSession(m, std::nullopt, std::nullopt, otherBlank)->rnntState().vocabularyState);
}

TEST_F(StreamModels, RefusesModelsThatNormaliseFeatures)
{
    auto m = model("chunk4");
    m->preprocessConfig.normalize = "per_feature";
    EXPECT_THROW(NemotronASRStreamSession{m}, StreamingNotSupportedError);
    m->preprocessConfig.normalize = "None";
    EXPECT_NO_THROW(NemotronASRStreamSession{m});
}

TEST_F(StreamModels, ChunkLengthsInFrames)
{
    auto m = model("chunk4");
    struct Case {
        int64_t ms;
        int64_t frames;
    };
    for (const Case& c :
         {Case{320, 4}, Case{1120, 14}, Case{80, 1}, Case{0, 1}, Case{-500, 1}, Case{120, 2}, Case{119, 1}})
        EXPECT_EQ(chunkFramesForMilliseconds(*m, c.ms), c.frames) << c.ms;
}

TEST(StreamDelta, ByUserPerceivedCharacters)
{
    struct Case {
        std::string previous, next, delta;
    };
    const std::vector<Case> cases = {
        {"", "the cat", "the cat"},
        {"the", "the cat", " cat"},
        {"the cat", "the cat", ""},
        {"the dog", "the cat", "the cat"},
        {"cafe", "cafe\u0301", "cafe\u0301"},  // a combining accent changes the last character
        {"caf\u00e9", "cafe\u0301 au", " au"}, // canonically equal prefixes count as a prefix
    };
    for (const auto& c : cases)
        EXPECT_EQ(textDelta(c.previous, c.next), c.delta) << c.previous << " → " << c.next;
}
