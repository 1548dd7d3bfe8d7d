/*
 * Checks the path from a model folder on disk to a running model: listing weight files, sanitizing
 * and decoding the configuration, renaming checkpoint tensors to module parameters, and loading,
 * casting or quantizing them. The fixture writes its folders once for the suite, and tests that
 * need a changed folder copy one under a new name first, so the shared originals stay as written.
 * Other tests need no files and build the small test configuration in memory, to check the key
 * mapping, the choice of prompt slot and the prompt layer's arithmetic. The failure tests pin down
 * both the exception type and the part of the message that names the cause.
 */
#include "streaming_recognizer/LogMelFrontEnd.h"
#include "streaming_recognizer/NemotronASRModel.h"
#include "streaming_recognizer/tests/RecognizerTesting.h"
#include "tools/make-test-model/TestModelWriter.h"

#include "core/AtomicFile.h"
#include "tensor/Quantized.h"
#include "tensor/Safetensors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <set>

using namespace parlune::asr;
using parlune::tensor::Array;
namespace t = parlune::tensor;
namespace fs = std::filesystem;

namespace {

// The fixture folders, written once for the whole suite into a private temporary folder.
class ModelFolders : public testing::Test {
protected:
    // Runs once before the first test of the suite, which is why the root path is static: each
    // test gets its own fixture object, but they share these files.
    static void SetUpTestSuite()
    {
        s_root = tests::makeSuiteFolder("parlune-asr");
        testmodel::writeFixtureSet(s_root);
    }
    static void TearDownTestSuite() { tests::removeSuiteFolder(s_root); }
    // Just joins the path and does not check that it exists; some tests use it to name folders
    // they are about to create or that must be missing.
    static fs::path folder(const std::string& name) { return s_root / name; }

    static fs::path s_root;
};
fs::path ModelFolders::s_root;

// Turns seeded noise into a batch of one with shape 1, frames, bands. The same arguments give the
// same features, so two models can be compared on equal input. The bands have to match the
// encoder's input width, which is 16 for the fixture models.
Array features(int64_t samples, int64_t bands, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 0.1f);
    std::vector<float> audio(static_cast<size_t>(samples));
    for (float& x : audio)
        x = d(rng);
    NemotronASRPreprocessConfig cfg;
    cfg.features = bands;
    LogMelFeatures f = computeLogMelFeatures(audio, cfg);
    return Array::fromFloats(f.values, {1, f.frames, f.features});
}

// A file that cannot be opened gives an empty string rather than an error.
std::string readText(const fs::path& p)
{
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const fs::path& p, const std::string& text)
{
    // The stream is a temporary that is flushed and closed at the end of this statement, so a load
    // on the next line sees the whole text.
    std::ofstream(p, std::ios::trunc) << text;
}

} // namespace

TEST(NemotronASRModelKeys, SanitizeWeightKeyTable)
{
    // An empty out means the tensor is to be dropped, which differs from a name that passes
    // through unchanged.
    struct Case {
        const char* in;
        std::optional<std::string> out;
    };
    // In the pre-encoder, indices from 2 on repeat in threes: a depthwise layer, a pointwise
    // layer, then a slot without a parameter. Index 5 becomes depthwise (5 - 2) / 3 = 1 and index
    // 6 becomes pointwise (6 - 3) / 3 = 1, while 4 and 7 are dropped. Index 1, a negative index, a
    // non-number or a key with too few parts leaves the name alone.
    const Case cases[] = {
        {"joint.joint_net.2.weight", "joint.joint_net.weight"},
        {"encoder.layers.3.self_attn.pos_bias_u", "encoder.layers.3.self_attn.posBiasU"},
        {"encoder.layers.3.self_attn.pos_bias_v", "encoder.layers.3.self_attn.posBiasV"},
        {"prompt_kernel.0.bias", "prompt_kernel.linear0.bias"},
        {"prompt_kernel.2.weight", "prompt_kernel.linear2.weight"},
        {"encoder.pre_encode.conv.0.weight", "encoder.pre_encode.conv0.weight"},
        {"encoder.pre_encode.conv.2.bias", "encoder.pre_encode.depthwise_layers.0.bias"},
        {"encoder.pre_encode.conv.3.weight", "encoder.pre_encode.pointwise_layers.0.weight"},
        {"encoder.pre_encode.conv.5.weight", "encoder.pre_encode.depthwise_layers.1.weight"},
        {"encoder.pre_encode.conv.6.weight", "encoder.pre_encode.pointwise_layers.1.weight"},
        {"encoder.pre_encode.conv.+6.weight", "encoder.pre_encode.pointwise_layers.1.weight"},
        {"encoder.pre_encode.conv.4.weight", std::nullopt},
        {"encoder.pre_encode.conv.7.weight", std::nullopt},
        {"encoder.pre_encode.conv.1.weight", "encoder.pre_encode.conv.1.weight"},
        {"encoder.pre_encode.conv.-3.weight", "encoder.pre_encode.conv.-3.weight"},
        {"encoder.pre_encode.conv.x.weight", "encoder.pre_encode.conv.x.weight"},
        {"encoder.pre_encode.conv.2", "encoder.pre_encode.conv.2"}, // four parts only
        {"encoder.pre_encode.out.weight", "encoder.pre_encode.out.weight"},
        {"decoder.prediction.dec_rnn.lstm.0.Wx", "decoder.prediction.dec_rnn.lstm.0.Wx"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sanitizeWeightKey(c.in), c.out) << c.in;

    // One tensor that is dropped and one that is renamed, so the map must shrink to a single entry
    // under the new name.
    t::ArrayMap in = {{"encoder.pre_encode.conv.4.weight", Array::ones({1})},
                      {"joint.joint_net.2.bias", Array::ones({2})}};
    t::ArrayMap out = sanitizeWeights(in);
    // Stops the test here on a wrong size, because the next line dereferences begin().
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.begin()->first, "joint.joint_net.bias");
}

