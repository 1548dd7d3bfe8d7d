// Loading model folders: configuration forms, quantisation settings, skipped tensors, end tokens,
// and faults that must name the tensor.

#include "Fixtures.h"

#include "platform/language_model_runtime/ModelFactory.h"
#include "tensor/Layers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>

namespace parlune::language_model::testing {
namespace {

using nlohmann::json;

// One way to spoil an otherwise loadable folder: the tensor under key is either left out or
// written with another shape, and the load must fail with the given kind.
struct BrokenCase {
    Family family;
    // The name as stored in the file, with its "language_model." prefix, since the error message
    // is searched for this same text.
    std::string key;
    std::optional<tensor::Shape> shape; // none: the tensor is left out
    ModelLoadErrorKind kind;
};

class BrokenFolder : public ::testing::TestWithParam<BrokenCase> {};

// Spoils exactly one tensor through the fixture options, loads the folder and checks both the kind
// of the error and the key in its text.
TEST_P(BrokenFolder, FailsNamingTheTensor)
{
    const BrokenCase& c = GetParam();
    test_models::FixtureOptions options;
    if (c.shape)
        options.reshape[c.key] = *c.shape;
    else
        options.omit.insert(c.key);
    TempModel folder(c.family, options);
    // Catches the loader's own error type alone; an exception of another type escapes and fails
    // the test.
    try {
        loadModelContext({folder.path(), {}, {}});
        FAIL() << "loaded a folder without a valid " << c.key;
    } catch (const ModelLoadError& e) {
        EXPECT_EQ(e.kind(), c.kind);
        // The quotes are part of the search, so a longer key that merely contains this one does
        // not count as naming it.
        EXPECT_NE(std::string(e.what()).find("\"" + c.key + "\""), std::string::npos) << e.what();
    }
}

// Layer keys as the files store them. Once loaded, the same modules are addressed without
// "language_model.", as in "model.layers.0.linear_attn.in_proj_b".
const std::string G = "language_model.model.layers.";
// Empty braces for the shape mean the tensor is omitted. In the last case a row of 64 inputs takes
// 64 * 8 / 32 = 16 packed words at 8 bits but only 8 at 4 bits, so {4, 8} is refused. Tests are
// named by index because the keys contain dots, which test names may not.
INSTANTIATE_TEST_SUITE_P(
    Keys, BrokenFolder,
    ::testing::Values(
        BrokenCase{Family::gemma3, G + "1.self_attn.k_norm.weight", {}, ModelLoadErrorKind::missingWeight},
        BrokenCase{Family::gemma3, "language_model.model.embed_tokens.scales", {}, ModelLoadErrorKind::missingWeight},
        BrokenCase{Family::gemma3, G + "2.mlp.up_proj.scales", tensor::Shape{128, 1}, ModelLoadErrorKind::wrongShape},
        BrokenCase{Family::gemma3, G + "0.pre_feedforward_layernorm.weight", tensor::Shape{65},
                   ModelLoadErrorKind::wrongShape},
        BrokenCase{Family::qwen3_5, G + "0.linear_attn.A_log", {}, ModelLoadErrorKind::missingWeight},
        BrokenCase{Family::qwen3_5, G + "3.self_attn.q_proj.weight", tensor::Shape{128, 8},
                   ModelLoadErrorKind::wrongShape},
        BrokenCase{Family::qwen3_5, G + "1.linear_attn.conv1d.weight", tensor::Shape{256, 3, 1},
                   ModelLoadErrorKind::wrongShape},
        // Layer 0's in_proj_b is 8-bit: 4-bit-sized packed words do not fit it.
        BrokenCase{Family::qwen3_5, G + "0.linear_attn.in_proj_b.weight", tensor::Shape{4, 8},
                   ModelLoadErrorKind::wrongShape}),
    [](const ::testing::TestParamInfo<BrokenCase>& p) { return std::to_string(p.index); });

// Checks the formats through the packed copies and the skipped tensors through the parameter map,
// both taken from one loaded context.
TEST(ModelLoading, ReadsPerModuleQuantisationAndSkipsNonTextTensors)
{
    test_models::FixtureOptions options;
    // An extra tensor outside the text model; loading must succeed and leave it out of the
    // parameters.
    options.add["mtp.fc.weight"] = {8, 16};
    TempModel folder(Family::qwen3_5, options);
    auto context = loadModelContext({folder.path(), {}, {}});
    const auto params = context.model->weights().parameterMap();
    // The loaded matrices are held by their packed copies, made in each module's own format.
    std::map<std::string, std::shared_ptr<const tensor::kernels::PackedWeights>> packed;
    // Modules of other types fail the cast and are passed over. A path absent from the map later
    // makes at() throw, which fails the test.
    for (const auto& [path, module] : context.model->weights().modules())
        if (const auto* q = dynamic_cast<const tensor::QuantizedLinear*>(module))
            packed[path] = q->packedAlone();
    // 8-bit, groups of 64, over 64 inputs.
    const auto& b0 = packed.at("model.layers.0.linear_attn.in_proj_b");
    // Stops here on a null pointer, before the lines below dereference it.
    ASSERT_TRUE(b0);
    EXPECT_EQ(b0->q.bits, 8);
    EXPECT_EQ(b0->q.groupSize, 64);
    EXPECT_EQ(b0->N, 4);
    EXPECT_EQ(b0->K, 64);
    // Elsewhere the default 4-bit groups of 32.
    const auto& b1 = packed.at("model.layers.1.linear_attn.in_proj_b");
    ASSERT_TRUE(b1);
    EXPECT_EQ(b1->q.bits, 4);
    EXPECT_EQ(b1->q.groupSize, 32);
    for (const auto& [key, array] : params) {
        // Searching backwards from position 0 can match only at the start, so npos means the key
        // does not begin with this prefix.
        EXPECT_EQ(key.rfind("vision", 0), std::string::npos);
        EXPECT_EQ(key.rfind("mtp", 0), std::string::npos);
    }
    EXPECT_EQ(context.config.layerKinds.back(), LayerKind::fullAttention);
    EXPECT_EQ(context.config.rotaryDims(), 8);
}

TEST(ModelLoading, AcceptsConvolutionWeightsWithTheUnitAxisSqueezed)
{
    test_models::FixtureOptions options;
    // The four-step kernel without its trailing axis of 1. The broken case {256, 3, 1} above shows
    // that a different kernel length is still refused.
    options.reshape[G + "0.linear_attn.conv1d.weight"] = {256, 4};
    TempModel folder(Family::qwen3_5, options);
    EXPECT_NO_THROW(loadModelContext({folder.path(), {}, {}}));
}

// The keys alone mark this layout, and the error must be unsupportedModel rather than a report of
// the first missing weight. The message has to name both the layout and the key prefix, so that a
// user can tell what is wrong with the folder.
TEST(ModelLoading, RefusesASourceCheckpointAsAnUnsupportedLayout)
{
    test_models::FixtureOptions options;
    options.qwenLayout = test_models::QwenLayout::sourceKeys;
    TempModel folder(Family::qwen3_5, options);
    try {
        loadModelContext({folder.path(), {}, {}});
        FAIL() << "loaded a folder in the source layout";
    } catch (const ModelLoadError& e) {
        EXPECT_EQ(e.kind(), ModelLoadErrorKind::unsupportedModel);
        EXPECT_NE(std::string(e.what()).find("source layout"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("model.language_model."), std::string::npos) << e.what();
    }
}

// The second field of the load request lists extra end tokens as text, which the model's tokenizer
// turns into ids.
TEST(ModelLoading, CollectsEndTokensFromConfigTokenizerAndCaller)
{
    TempModel gemma(Family::gemma3);
    auto g = loadModelContext({gemma.path(), {"<start_of_turn>"}, {}});
    // The whole vector is compared, so the ids must come out in ascending order with no repeats.
    EXPECT_EQ(g.eosTokenIds, (std::vector<TokenId>{1, 5, 6}));
    TempModel qwen(Family::qwen3_5);
    auto q = loadModelContext({qwen.path(), {"<|im_end|>", "<|endoftext|>"}, {}});
    EXPECT_EQ(q.eosTokenIds, (std::vector<TokenId>{258, 260}));
    EXPECT_TRUE(q.isEndOfSequence(258));
    // 259 lies between the two end tokens: the test is for membership, not for a range of ids.
    EXPECT_FALSE(q.isEndOfSequence(259));
    try {
        // A string that the tokenizer does not know as a token is refused instead of being
        // dropped, as generation would otherwise run past the end the caller asked for.
        loadModelContext({qwen.path(), {"<no such token>"}, {}});
        FAIL();
    } catch (const ModelLoadError& e) {
        EXPECT_EQ(e.kind(), ModelLoadErrorKind::invalidTokens);
    }
}

TEST(ModelLoading, CountsTokensWithTheModelsTokenizer)
{
    TempModel gemma(Family::gemma3);
    auto g = loadModelContext({gemma.path(), {}, {}});
    // <bos>, "▁the" (two merges), "▁", "b" — the default encoding adds <bos>.
    EXPECT_EQ(g.countTokens(" the b"), 4u);
}

// The text must be well-formed JSON: a syntax error throws the JSON library's exception before the
// configuration code is reached.
ModelConfig parse(const std::string& text)
{
    return ModelConfig::fromJson(json::parse(text));
}

// The flat form has the model's fields at the top level, the nested one puts them under
// text_config. Both must yield the same kind of ModelConfig, and bad input must yield the right
// error kind.
TEST(ModelConfigParsing, FlatAndNestedFormsAndTheirErrors)
{
    const auto flat =
        parse(R"({"model_type":"gemma3_text","hidden_size":8,"intermediate_size":16,"num_hidden_layers":12,
        "num_attention_heads":2,"num_key_value_heads":1,"head_dim":4,"vocab_size":10,"eos_token_id":1})");
    EXPECT_EQ(flat.family, ModelFamily::gemma3);
    // Guards the indexing below, which would read past the end of a shorter list.
    ASSERT_EQ(flat.numLayers(), 12);
    // Without layer_types every sixth layer is full attention: of 12 layers, those with index 5
    // and 11.
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(flat.layerKinds[size_t(i)],
                  (i == 5 || i == 11) ? LayerKind::fullAttention : LayerKind::slidingAttention);
    EXPECT_FALSE(flat.quantization);
    // A single number becomes a list of one; the nested form below gives a list directly.
    EXPECT_EQ(flat.eosTokenIds, (std::vector<std::int32_t>{1}));

    // The quantisation settings sit beside text_config, not in it. Their default is 4 bits in
    // groups of 64, and the entry set to false exempts one module.
    const auto nested = parse(R"({"model_type":"qwen3_5","quantization_config":{"group_size":64,"bits":4,
        "language_model.model.layers.0.mlp.gate_proj":false},"text_config":{"model_type":"qwen3_5_text","hidden_size":64,
        "intermediate_size":16,"num_hidden_layers":8,"num_attention_heads":2,"num_key_value_heads":1,"head_dim":4,
        "vocab_size":10,"linear_num_key_heads":1,"linear_num_value_heads":2,"linear_key_head_dim":4,"linear_value_head_dim":4,
        "rope_theta":5.0,"partial_rotary_factor":0.5,"eos_token_id":[3,4]}})");
    EXPECT_EQ(nested.family, ModelFamily::qwen3_5);
    // For this family every fourth layer is full attention and the others are linear, so 3 is full
    // and 4 starts the next round.
    EXPECT_EQ(nested.layerKinds[3], LayerKind::fullAttention);
    EXPECT_EQ(nested.layerKinds[4], LayerKind::linearAttention);
    // Half of each head's 4 dimensions: 4 * 0.5 = 2.
    EXPECT_EQ(nested.rotaryDims(), 2);
    EXPECT_EQ(nested.ropeTheta, 5.0f);
    EXPECT_EQ(nested.eosTokenIds, (std::vector<std::int32_t>{3, 4}));
    // The path comes without the file prefix, which is passed separately; the two joined give the
    // key of the false entry.
    EXPECT_FALSE(nested.quantizationFor("model.layers.0.mlp.gate_proj", "language_model.", 64));
    // No entry of its own, so the default applies: 64 inputs make one whole group of 64.
    EXPECT_TRUE(nested.quantizationFor("model.layers.1.mlp.gate_proj", "language_model.", 64));
    EXPECT_FALSE(nested.quantizationFor("model.layers.1.mlp.down_proj", "language_model.", 16)); // not whole groups

