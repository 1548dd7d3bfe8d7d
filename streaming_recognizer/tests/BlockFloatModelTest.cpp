// Models whose layers hold block floating-point weights (mxfp4, nvfp4, mxfp8) load through the real
// loader and recognise exactly as a float model holding the same weight values, whole and streamed.

#include "streaming_recognizer/LogMelFrontEnd.h"
#include "streaming_recognizer/NemotronASRModel.h"
#include "streaming_recognizer/StreamSession.h"
#include "streaming_recognizer/WholeFileTranscription.h"
#include "tensor/Safetensors.h"
#include "streaming_recognizer/tests/RecognizerTesting.h"
#include "tools/make-test-model/TestModelWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>

using namespace parlune::asr;
using parlune::tensor::Array;
namespace t = parlune::tensor;
namespace fs = std::filesystem;

namespace {

using tests::ids;

struct Mode {
    const char* name;
    int64_t groupSize, bits;
};
const Mode kModes[] = {{"mxfp4", 32, 4}, {"nvfp4", 16, 4}, {"mxfp8", 32, 8}};

class BlockFloatModels : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The folder is shared by the whole suite because writing the models is costly next to
        // reading them. For each mode it holds two subfolders, such as mxfp4 and mxfp4-twin, which
        // the test finds again from the mode's name alone.
        s_root = tests::makeSuiteFolder("parlune-blockfloat");
        NemotronASRConfig c = testmodel::tinyConfig();
        c.defaultAttContextSize = {16, 3};
        c.encoder.attContextSize = {{16, 3}};
        for (const Mode& mode : kModes) {
            testmodel::WriteOptions options;
            // The same options, seed included, go to writeModel and to checkpointWeights below, so
            // the packed model and its twin start from one set of weights.
            options.seed = 5;
            options.quantization = QuantizationSettings{mode.groupSize, mode.bits, std::string(mode.name)};
            testmodel::writeModel(s_root / mode.name, c, options);

            // The twin: every packed weight replaced by its float32 values.
            t::ArrayMap weights = testmodel::checkpointWeights(c, options);
            const t::QuantizationSettings s{int(mode.groupSize), int(mode.bits), mode.name};
            // The loop edits the map while walking it. The assignment only overwrites an entry
            // that at() has just found, so nothing is inserted, and erase hands back the next
            // iterator. The reference key points into the erased entry and must not be used after
            // that.
            for (auto it = weights.begin(); it != weights.end();) {
                const std::string& key = it->first;
                // The suffix is 7 characters long, so "a.b.scales" leaves "a.b" and pairs with
                // "a.b.weight". Dropping the scales leaves the twin with plain float weights.
                if (key.size() > 7 && key.ends_with(".scales")) {
                    const std::string weight = key.substr(0, key.size() - 7) + ".weight";
                    weights.insert_or_assign(weight, t::dequantize(weights.at(weight), it->second, Array(), s));
                    it = weights.erase(it);
                } else {
                    ++it;
                }
            }
            const fs::path twin = s_root / (std::string(mode.name) + "-twin");
            fs::create_directories(twin);
            // No quantization settings are written here, matching weights that are already
            // expanded.
            std::ofstream(twin / "config.json") << testmodel::configJson(c, std::nullopt);
            t::saveSafetensors(twin / "model.safetensors", weights);
        }
    }
    static void TearDownTestSuite() { tests::removeSuiteFolder(s_root); }
    static fs::path s_root;
};
fs::path BlockFloatModels::s_root;

std::vector<float> noise(int64_t samples, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 0.2f);
    std::vector<float> audio(static_cast<size_t>(samples));
    // The noise rides on a tone whose rate factor climbs from 1 to about 3.5 and starts over every
    // 5000 samples, so the features change over time.
    for (size_t i = 0; i < audio.size(); ++i)
        audio[i] = d(rng) + 0.3f * std::sin(static_cast<float>(i) * 0.03f * (1.0f + float(i % 5000) / 2000.0f));
    return audio;
}

} // namespace

TEST_F(BlockFloatModels, RecogniseAsTheirFloatTwins)
{
    const std::vector<float> audio = noise(16000 * 3 / 2, 3);
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.name);
        const auto packed = NemotronASRModel::loadModel(s_root / mode.name, t::DType::float32);
        const auto twin = NemotronASRModel::loadModel(s_root / (std::string(mode.name) + "-twin"), t::DType::float32);
        // Counting the packed layers keeps the comparison meaningful: a loader that expanded the
        // weights to float would also match the twin, but would leave this count at zero.
        int quantized = 0;
        for (const auto& [path, module] : packed->modules())
            if (const auto* q = dynamic_cast<const t::QuantizedLinear*>(module)) {
                EXPECT_EQ(q->settings().mode, mode.name) << path;
                EXPECT_EQ(q->scales.dtype(), t::DType::uint8) << path;
                ++quantized;
            }
        EXPECT_GT(quantized, 10);

        // Both models decode the same feature array, so a difference in tokens can only come from
        // the models.
        LogMelFeatures f = computeLogMelFeatures(audio, packed->preprocessConfig);
        const Array features = Array::fromFloats(f.values, {1, f.frames, f.features});
        const NemoAlignedResult whole = decodeWholeFeatures(*packed, features, std::nullopt);
        const NemoAlignedResult wholeTwin = decodeWholeFeatures(*twin, features, std::nullopt);
        // Two empty results would also be equal, so some tokens are demanded first.
        EXPECT_GT(ids(whole).size(), 5u);
        EXPECT_EQ(ids(whole), ids(wholeTwin));

        NemotronASRStreamSession session(packed);
        // The 24000 samples arrive as twelve pieces of 2000, and finish() closes the stream before
        // its tokens are compared.
        for (size_t at = 0; at < audio.size(); at += 2000)
            session.appendSamples(std::span<const float>(audio.data() + at, std::min<size_t>(2000, audio.size() - at)));
        session.finish();
        EXPECT_EQ(session.allTokenIds(), ids(whole));
    }
}