// The tensor names of the published checkpoint, written out by hand for the model's structure (two
// blocks, three subsampling stages): each maps onto the parameter it holds, and together they fill
// every parameter of the module tree.
TEST(NemotronASRModelKeys, PublishedCheckpointNamesFillEveryParameter)
{
    std::vector<std::pair<std::string, std::string>> names = {
        {"encoder.pre_encode.conv.0.weight", "encoder.pre_encode.conv0.weight"},
        {"encoder.pre_encode.conv.0.bias", "encoder.pre_encode.conv0.bias"},
        {"encoder.pre_encode.conv.2.weight", "encoder.pre_encode.depthwise_layers.0.weight"},
        {"encoder.pre_encode.conv.2.bias", "encoder.pre_encode.depthwise_layers.0.bias"},
        {"encoder.pre_encode.conv.3.weight", "encoder.pre_encode.pointwise_layers.0.weight"},
        {"encoder.pre_encode.conv.3.bias", "encoder.pre_encode.pointwise_layers.0.bias"},
        {"encoder.pre_encode.conv.5.weight", "encoder.pre_encode.depthwise_layers.1.weight"},
        {"encoder.pre_encode.conv.5.bias", "encoder.pre_encode.depthwise_layers.1.bias"},
        {"encoder.pre_encode.conv.6.weight", "encoder.pre_encode.pointwise_layers.1.weight"},
        {"encoder.pre_encode.conv.6.bias", "encoder.pre_encode.pointwise_layers.1.bias"},
        {"encoder.pre_encode.out.weight", "encoder.pre_encode.out.weight"},
        {"encoder.pre_encode.out.bias", "encoder.pre_encode.out.bias"},
        {"prompt_kernel.0.weight", "prompt_kernel.linear0.weight"},
        {"prompt_kernel.0.bias", "prompt_kernel.linear0.bias"},
        {"prompt_kernel.2.weight", "prompt_kernel.linear2.weight"},
        {"prompt_kernel.2.bias", "prompt_kernel.linear2.bias"},
        {"decoder.prediction.embed.weight", "decoder.prediction.embed.weight"},
        {"decoder.prediction.dec_rnn.lstm.0.Wx", "decoder.prediction.dec_rnn.lstm.0.Wx"},
        {"decoder.prediction.dec_rnn.lstm.0.Wh", "decoder.prediction.dec_rnn.lstm.0.Wh"},
        {"decoder.prediction.dec_rnn.lstm.0.bias", "decoder.prediction.dec_rnn.lstm.0.bias"},
        {"decoder.prediction.dec_rnn.lstm.1.Wx", "decoder.prediction.dec_rnn.lstm.1.Wx"},
        {"decoder.prediction.dec_rnn.lstm.1.Wh", "decoder.prediction.dec_rnn.lstm.1.Wh"},
        {"decoder.prediction.dec_rnn.lstm.1.bias", "decoder.prediction.dec_rnn.lstm.1.bias"},
        {"joint.pred.weight", "joint.pred.weight"},
        {"joint.pred.bias", "joint.pred.bias"},
        {"joint.enc.weight", "joint.enc.weight"},
        {"joint.enc.bias", "joint.enc.bias"},
        {"joint.joint_net.2.weight", "joint.joint_net.weight"},
        {"joint.joint_net.2.bias", "joint.joint_net.bias"},
    };
    // Within a block only the attention's position biases change name.
    const std::vector<std::pair<std::string, std::string>> block = {{"self_attn.pos_bias_u", "self_attn.posBiasU"},
                                                                    {"self_attn.pos_bias_v", "self_attn.posBiasV"}};
    // These modules keep their names and have both a weight and a bias, which the loop below
    // appends as leaves.
    const char* sameInBlock[] = {"norm_feed_forward1",
                                 "feed_forward1.linear1",
                                 "feed_forward1.linear2",
                                 "norm_self_att",
                                 "self_attn.linear_q",
                                 "self_attn.linear_k",
                                 "self_attn.linear_v",
                                 "self_attn.linear_out",
                                 "norm_conv",
                                 "conv.pointwise_conv1",
                                 "conv.depthwise_conv",
                                 "conv.batch_norm",
                                 "conv.pointwise_conv2",
                                 "norm_feed_forward2",
                                 "feed_forward2.linear1",
                                 "feed_forward2.linear2",
                                 "norm_out"};
    for (const std::string layer : {"encoder.layers.0.", "encoder.layers.1."}) {
        for (const auto& [from, to] : block)
            names.emplace_back(layer + from, layer + to);
        for (const char* module : sameInBlock)
            for (const char* leaf : {".weight", ".bias"})
                names.emplace_back(layer + module + leaf, layer + module + leaf);
        // Listed apart because the position projection has a weight but no bias.
        names.emplace_back(layer + "self_attn.linear_pos.weight", layer + "self_attn.linear_pos.weight");
    }

    // The hand-written list has to agree with this configuration's two blocks and two LSTM layers;
    // a change to its structure needs a matching change above.
    NemotronASRModel model(testmodel::tinyConfig());
    std::set<std::string> filled;
    for (const auto& [checkpoint, path] : names) {
        EXPECT_EQ(sanitizeWeightKey(checkpoint), path) << checkpoint;
        filled.insert(path);
    }
    std::set<std::string> parameters;
    for (const auto& [path, p] : model.parameters())
        parameters.insert(path);
    // Comparing whole sets catches both directions: a parameter no checkpoint name reaches, and a
    // name that leads to no parameter.
    EXPECT_EQ(filled, parameters);
}