    // Gives the kind of the refusal, or nothing if the text was accepted, so an accepted
    // configuration fails the comparison too.
    auto kindOf = [](const std::string& text) -> std::optional<ModelLoadErrorKind> {
        try {
            parse(text);
        } catch (const ModelLoadError& e) {
            return e.kind();
        }
        return std::nullopt;
    };
    EXPECT_EQ(kindOf(R"({"model_type":"llama"})"), ModelLoadErrorKind::unsupportedModel);
    EXPECT_EQ(kindOf(R"({"model_type":"gemma3_text","num_attention_heads":"eight"})"),
              ModelLoadErrorKind::invalidConfig);
    // Three attention heads cannot be divided evenly among two key-value heads.
    EXPECT_EQ(kindOf(R"({"model_type":"gemma3_text","hidden_size":8,"intermediate_size":16,"num_hidden_layers":2,
        "num_attention_heads":3,"num_key_value_heads":2,"vocab_size":10})"),
              ModelLoadErrorKind::invalidConfig);
    EXPECT_EQ(kindOf(R"({"model_type":"gemma3_text","hidden_size":8,"intermediate_size":16,"num_hidden_layers":2,
        "num_attention_heads":2,"vocab_size":10,"quantization":{"bits":7}})"),
              ModelLoadErrorKind::invalidConfig);
    // The settings are well formed but ask for a mode that is not handled, hence unsupportedModel
    // and not invalidConfig.
    EXPECT_EQ(kindOf(R"({"model_type":"gemma3_text","hidden_size":8,"intermediate_size":16,"num_hidden_layers":2,
        "num_attention_heads":2,"num_key_value_heads":1,"vocab_size":10,"quantization":{"bits":4,"group_size":32,"mode":"mxfp4"}})"),
              ModelLoadErrorKind::unsupportedModel);
}

