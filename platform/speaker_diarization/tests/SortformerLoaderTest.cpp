/*
 * Builds tiny speaker models on disk and checks that loading them accepts, refuses and reports the
 * right things, then drives a loaded model's streaming interface. The loader tests start from a
 * valid checkpoint or configuration, change it, write it to a scratch folder where a load is
 * wanted, and look for the offending key in the error. The key table is checked in both directions
 * without a checkpoint. The feed tests pass the state returned by each call into the next one,
 * since a stream's progress lives in that state, and end with the finish that closes it.
 */
#include "platform/speaker_diarization/SortformerModel.h"
#include "platform/speaker_diarization/SortformerSpeakerModel.h"
#include "platform/speaker_diarization/tests/TinyModels.h"

#include "core/AtomicFile.h"
#include "tools/make-test-diarizer/TestDiarizerWriter.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

using namespace parlune;
using namespace parlune::diarization;
using tensor::Array;
using tensor::DType;

namespace {

// The fixed seed makes repeated calls give the same values, which the comparison of a prefixed
// with a plain checkpoint depends on.
tensor::ArrayMap tinyWeights()
{
    testmodel::WriteOptions options;
    options.seed = 3;
    return testmodel::checkpointWeights(testmodel::tinyConfig(), options);
}

// Turns a failed load into its message, so that tests can search the text for key names. It loads
// with the default products, and anything not derived from std::exception passes through to the
// test.
std::string loadError(const std::filesystem::path& folder)
{
    try {
        loadSortformerModel(folder);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(SortformerLoader, RefusesWeightsThatDoNotFitNamingTheKey)
{
    struct Case {
        // Labels a failure and completes the scratch folder's name, as in "broken-shape".
        const char* name;
        std::function<void(tensor::ArrayMap&)> change;
        // Each of these must occur in the one message. The case with two entries therefore needs a
        // loader that gathers missing and unexpected keys together instead of stopping at the
        // first.
        std::vector<std::string> named;
    };
    const std::vector<Case> cases = {
        {"missing",
         [](auto& w) { w.erase("encoder.layers.1.conv.batch_norm.running_var"); },
         {"missing encoder.layers.1.conv.batch_norm.running_var"}},
        {"unexpected",
         [](auto& w) { w["encoder.layers.9.norm_out.weight"] = Array::zeros({16}); },
         {"unexpected encoder.layers.9.norm_out.weight"}},
        {"both",
         [](auto& w) {
             w.erase("encoder.pre_encode.conv.3.weight");
             w["transformer_encoder.layers.0.extra.bias"] = Array::zeros({8});
         },
         {"missing encoder.pre_encode.conv.3.weight", "unexpected transformer_encoder.layers.0.extra.bias"}},
        {"shape",
         [](auto& w) {
             // Only the second dimension is wrong, by one, and the message must still give both
             // shapes in full.
             w["sortformer_modules.encoder_proj.weight"] = Array::zeros({8, 15});
         },
         {"sortformer_modules.encoder_proj.weight has shape [8, 15], expected [8, 16]"}},
        {"dtype",
         [](auto& w) { w["encoder.pre_encode.conv.0.bias"] = Array::zeros({4}, DType::int32); },
         {"encoder.pre_encode.conv.0.bias is int32"}},
    };
    for (const Case& c : cases) {
        // Made afresh for each case because the change edits the map in place; otherwise one
        // case's damage would carry over to the next.
        tensor::ArrayMap weights = tinyWeights();
        c.change(weights);
        const auto folder = scratchFolder(std::string("broken-") + c.name);
        testmodel::writeModel(folder, testmodel::tinyConfig(), weights);
        const std::string message = loadError(folder);
        for (const std::string& part : c.named)
            EXPECT_NE(message.find(part), std::string::npos) << c.name << ": " << message;
    }
}

TEST(SortformerLoader, AcceptsTheBuffersAndPrefixesACheckpointMayCarry)
{
    tensor::ArrayMap weights;
    for (const auto& [key, value] : tinyWeights())
        weights["model." + key] = value;
    // These three keys belong to no parameter and must be passed over, not reported as unexpected.
    // They also lack the "model." prefix, so this checkpoint mixes both spellings, and the int32
    // counter shows that the float requirement does not reach skipped entries.
    weights["preprocessor.featurizer.fb"] = Array::zeros({1, 16, 257});
    weights["encoder.layers.0.conv.batch_norm.num_batches_tracked"] = Array::zeros({1}, DType::int32);
    weights["encoder.pos_enc.pe"] = Array::zeros({1, 9, 16});
    const auto folder = scratchFolder("prefixed");
    testmodel::writeModel(folder, testmodel::tinyConfig(), weights);
    // Float products keep every weight readable in parameterMap(); the 8-bit form can leave a
    // product's weight empty there, with nothing to compare.
    const auto model = loadSortformerModel(folder, SortformerProducts::float32);
    // The values arrive where the plain checkpoint puts them.
    const auto plainFolder = scratchFolder("plain");
    testmodel::writeModel(plainFolder, testmodel::tinyConfig(), tinyWeights());
    const auto plain = loadSortformerModel(plainFolder, SortformerProducts::float32);
    const tensor::ArrayMap a = model->parameterMap(), b = plain->parameterMap();
    // Equal sizes, with every path of one map found in the other, mean that both hold the same set
    // of paths.
    ASSERT_EQ(a.size(), b.size());
    for (const auto& [path, value] : a)
        EXPECT_EQ(tensor::maxAbsDifference(value, b.at(path)), 0.0f) << path;
}

TEST(SortformerLoader, TheKeyTableReadsBothWaysForEveryParameter)
{
    // The published layer counts (narrow): each parameter has one checkpoint key, which maps back onto it.
    SortformerConfig config = testmodel::tinyConfig();
    config.encoder.nLayers = testmodel::fullSizeConfig().encoder.nLayers;
    config.transformer.numLayers = testmodel::fullSizeConfig().transformer.numLayers;
    // Built from the configuration alone; the parameter values are not looked at, just their
    // paths.
    const SortformerModel model(config);
    std::set<std::string> keys;
    for (const auto& [path, value] : model.parameters()) {
        const std::string key = checkpointKeyForPath(path);
        // The insertion fails when two paths give the same key, so this proves the table
        // one-to-one.
        EXPECT_TRUE(keys.insert(key).second) << key;
        EXPECT_EQ(parameterPathForKey(key), std::optional<std::string>(path)) << key;
        EXPECT_EQ(parameterPathForKey("model." + key), std::optional<std::string>(path)) << key;
    }
    // Literal pairs, because a mistake made alike in both directions would survive the round trip
    // above. In the second pair the index changes along with the name: layer 1 becomes 6.
    EXPECT_EQ(checkpointKeyForPath("encoder.layers.3.self_attn.posBiasU"), "encoder.layers.3.self_attn.pos_bias_u");
    EXPECT_EQ(checkpointKeyForPath("encoder.pre_encode.pointwise_layers.1.bias"), "encoder.pre_encode.conv.6.bias");
}

TEST(SortformerLoader, RefusesAConfigurationNamingTheKey)
{
    struct Case {
        std::function<void(nlohmann::ordered_json&)> change;
        std::string keyPath;
    };
    // Covers a wrong model type, absent sections, a value of the wrong type, unsupported values
    // and numbers that disagree with others: 3 heads do not divide an encoder width of 16, and 9
    // is not the transformer's width of 8.
    const std::vector<Case> cases = {
        {[](auto& j) { j["model_type"] = "nemotron_asr"; }, "model_type"},
        {[](auto& j) { j.erase("fc_encoder_config"); }, "fc_encoder_config"},
        {[](auto& j) { j.erase("tf_encoder_config"); }, "tf_encoder_config"},
        {[](auto& j) { j["fc_encoder_config"]["d_model"] = "wide"; }, "fc_encoder_config.d_model"},
        {[](auto& j) { j["fc_encoder_config"]["n_heads"] = 3; }, "fc_encoder_config.n_heads"},
        {[](auto& j) { j["fc_encoder_config"]["subsampling_factor"] = 6; }, "fc_encoder_config.subsampling_factor"},
        {[](auto& j) { j["preprocessor"]["normalize"] = "all_features"; }, "preprocessor.normalize"},
        {[](auto& j) { j["tf_encoder_config"]["pre_ln"] = true; }, "tf_encoder_config.pre_ln"},
        {[](auto& j) { j["sortformer_modules"]["tf_d_model"] = 9; }, "sortformer_modules.tf_d_model"},
    };
    for (const Case& c : cases) {
        // Starts from a valid configuration each time, so the change is the one thing that can be
        // refused.
        nlohmann::ordered_json j = encode(testmodel::tinyConfig());
        c.change(j);
        try {
            parseSortformerConfig(j.dump());
            // Reached only when parsing did not throw. An exception of another type is not caught
            // here and fails the test too.
            ADD_FAILURE() << c.keyPath;
        } catch (const asr::ConfigDecodingError& e) {
            EXPECT_EQ(e.keyPath(), c.keyPath);
        }
    }
    // Absent keys take the values of the published model's training configuration.
    const SortformerConfig published =
        parseSortformerConfig(R"({"model_type": "sortformer", "fc_encoder_config": {}, "tf_encoder_config": {}})");
    EXPECT_EQ(published.encoder.nLayers, 17);
    EXPECT_EQ(published.encoder.dModel, 512);
    EXPECT_EQ(published.transformer.numLayers, 18);
    EXPECT_EQ(published.transformer.hiddenSize, 192);
    EXPECT_EQ(published.cache.speakers, 4);
    EXPECT_EQ(published.cache.cacheLength, 188);
    EXPECT_EQ(published.cache.fifoLength, 0);
    EXPECT_EQ(published.cache.updatePeriod, 188);
    EXPECT_EQ(published.cache.silenceFramesPerSpeaker, 3);
    // The JSON has no preprocessor section at all, yet its values are filled in, whereas the cases
    // above refuse a missing encoder section.
    EXPECT_EQ(published.preprocessor.features, 128);
    EXPECT_TRUE(normalizesPerFeature(published.preprocessor));
    // Either normalisation, in any letter case.
    for (const char* value : {"Per_Feature", "NA", "none"}) {
        nlohmann::ordered_json j = encode(testmodel::tinyConfig());
        j["preprocessor"]["normalize"] = value;
        // The capital P picks out "Per_Feature", the one value of the three that should turn
        // normalisation on.
        EXPECT_EQ(normalizesPerFeature(parseSortformerConfig(j.dump()).preprocessor), value[0] == 'P') << value;
    }
}

TEST(SortformerLoader, AFolderWithoutItsFilesFailsNamingWhatIsMissing)
{
    const auto empty = scratchFolder("empty");
    EXPECT_THROW(loadSortformerModel(empty), FileError);
    // With the configuration in place the load gets as far as the weights, so the complaint moves
    // on to them.
    writeFileAtomically(empty / "config.json", encode(testmodel::tinyConfig()).dump());
    EXPECT_NE(loadError(empty).find("no .safetensors file"), std::string::npos);
}

TEST(SortformerFeed, ReportsTimedSegmentsOnTheStreamsTimeLine)
{
    const TinyModel& tiny = tinyModel();
    SortformerSpeakerModel speakers(tiny.model);
    // One frame is 8 feature frames of 160 samples, so 1280 samples at 16 kHz, or 0.08 s.
    EXPECT_DOUBLE_EQ(speakers.frameDurationSeconds(), 0.08);

    // Runs above the threshold, from the chunk's first frame on; gaps up to the merge gap are joined,
    // then runs shorter than the minimum duration dropped.
    const Rows activities(2, {0.6f, 0.1f, 0.7f, 0.55f, 0.2f, 0.6f, 0.9f, 0.4f});
    StreamingParameters plain;
    // Tuples compare with ==, which lets whole lists of segments be checked at once.
    auto seconds = [](const std::vector<SpeakerSegment>& s) {
        std::vector<std::tuple<float, float, std::int64_t>> out;
        for (const auto& g : s)
            out.emplace_back(g.start, g.end, g.speaker);
        return out;
    };
    using T = std::tuple<float, float, std::int64_t>;
    // The four rows are frames 10 to 13. Speaker 0 is active in 10, 11 and 13, speaker 1 in 11 and
    // 12; frame 10 starts at 10 × 0.08 = 0.8 s, and a segment ends where its last frame does.
    EXPECT_EQ(seconds(speakers.segments(activities, 10, plain)),
              (std::vector<T>{{0.8f, 0.96f, 0}, {0.88f, 1.04f, 1}, {1.04f, 1.12f, 0}}));
    StreamingParameters joined = plain;
    // Speaker 0's gap, frame 12, lasts 0.08 s from 0.96 to 1.04, which is within 0.1, so its two
    // runs become one.
    joined.mergeGap = 0.1f;
    EXPECT_EQ(seconds(speakers.segments(activities, 10, joined)),
              (std::vector<T>{{0.8f, 1.12f, 0}, {0.88f, 1.04f, 1}}));
    StreamingParameters longOnly = plain;
    // Drops the single-frame run of 0.08 s and keeps the two of 0.16 s.
    longOnly.minimumDuration = 0.1f;
    EXPECT_EQ(seconds(speakers.segments(activities, 10, longOnly)),
              (std::vector<T>{{0.8f, 0.96f, 0}, {0.88f, 1.04f, 1}}));

    // Through the feed and the finish: each call's segments lie within the frames its steps gave (a
    // step waits for a little audio past it), and the state counts them.
    const std::vector<float> audio = testAudio(3 * 40960);
    auto state = speakers.makeStreamingState();
    std::size_t segmentCount = 0;
    auto check = [&](const FeedResult& result, std::int64_t frames) {
        EXPECT_EQ(result.state->framesProcessed(), frames);
        for (const auto& s : result.segments) {
            EXPECT_GE(s.start, 0.08f * static_cast<float>(state->framesProcessed()) - 1e-5f);
            EXPECT_LE(s.end, 0.08f * static_cast<float>(frames) + 1e-5f);
            EXPECT_LT(s.start, s.end);
        }
        segmentCount += result.segments.size();
        // Must come last: the loop above still needs the previous state, whose frame count is the
        // earliest time a new segment may start.
        state = result.state;
    };
    for (int k = 0; k < 3; ++k) {
        const std::vector<float> part(audio.begin() + k * 40960, audio.begin() + (k + 1) * 40960);
        // A piece is 32 frames of 1280 samples, but the first step of 32 needs 42336 samples with
        // its right context. The total thus trails by one piece: 0, 32, then 64.
        check(speakers.feed(Array::fromFloats(part, {40960}), state, StreamingParameters{}).get(), 32 * k);
    }
    // The finish needs no right context and runs the 32 frames still held back, reaching 96.
    check(speakers.finish(state, StreamingParameters{}).get(), 3 * 32);
    // Without this, a feed that returned no segments would pass every check in the loop.
    EXPECT_GT(segmentCount, 0u);
}

TEST(SortformerFeed, RefusesWhatItCannotComputeThroughTheFuture)
{
    SortformerSpeakerModel speakers(tinyModel().model);
    const Array chunk = Array::zeros({1280});
    // A valid StreamingState of a type the model did not make, so feed and finish must check the
    // type before using it.
    class Foreign : public StreamingState {
        std::int64_t framesProcessed() const override { return 0; }
    };
    // The assertion spans both the call and get(), so it accepts an exception from either.
    EXPECT_THROW(speakers.feed(chunk, std::make_shared<Foreign>(), {}).get(), std::invalid_argument);
    // Holds 1280 samples like the valid chunk, so it is the two-dimensional shape that is refused.
    EXPECT_THROW(speakers.feed(Array::zeros({2, 640}), speakers.makeStreamingState(), {}).get(), std::invalid_argument);
    StreamingParameters eightKilohertz;
    eightKilohertz.sampleRate = 8000;
    EXPECT_THROW(speakers.feed(chunk, speakers.makeStreamingState(), eightKilohertz).get(), std::invalid_argument);
    StreamingParameters noSteps;
    noSteps.chunkFrames = 0;
    EXPECT_THROW(speakers.feed(chunk, speakers.makeStreamingState(), noSteps).get(), std::invalid_argument);
    EXPECT_THROW(speakers.finish(std::make_shared<Foreign>(), {}).get(), std::invalid_argument);
    // The finish closes the stream: it gives the frames of all it heard, then takes no more.
    const auto opened = speakers.feed(Array::zeros({1300}), speakers.makeStreamingState(), {}).get().state;
    // 1300 samples are far too few for a step, so they are only kept in the state.
    EXPECT_EQ(opened->framesProcessed(), 0);
    const auto closed = speakers.finish(opened, {}).get().state;
    // 1300 / 160 gives 8 whole feature frames, and 8 of those make one output frame; the 20
    // samples left over add nothing.
    EXPECT_EQ(closed->framesProcessed(), 1); // 8 valid feature frames
    EXPECT_THROW(speakers.feed(chunk, closed, {}).get(), std::invalid_argument);
}