TEST(NemotronASRModelPrompt, PromptIndexFallbackChain)
{
    NemotronASRConfig c = testmodel::tinyConfig(); // en-US 0, de-DE 1, auto 3; default "auto"
    NemotronASRModel model(c);
    EXPECT_EQ(model.promptIndex(std::string("de-DE")), 1);
    // An unknown language takes the slot of the default language, here "auto" at 3, and so does
    // passing no language.
    EXPECT_EQ(model.promptIndex(std::string("xx-XX")), 3);
    EXPECT_EQ(model.promptIndex(std::nullopt), 3);
    c.defaultLanguage = "fr-FR"; // not in the dictionary
    // The second model is built after the edit so that its default language is one the dictionary
    // lacks.
    NemotronASRModel noDefault(c);
    // With neither the requested nor the default language in the dictionary, the chain ends at
    // slot 0. A language that is listed is still found directly.
    EXPECT_EQ(noDefault.promptIndex(std::string("xx-XX")), 0);
    EXPECT_EQ(noDefault.promptIndex(std::nullopt), 0);
    EXPECT_EQ(noDefault.promptIndex(std::string("de-DE")), 1);
}

// Recomputes the prompt layer by hand: append a one-hot language vector to each frame, then apply
// a linear layer, a ReLU and a second linear layer. The result takes the place of the frame;
// nothing of the input is added back.
TEST(NemotronASRModelPrompt, PromptKernelReplacesFrames)
{
    NemotronASRConfig c = testmodel::tinyConfig();
    c.prompt.numPrompts = 4;
    // Slot 9 lies past the four slots on purpose, to exercise a dictionary entry that selects no
    // prompt at all.
    c.prompt.promptDictionary = {{"en-US", 0}, {"de-DE", 2}, {"far", 9}};
    NemotronASRModel model(c);
    t::ArrayMap w;
    unsigned seed = 1;
    for (const auto& [path, p] : model.prompt_kernel->parameters()) {
        // A new seed for each parameter keeps two of them from receiving the same numbers, which
        // could hide a mix-up between them.
        std::mt19937 rng(seed++);
        std::uniform_real_distribution<float> d(-0.5f, 0.5f);
        std::vector<float> v(static_cast<size_t>(p.size()));
        for (float& x : v)
            x = d(rng);
        w.emplace(path, Array::fromFloats(v, p.shape()));
    }
    model.prompt_kernel->update(w);

    // Frame width, prompt slots and hidden width. The first linear layer therefore takes 32 + 4 =
    // 36 inputs.
    const int64_t d = 32, P = 4, Hd = 32;
    std::vector<float> xv(2 * 3 * d);
    for (size_t i = 0; i < xv.size(); ++i)
        xv[i] = static_cast<float>(std::sin(0.1 * i));
    Array x = Array::fromFloats(xv, {2, 3, d});
    // Weights are read row by row with one row per output, so the factor for output j and input k
    // of the first layer sits at j * 36 + k.
    const auto W0 = model.prompt_kernel->linear0->weight.toFloats(), b0 = model.prompt_kernel->linear0->bias.toFloats();
    const auto W2 = model.prompt_kernel->linear2->weight.toFloats(), b2 = model.prompt_kernel->linear2->bias.toFloats();
    // The slot -1 matches no k in the loop below, so "far" is expected to behave as an all-zero
    // language vector.
    for (auto [language, slot] : {std::pair<std::string, int>{"de-DE", 2}, {"far", -1}}) {
        SCOPED_TRACE(language);
        const auto got = model.applyLanguagePrompt(x, language).toFloats();
        ASSERT_EQ(got.size(), xv.size());
        // The two sequences of three frames are walked as six independent rows, since the layer
        // acts on each frame alone.
        for (int64_t r = 0; r < 6; ++r) {
            std::vector<double> in(xv.begin() + r * d, xv.begin() + (r + 1) * d);
            for (int k = 0; k < P; ++k)
                in.push_back(k == slot ? 1.0 : 0.0); // an index past the slots selects none
            std::vector<double> hidden(Hd);
            for (int64_t j = 0; j < Hd; ++j) {
                double acc = b0[j];
                for (int64_t k = 0; k < d + P; ++k)
                    acc += W0[j * (d + P) + k] * in[k];
                hidden[j] = std::max(0.0, acc);
            }
            for (int64_t o = 0; o < d; ++o) {
                double acc = b2[o];
                for (int64_t j = 0; j < Hd; ++j)
                    acc += W2[o * Hd + j] * hidden[j];
                // The reference sums in double while the layer works in float, hence a tolerance
                // instead of equality.
                EXPECT_NEAR(got[r * d + o], acc, 1e-4);
            }
        }
    }
}