TEST(ModelConfigParsing, SparseGemmaTextConfigTakesTheTextDefaults)
{
    // The 4B multimodal configuration lists only what differs from the Gemma 3 text defaults.
    const auto c = parse(R"({"model_type":"gemma3","text_config":{"hidden_size":2560,"intermediate_size":10240,
        "model_type":"gemma3_text","num_hidden_layers":34,"rope_scaling":{"factor":8.0,"rope_type":"linear"},
        "sliding_window":1024},"vision_config":{"model_type":"siglip_vision_model"}})");
    // The two sizes, the layer count, the rope factor and the window come from the text above; the
    // remaining values checked here are defaults.
    EXPECT_EQ(c.family, ModelFamily::gemma3);
    EXPECT_EQ(c.hiddenSize, 2560);
    EXPECT_EQ(c.intermediateSize, 10240);
    EXPECT_EQ(c.vocabSize, 262208);
    EXPECT_EQ(c.attentionHeads, 8);
    EXPECT_EQ(c.keyValueHeads, 4);
    EXPECT_EQ(c.headDim, 256);
    EXPECT_EQ(c.queryPreAttentionScalar, 256.0f);
    EXPECT_EQ(c.rmsNormEps, 1e-6f);
    EXPECT_EQ(c.ropeTheta, 1e6f);
    EXPECT_EQ(c.ropeLocalTheta, 1e4f);
    EXPECT_EQ(c.ropeLinearScale, 8.0f);
    EXPECT_EQ(c.slidingWindow, 1024);
    EXPECT_TRUE(c.normWeightsAddOne);
    ASSERT_EQ(c.numLayers(), 34);
    // The last layer gets no special treatment: full attention falls on 5, 11, 17, 23 and 29, and
    // layer 33 stays sliding because 34 % 6 is 4.
    for (int i = 0; i < 34; ++i)
        EXPECT_EQ(c.layerKinds[size_t(i)], (i + 1) % 6 == 0 ? LayerKind::fullAttention : LayerKind::slidingAttention)
            << "layer " << i;
    // With no sliding_window either, the text default.
    EXPECT_EQ(parse(R"({"model_type":"gemma3_text"})").slidingWindow, 4096);
}