TEST_F(ModelFolders, PlainLoadSetsEveryParameterFromTheFiles)
{
    auto model = NemotronASRModel::loadModel(folder("float32"), t::DType::float32);
    const t::ArrayMap files = t::loadSafetensors(folder("float32") / "model.safetensors");
    const t::ArrayMap params = model->parameterMap();
    // Equal counts, together with finding each file tensor below, show that no parameter was left
    // at its initial value.
    ASSERT_EQ(params.size(), files.size());
    for (const auto& [key, value] : files) {
        const auto path = sanitizeWeightKey(key);
        // Asserted before use because the mapping may drop a key, and the lines below dereference
        // the result.
        ASSERT_TRUE(path) << key;
        ASSERT_TRUE(params.contains(*path)) << *path;
        // Exact equality is right here, as float32 files loaded as float32 involve no rounding.
        EXPECT_EQ(params.at(*path).toFloats(), value.toFloats()) << *path;
    }
    EXPECT_EQ(model->computeDType, t::DType::float32);
    EXPECT_FALSE(model->training());
    // The blank is the last of the 17 scores that the joint network returns below, at index 16.
    EXPECT_EQ(model->blankTokenID, 16);
    EXPECT_EQ(model->maxSymbols, 10);
    EXPECT_EQ(model->defaultAttContextSize, (std::vector<int64_t>{16, 3}));
    // Vocabulary pieces that spell NaN or Infinity survive the configuration's sanitising.
    EXPECT_EQ(model->vocabulary[2], "▁NaN");
    EXPECT_EQ(model->vocabulary[6], "▁Infinity");

    // The whole model runs: features → encoder → prompt → joint.
    Array f = features(16000, 16, 3);
    // One second of audio with 16 bands. The forward call returns the encoded frames together with
    // their lengths.
    auto [h, lens] = model->encoder->forward(f);
    EXPECT_EQ(h.shape(), (t::Shape{1, 14, 32})); // 101 feature frames → 51 → 26 → 14
    // Without a language the model falls back to its default, and the shape of the frames stays
    // the same.
    Array prompted = model->applyLanguagePrompt(h, std::nullopt);
    // No token and no state: the decoder must still produce one output step, as it has to at the
    // start of decoding.
    auto pred = model->decoder->forward(std::nullopt, std::nullopt, std::nullopt);
    // The slice keeps the time axis with length 1, so one encoder frame meets one decoder step and
    // the result is 1, 1, 1, 17.
    Array logits = model->joint->forward(t::slice(prompted, 1, 0, 1), pred.output);
    EXPECT_EQ(logits.shape(), (t::Shape{1, 1, 1, 17}));
}

TEST_F(ModelFolders, StoredTypesAndCasts)
{
    // Floating parameters take the requested type whatever the files hold.
    auto fromF32 = NemotronASRModel::loadModel(folder("float32"), t::DType::bfloat16);
    auto fromBf16 = NemotronASRModel::loadModel(folder("bfloat16"), t::DType::bfloat16);
    auto widened = NemotronASRModel::loadModel(folder("bfloat16"), t::DType::float32);
    for (const auto& [path, p] : fromBf16->parameters())
        EXPECT_EQ(p.dtype(), t::DType::bfloat16) << path;
    for (const auto& [path, p] : widened->parameters())
        EXPECT_EQ(p.dtype(), t::DType::float32) << path;
    EXPECT_EQ(fromF32->computeDType, t::DType::bfloat16);
    const auto a = fromF32->parameterMap(), b = fromBf16->parameterMap();
    // Casting float32 weights while loading must round exactly as the writer of the bfloat16
    // folder did, so the values are compared without a tolerance.
    for (const auto& [path, p] : a)
        EXPECT_EQ(p.toFloats(), b.at(path).toFloats()) << path;

    Array f = features(8000, 16, 4);
    Array hb = fromBf16->encoder->forward(f).first;
    Array hw = widened->encoder->forward(f).first;
    // The weights hold the same values in both models, so the difference comes from computing in
    // bfloat16 rather than float32 and has to stay small.
    EXPECT_LT(t::maxAbsDifference(hb, hw), 0.05f);
}

TEST_F(ModelFolders, QuantisedLoadUsesPackedLayers)
{
    auto q8 = NemotronASRModel::loadModel(folder("q8"), t::DType::bfloat16);
    auto plain = NemotronASRModel::loadModel(folder("bfloat16"), t::DType::bfloat16);
    const t::ArrayMap files = t::loadSafetensors(folder("q8") / "model.safetensors");
    int quantised = 0;
    for (const auto& [path, module] : q8->modules()) {
        // The files use checkpoint names, so the module path is mapped back first. Then the last
        // six characters, "weight", are exchanged for "scales", the tensor that marks a packed
        // layer.
        std::string scalesKey = testmodel::checkpointKey(path + ".weight");
        scalesKey.replace(scalesKey.size() - 6, 6, "scales");
        const bool hasScales = files.contains(scalesKey);
        auto* ql = dynamic_cast<t::QuantizedLinear*>(module);
        auto* qe = dynamic_cast<t::QuantizedEmbedding*>(module);
        // Tests both directions: a module with scales in the files must be a quantized type, and
        // one without must not be. That includes modules that have no weight at all.
        EXPECT_EQ(hasScales, ql != nullptr || qe != nullptr) << path;
        if (ql) {
            ++quantised;
            // Packed codes live in 32-bit words and must not be cast with the rest; the requested
            // type applies to the scales.
            EXPECT_EQ(ql->weight.dtype(), t::DType::uint32) << path;
            EXPECT_EQ(ql->scales.dtype(), t::DType::bfloat16) << path;
            EXPECT_EQ(ql->settings().bits, 8);
            EXPECT_EQ(ql->settings().groupSize, 32);
        }
    }
    // Keeps the loop from passing when hardly anything was packed. Embeddings are not counted, so
    // the next line checks the embedding separately.
    EXPECT_GT(quantised, 20);
    EXPECT_NE(dynamic_cast<t::QuantizedEmbedding*>(q8->decoder->prediction->embed.get()), nullptr);
    EXPECT_NE(dynamic_cast<t::QuantizedLinear*>(q8->encoder->pre_encode->out.get()), nullptr);

    // 8-bit weights track the same seeded float weights closely.
    Array f = features(16000, 16, 5);
    Array hq = q8->encoder->forward(f).first;
    Array hp = plain->encoder->forward(f).first;
    EXPECT_LT(t::maxAbsDifference(hq, hp), 0.1f);
    // A difference of exactly zero would mean that both models ran on the same float weights, so
    // some deviation is required as well.
    EXPECT_GT(t::maxAbsDifference(hq, hp), 0.0f);
}