// The sliding layers' theta goes to ropeLocalTheta, the full layers' theta and factor to ropeTheta
// and ropeLinearScale.
TEST(ModelConfigParsing, GemmaRopeParametersPerLayerType)
{
    const auto c = parse(R"({"model_type":"gemma3_text","num_hidden_layers":6,"rope_parameters":{
        "sliding_attention":{"rope_type":"default","rope_theta":20000.0},
        "full_attention":{"rope_type":"linear","rope_theta":500000.0,"factor":8.0}}})");
    EXPECT_EQ(c.ropeLocalTheta, 20000.0f);
    EXPECT_EQ(c.ropeTheta, 500000.0f);
    EXPECT_EQ(c.ropeLinearScale, 8.0f);

    struct Refused {
        const char* rope;
        ModelLoadErrorKind kind;
    };
    // In turn: parameters not split by layer type, a rope type that is not handled, and linear
    // scaling on the sliding layers, though the full layers accept it.
    for (const Refused& r : {
             Refused{R"({"rope_theta":10000.0})", ModelLoadErrorKind::invalidConfig},
             Refused{R"({"sliding_attention":{"rope_type":"default"},
                "full_attention":{"rope_type":"yarn","factor":8.0}})",
                     ModelLoadErrorKind::unsupportedModel},
             Refused{R"({"sliding_attention":{"rope_type":"linear","factor":2.0},
                "full_attention":{"rope_type":"default"}})",
                     ModelLoadErrorKind::unsupportedModel},
         }) {
        try {
            parse(std::string(R"({"model_type":"gemma3_text","rope_parameters":)") + r.rope + "}");
            // Records the failure without leaving the function, so the remaining cases still run.
            ADD_FAILURE() << "accepted " << r.rope;
        } catch (const ModelLoadError& e) {
            EXPECT_EQ(e.kind(), r.kind) << r.rope;
            EXPECT_NE(std::string(e.what()).find("rope"), std::string::npos) << e.what();
        }
    }
}