TEST_F(ModelFolders, QuantisationFollowsTheFilesAndTheSettings)
{
    // Settings present but no packed tensors in the files: the model loads unquantised.
    const fs::path f = folder("float32-with-settings");
    // The copy gets its own folder name, because a recursive copy without an overwrite option
    // fails on files that already exist.
    fs::copy(folder("float32"), f, fs::copy_options::recursive);
    auto j = nlohmann::json::parse(readText(f / "config.json"));
    j["quantization"] = {{"group_size", 32}, {"bits", 8}};
    writeText(f / "config.json", j.dump());
    auto model = NemotronASRModel::loadModel(f, t::DType::float32);
    // The settings alone must not turn a layer into a packed one; that also takes scales in the
    // weight files.
    for (const auto& [path, module] : model->modules())
        EXPECT_EQ(dynamic_cast<t::QuantizedLinear*>(module), nullptr) << path;

    // Settings that disagree with the packed tensors, or that this build cannot compute, fail the load.
    const fs::path q = folder("q8-other-settings");
    fs::copy(folder("q8"), q, fs::copy_options::recursive);
    auto qj = nlohmann::json::parse(readText(q / "config.json"));
    // The files are packed with 8 bits. A row of 32 weights then fills 32 * 8 / 32 = 8 words,
    // while 4 bits would call for 4, so the stored shape does not fit the layer.
    qj["quantization"] = {{"group_size", 32}, {"bits", 4}};
    writeText(q / "config.json", qj.dump());
    EXPECT_THROW(NemotronASRModel::loadModel(q), t::ModuleError);
    // Affine tensors read as another format: float scales and biases where uint8 codes alone belong.
    qj["quantization"] = {{"group_size", 32}, {"bits", 8}, {"mode", "mxfp8"}};
    writeText(q / "config.json", qj.dump());
    EXPECT_THROW(NemotronASRModel::loadModel(q), t::ModuleError);
    qj["quantization"] = {{"group_size", 64}, {"bits", 8}, {"mode", "mxfp8"}}; // mxfp8 groups are 32
    writeText(q / "config.json", qj.dump());
    // A different exception type from the two cases above: here the settings themselves are
    // rejected, not the tensors held against them.
    EXPECT_THROW(NemotronASRModel::loadModel(q), t::QuantizationError);

    // A layer the settings leave unquantised keeps a float weight, so its packed tensors are unused.
    try {
        // The message must name the layer concerned, joint.enc, so that the folder can be put
        // right from the error alone.
        NemotronASRModel::loadModel(folder("broken-unquantised-scales"));
        ADD_FAILURE() << "loaded";
    } catch (const t::ModuleError& e) {
        EXPECT_NE(std::string(e.what()).find("joint.enc"), std::string::npos) << e.what();
    }
}

TEST_F(ModelFolders, WeightsSplitOverShardsLoadTogether)
{
    // Confirms that the fixture really is split; with one file the comparison below would show
    // nothing about shards.
    EXPECT_EQ(weightFiles(folder("two-shards")).size(), 2u);
    auto sharded = NemotronASRModel::loadModel(folder("two-shards"), t::DType::float32);
    auto single = NemotronASRModel::loadModel(folder("float32"), t::DType::float32);
    const auto a = sharded->parameterMap(), b = single->parameterMap();
    // Equal sizes are asserted first, since at() below throws for a path that the other model
    // lacks.
    ASSERT_EQ(a.size(), b.size());
    for (const auto& [path, p] : a)
        EXPECT_EQ(p.toFloats(), b.at(path).toFloats()) << path;
}

TEST_F(ModelFolders, HiddenAndForeignFilesAreNotWeights)
{
    const fs::path f = folder("with-leftovers");
    // Starts from a folder that loads, so a failure can only come from the leftovers added next.
    fs::copy(folder("float32"), f, fs::copy_options::recursive);
    // Both hidden files end in .safetensors but hold plain text, so picking one up would make the
    // load fail on its contents.
    writeText(f / "._model.safetensors", "resource fork of a copied file");
    writeText(f / ".partial.safetensors", "interrupted download");
    writeText(f / "model.safetensors.index.json", "{}");
    // A directory whose name has the right ending, to show that the listing checks the kind of
    // entry and not just the name.
    fs::create_directory(f / "nested.safetensors");
    writeText(f / "notes.safetensors.txt", "x");
    // Compares the whole list, so an extra entry fails as clearly as a missing one.
    EXPECT_EQ(weightFiles(f), std::vector<fs::path>{f / "model.safetensors"});
    EXPECT_NO_THROW(NemotronASRModel::loadModel(f, t::DType::float32));
}

TEST_F(ModelFolders, ConfigurationIsSanitisedBeforeDecoding)
{
    const fs::path f = folder("non-finite-config");
    fs::copy(folder("float32"), f, fs::copy_options::recursive);
    std::string text = readText(f / "config.json");
    const std::string from = "\"max_symbols\": 10";
    // Guards the replacement: if the writer of the fixture formats this key differently, the test
    // stops here instead of handing npos to replace.
    ASSERT_NE(text.find(from), std::string::npos);
    // NaN is not valid JSON, so it is spliced into the text and cannot be set through the JSON
    // library.
    text.replace(text.find(from), from.size(), "\"max_symbols\": NaN");
    writeText(f / "config.json", text);
    auto model = NemotronASRModel::loadModel(f, t::DType::float32);
    // The limit becomes unset rather than keeping the 10 of the original file.
    EXPECT_FALSE(model->maxSymbols.has_value());
    // The same letters inside a vocabulary string must survive, so the sanitizing has to tell
    // strings from bare tokens.
    EXPECT_EQ(model->vocabulary[2], "▁NaN");
}

TEST_F(ModelFolders, EachBrokenFolderFailsWithItsError)
{
    struct Case {
        testmodel::BrokenVariant variant;
        std::string needle; // part of the message that names what is wrong
        // A plain function pointer is enough because the lambdas below capture nothing and convert
        // to it.
        bool (*isExpectedType)(const std::exception&);
    };
    auto moduleError = [](const std::exception& e) { return dynamic_cast<const t::ModuleError*>(&e) != nullptr; };
    // A folder without weight files gets no error of its own: the load reports the parameters left
    // unfilled, hence the module error and a needle that matches the start of encoder paths. An
    // undecodable configuration is recognized by the quoted key in its message.
    const Case cases[] = {
        {testmodel::BrokenVariant::missingConfig, "config.json",
         [](const std::exception& e) { return dynamic_cast<const parlune::FileError*>(&e) != nullptr; }},
        {testmodel::BrokenVariant::undecodableConfig, "\"joint\"",
         [](const std::exception& e) { return dynamic_cast<const ConfigDecodingError*>(&e) != nullptr; }},
        {testmodel::BrokenVariant::noWeightFiles, "encoder.", moduleError},
        {testmodel::BrokenVariant::missingWeight, "decoder.prediction.dec_rnn.lstm.1.Wh", moduleError},
        {testmodel::BrokenVariant::unusedWeight, "encoder.layers.0.self_attn.linear_extra.weight", moduleError},
        {testmodel::BrokenVariant::wrongShape, "joint.joint_net.bias", moduleError},
        {testmodel::BrokenVariant::corruptWeightFile, "model.safetensors",
         [](const std::exception& e) { return dynamic_cast<const t::SafetensorsError*>(&e) != nullptr; }},
    };
    for (const Case& c : cases) {
        const std::string name = testmodel::variantName(c.variant);
        SCOPED_TRACE(name);
        // Catches the common base class so that a wrong exception type is reported by the check
        // below, together with its message, and the remaining cases still run.
        try {
            NemotronASRModel::loadModel(folder("broken-" + name));
            ADD_FAILURE() << "loaded";
        } catch (const std::exception& e) {
            EXPECT_TRUE(c.isExpectedType(e)) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.needle), std::string::npos) << e.what();
        }
    }
    // The same missing folder gives two errors depending on the entry point: loading fails with a
    // file error, while listing the weights directly reports the folder.
    EXPECT_THROW(NemotronASRModel::loadModel(folder("no-such-folder")), parlune::FileError);
    EXPECT_THROW(weightFiles(folder("no-such-folder")), ModelFolderError);
}