// Values that size arrays or loops are bounded, and numbers out of range or of the wrong type are the
// loader's own error, never the JSON library's exception or a conversion that wraps.
TEST(ModelConfigParsing, RefusesSizesOutOfBoundsOrOfTheWrongType)
{
    const auto gemma = json::parse(R"({"model_type":"gemma3_text","hidden_size":8,"intermediate_size":16,
        "num_hidden_layers":2,"num_attention_heads":2,"num_key_value_heads":1,"head_dim":4,"vocab_size":10})");
    const auto qwen = json::parse(R"({"model_type":"qwen3_5","hidden_size":8,"intermediate_size":16,
        "num_hidden_layers":4,"num_attention_heads":2,"vocab_size":10,"linear_num_key_heads":1,
        "linear_num_value_heads":2,"linear_key_head_dim":4,"linear_value_head_dim":4})");
    // Both bases must load as they are; otherwise the refusals below could come from the base and
    // not from the one key each case changes.
    ASSERT_NO_THROW(ModelConfig::fromJson(gemma));
    ASSERT_NO_THROW(ModelConfig::fromJson(qwen));
    // An integral float is a count like any other.
    auto withFloat = gemma;
    // 2.0 is accepted since it has no fractional part, while 2.5 is among the refused values
    // below.
    withFloat["num_hidden_layers"] = 2.0;
    EXPECT_EQ(ModelConfig::fromJson(withFloat).numLayers(), 2);

    struct Case {
        const json* base;
        const char* key;
        const char* value; // JSON text
    };
    // Several values would look valid after a careless conversion. 4294967297 is 2^32 + 1 and
    // wraps to 1 in 32 bits, 4294967296 wraps to 0, and 18446744073709551615 becomes -1 as a
    // signed 64-bit number. 1e39 fits a double but exceeds the largest float, about 3.4e38.
    const Case cases[] = {
        {&gemma, "num_hidden_layers", "1e10"},
        {&gemma, "num_hidden_layers", "-3"},
        {&gemma, "num_hidden_layers", "2.5"},
        {&gemma, "num_hidden_layers", "\"2\""},
        {&gemma, "hidden_size", "18446744073709551615"},
        {&gemma, "head_dim", "1e39"},
        {&gemma, "num_attention_heads", "-2"},
        {&gemma, "num_key_value_heads", "4294967297"},
        {&gemma, "sliding_window", "1e39"},
        {&gemma, "sliding_window_pattern", "0"},
        {&gemma, "rms_norm_eps", "1e39"},
        {&gemma, "rms_norm_eps", "-1"},
        {&gemma, "rms_norm_eps", "0"}, // a row of zeros would be divided by zero
        {&qwen, "rms_norm_eps", "0"},
        {&gemma, "rope_theta", "\"fast\""},
        {&gemma, "query_pre_attn_scalar", "0"},
        {&gemma, "layer_types", "[1, 2]"},
        {&gemma, "eos_token_id", "4294967296"},
        {&gemma, "quantization", R"({"group_size": 1e39, "bits": 4})"},
        {&qwen, "linear_num_key_heads", "0"},
        {&qwen, "linear_conv_kernel_dim", "1e12"},
        {&qwen, "full_attention_interval", "-1"},
        {&qwen, "partial_rotary_factor", "2"},
        {&qwen, "layer_types", "[[]]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + ": " + c.value);
        // A copy, so that each case changes one key of an intact base.
        auto config = *c.base;
        // Parsed as JSON so that a case can supply any type: "\"2\"" arrives as a string, 2.5 as a
        // number. This happens outside the try block, so the values must be ones the JSON library
        // itself accepts.
        config[c.key] = json::parse(c.value);
        try {
            ModelConfig::fromJson(config);
            ADD_FAILURE() << "accepted";
        } catch (const ModelLoadError& e) {
            EXPECT_EQ(e.kind(), ModelLoadErrorKind::invalidConfig) << e.what();
        }
    }

    // Each size within bounds, but together a matrix of 2^40 elements.
    auto huge = gemma;
    // 65536 is 2^16 and 1 << 24 is 2^24, so the limit has to be on the product, computed in a type
    // that holds 2^40.
    huge["hidden_size"] = 65536;
    huge["vocab_size"] = 1 << 24;
    EXPECT_THROW(ModelConfig::fromJson(huge), ModelLoadError);
    // Too many layer_types entries.
    auto listed = gemma;
    // The entries are a valid layer type, so it is their number that is refused, not their
    // content.
    listed["layer_types"] = json(std::vector<std::string>(5000, "full_attention"));
    EXPECT_THROW(ModelConfig::fromJson(listed), ModelLoadError);

    // A number beyond a double, from the file.
    const auto folder = std::filesystem::temp_directory_path() / ("parlune-lm-config-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // load() reads it.
    std::ofstream(folder / "config.json") << R"({"model_type":"gemma3_text","hidden_size":8,"intermediate_size":16,
        "num_hidden_layers":1e309,"num_attention_heads":2,"vocab_size":10})";
    try {
        ModelConfig::load(folder);
        // Does not return, so the folder is still removed below.
        ADD_FAILURE() << "accepted 1e309";
    } catch (const ModelLoadError& e) {
        EXPECT_EQ(e.kind(), ModelLoadErrorKind::invalidConfig) << e.what();
    }
    std::filesystem::remove_all(folder);
}

TEST(ModelLoading, MissingFilesAreReported)
{
    // The folder exists but holds nothing, so the error concerns the files expected in it. The
    // process id keeps test processes running side by side apart.
    const auto empty = std::filesystem::temp_directory_path() / ("parlune-lm-empty-" + std::to_string(::getpid()));
    std::filesystem::create_directories(empty);
    try {
        loadModelContext({empty, {}, {}});
        FAIL();
    } catch (const ModelLoadError& e) {
        EXPECT_EQ(e.kind(), ModelLoadErrorKind::missingFile);
    }
    std::filesystem::remove_all(empty);
}

} // namespace
} // namespace parlune::language_model::testing