// A configuration the modules cannot be built from is refused with the decoding error naming its
// key, before any weight is read: sizes the modules combine that disagree (a larger feat_in than
// the front end makes had the first streaming step read past the feature rows), sizes that would
// size allocations or overflow, numbers past the range of their type and values of the wrong type.
TEST_F(ModelFolders, RefusesConfigurationsTheModulesCannotBeBuiltFrom)
{
    // The edits in one case are applied together, which allows sizes that depend on each other to
    // change in step. An empty key is expected where the error names no single key.
    struct Case {
        std::string key;                                        // the key path the error names
        std::vector<std::pair<std::string, std::string>> edits; // JSON pointer in config.json → JSON text
    };
    // Both 15 and 17 are refused for feat_in because it must equal the 16 bands of the front end,
    // not merely cover them. Five heads fail since they do not divide a model width of 32. In the
    // combined case the joint width follows d_model and 4 divides 4096, leaving just the total to
    // object to: one square matrix of that width has 4096 * 4096 = 16777216 values, and 1024
    // layers of it make over 17 billion.
    const std::vector<Case> cases = {
        {"encoder.feat_in", {{"/encoder/feat_in", "17"}}},
        {"encoder.feat_in", {{"/encoder/feat_in", "15"}}},
        {"encoder.n_heads", {{"/encoder/n_heads", "5"}}},
        {"encoder.conv_context_size", {{"/encoder/conv_context_size", "[2, 0]"}}},
        {"encoder.att_context_size", {{"/encoder/att_context_size", "[[-9, 3]]"}}},
        {"default_att_context_size", {{"/default_att_context_size", "[56, 1e18]"}}},
        {"joint.encoder_hidden", {{"/joint/encoder_hidden", "64"}}},
        {"joint.pred_hidden", {{"/joint/pred_hidden", "16"}}},
        {"joint.num_classes", {{"/joint/num_classes", "17"}}},
        {"encoder.pos_emb_max_len", {{"/encoder/pos_emb_max_len", "1e12"}}},
        {"encoder.d_model", {{"/encoder/d_model", "1e9"}}},
        {"encoder.n_layers", {{"/encoder/n_layers", "-1"}}},
        {"preprocessor.features", {{"/preprocessor/features", "-16"}}},
        {"preprocessor.n_fft", {{"/preprocessor/n_fft", "1e12"}}},
        {"preprocessor.window_size", {{"/preprocessor/window_size", "1e39"}}},
        {"preprocessor.window_stride", {{"/preprocessor/window_stride", "1e30"}}},
        {"preprocessor.window_stride", {{"/preprocessor/window_stride", "0"}}},
        {"preprocessor.pad_to", {{"/preprocessor/pad_to", "-1"}}},
        {"prompt.num_prompts", {{"/prompt/num_prompts", "-3"}}},
        {"decoder.vocab_size", {{"/decoder/vocab_size", "1e10"}}},
        {"encoder.d_model", {{"/encoder/d_model", "\"wide\""}}},
        {"prompt.prompt_dictionary", {{"/prompt/prompt_dictionary", "[]"}}},
        {"preprocessor", {{"/preprocessor", "7"}}},
        {"max_symbols", {{"/max_symbols", "1e300"}}},
        // Each size within bounds, together far past what a model holds.
        {"",
         {{"/encoder/n_layers", "1024"},
          {"/encoder/d_model", "4096"},
          {"/encoder/n_heads", "4"},
          {"/joint/encoder_hidden", "4096"}}},
        // A number past the range of a double.
        {"", {{"/encoder/d_model", "1e309"}}},
    };
    // Read once and parsed afresh for each case, so edits do not carry over from one case to the
    // next.
    const std::string original = readText(folder("float32") / "config.json");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.edits.front().first + " = " + c.edits.front().second);
        const fs::path f = folder("refused");
        // The folder name is reused by the cases, so the previous copy has to go before the next
        // one is written.
        fs::remove_all(f);
        fs::copy(folder("float32"), f, fs::copy_options::recursive);
        nlohmann::json config = nlohmann::json::parse(original);
        // Numbers the JSON library cannot hold are written in place of a marker.
        std::vector<std::string> raw;
        for (const auto& [pointer, value] : c.edits) {
            try {
                // Parsing the replacement keeps its JSON type: 17 becomes a number, "wide" a
                // string and [] a list.
                config[nlohmann::json::json_pointer(pointer)] = nlohmann::json::parse(value);
            } catch (const nlohmann::json::exception&) {
                // The marker takes its number from the list's size before the push, so the first
                // is @raw0 and matches index 0 in the loop below.
                config[nlohmann::json::json_pointer(pointer)] = "@raw" + std::to_string(raw.size());
                raw.push_back(value);
            }
        }
        std::string text = config.dump();
        for (size_t r = 0; r < raw.size(); ++r) {
            // The search includes the quotes that dump puts around a string, so the replacement
            // leaves a bare number such as 1e309 and not a quoted one.
            const std::string marker = "\"@raw" + std::to_string(r) + "\"";
            text.replace(text.find(marker), marker.size(), raw[r]);
        }
        writeText(f / "config.json", text);
        try {
            NemotronASRModel::loadModel(f, t::DType::float32);
            ADD_FAILURE() << "loaded";
        } catch (const ConfigDecodingError& e) {
            // Compares the full key path, so an error that blames a different key fails the case
            // even though the load was refused.
            EXPECT_EQ(e.keyPath(), c.key) << e.what();
        } catch (const std::exception& e) {
            // Reached when the load fails later or for another reason, for example on a weight
            // that does not fit. That counts as a failure, because the configuration has to be
            // refused first.
            ADD_FAILURE() << "not the decoding error: " << e.what();
        }
    }
}
