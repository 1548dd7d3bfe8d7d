/*
 * Feeds JSON text to the configuration parser, the quantization reader and the encoders, and
 * compares the results with exact expected values. Most inputs come from two small builders that
 * supply the required decoder and joint sections, so a test spells out just the keys it is about.
 * The cases run from defaults and accepted spellings through error key paths to encoding back to
 * JSON, then to the sanitizing step that has to run before parsing when the text holds bare
 * non-finite numbers. The tests share no mutable state and can run in any order.
 */
#include "streaming_recognizer/NemotronASRConfig.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace parlune::asr;
using nlohmann::json;

namespace {

// Members without the enclosing braces, so withSections can put more members after them and close
// the object itself.
const char* kSections =
    R"("decoder": {"pred_hidden": 640, "pred_rnn_layers": 2, "vocab_size": 1024, "blank_as_pad": true},
  "joint": {"joint_hidden": 640, "activation": "relu", "encoder_hidden": 1024, "pred_hidden": 640, "num_classes": 1024})";

// The extra text must be one or more complete members without a leading comma, since the separator
// is added here. With empty extra no comma is written, because a trailing one would make the text
// invalid JSON.
std::string withSections(const std::string& extra = "")
{
    return "{" + std::string(kSections) + (extra.empty() ? "" : ", " + extra) + "}";
}

// An empty body yields "encoder": {}, a section that is present but leaves its keys to their
// defaults.
NemotronASRConformerConfig encoderWith(const std::string& body)
{
    return parseNemotronASRConfig(withSections("\"encoder\": {" + body + "}")).encoder;
}

} // namespace

TEST(NemotronASRConfig, OnlyRequiredSectionsGiveEveryDefault)
{
    NemotronASRConfig c = parseNemotronASRConfig(withSections());
    const auto& p = c.preprocessor;
    EXPECT_EQ(p.sampleRate, 16000);
    EXPECT_EQ(p.features, 128);
    EXPECT_EQ(p.nFft, 512);
    // Floats are compared exactly, here and below: a default must be the same float as the
    // literal, not merely close to it.
    EXPECT_EQ(p.windowSize, 0.025f);
    EXPECT_EQ(p.windowStride, 0.01f);
    EXPECT_EQ(p.window, "hann");
    EXPECT_EQ(p.preemph, 0.97f);
    EXPECT_EQ(p.dither, 0.00001f);
    EXPECT_EQ(p.normalize, "NA");
    EXPECT_EQ(p.logZeroGuardValue, std::ldexp(1.0f, -24));
    EXPECT_EQ(p.padTo, 0);
    EXPECT_EQ(p.padValue, 0.0f);
    // 0.025 s at 16000 Hz is 400 samples and 0.01 s is 160. The float 0.01f lies slightly below
    // 0.01, so a product taken in double comes to about 159.9999964, and truncating that would
    // give 159.
    EXPECT_EQ(p.winLength(), 400);
    EXPECT_EQ(p.hopLength(), 160);

    const auto& e = c.encoder;
    EXPECT_EQ(e.featIn, 128);
    EXPECT_EQ(e.nLayers, 24);
    EXPECT_EQ(e.dModel, 1024);
    EXPECT_EQ(e.nHeads, 8);
    EXPECT_EQ(e.ffExpansionFactor, 4);
    EXPECT_EQ(e.subsamplingFactor, 8);
    EXPECT_EQ(e.subsamplingConvChannels, 256);
    EXPECT_EQ(e.convKernelSize, 9);
    EXPECT_TRUE(e.causalDownsampling);
    EXPECT_TRUE(e.convContextSize.isCausal());
    EXPECT_EQ(e.convNormType, "layer_norm");
    EXPECT_EQ(e.selfAttentionModel, "rel_pos");
    EXPECT_EQ(e.attContextStyle, "chunked_limited");
    EXPECT_EQ(e.attContextSize, (std::vector<std::vector<int64_t>>{{56, 13}}));
    EXPECT_EQ(e.posEmbMaxLen, 5000);
    EXPECT_FALSE(e.useBias);
    EXPECT_FALSE(e.xscaling);

    EXPECT_EQ(c.prompt.numPrompts, 128);
    EXPECT_EQ(c.prompt.promptHidden, 2048);
    EXPECT_TRUE(c.prompt.promptDictionary.empty());
    EXPECT_TRUE(c.vocabulary.empty());
    EXPECT_EQ(c.defaultLanguage, "auto");
    // The top-level default repeats the one pair in the encoder's list, but it is a flat list
    // rather than a list of pairs.
    EXPECT_EQ(c.defaultAttContextSize, (std::vector<int64_t>{56, 13}));
    EXPECT_FALSE(c.maxSymbols.has_value());
    EXPECT_EQ(c.modelType, "nemotron_asr");

    EXPECT_EQ(c.decoder.predHidden, 640);
    EXPECT_TRUE(c.decoder.blankAsPad);
    EXPECT_EQ(c.joint.activation, "relu");
    EXPECT_EQ(c.joint.numClasses, 1024);

    // Null sections count as absent.
    NemotronASRConfig nulls =
        parseNemotronASRConfig(withSections(R"("encoder": null, "preprocessor": null, "prompt": null)"));
    EXPECT_EQ(nulls, c);
}

TEST(NemotronASRConfig, ConvContextSizeForms)
{
    // left and right are compared just for explicit sizes; the causal rows carry zeros as filler.
    struct Case {
        const char* json;
        bool causal;
        int64_t left, right;
    };
    // The word is matched without regard to case, and null means causal like an absent key. A list
    // is explicit even when empty: missing entries become 0 and entries past the second are
    // ignored, so [70, 13, 5] gives left 70 and right 13.
    const Case cases[] = {
        {R"("causal")", true, 0, 0}, {R"("CaUsAl")", true, 0, 0},    {"null", true, 0, 0},    {"[]", false, 0, 0},
        {"[70]", false, 70, 0},      {"[70, 13, 5]", false, 70, 13}, {"[8, 0]", false, 8, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.json);
        auto c = encoderWith(std::string("\"conv_context_size\": ") + k.json).convContextSize;
        EXPECT_EQ(c.isCausal(), k.causal);
        if (!k.causal) {
            EXPECT_EQ(c, NemotronASRConvContextSize::explicitSize(k.left, k.right));
        }
    }
    EXPECT_EQ(encoderWith("").convContextSize, NemotronASRConvContextSize::causal());
    // Equality has to look at the kind as well as the numbers, or an explicit 0, 0 would pass for
    // causal.
    EXPECT_NE(NemotronASRConvContextSize::causal(), NemotronASRConvContextSize::explicitSize(0, 0));
}

TEST(NemotronASRConfig, ErrorsNameTheKeyPath)
{
    // The path joins object keys with dots and puts list positions in brackets, counted from 0. An
    // empty path stands for the document itself, as when the root is a list.
    struct Case {
        std::string text;
        std::string path;
    };
    const Case cases[] = {
        {R"({"joint": {"joint_hidden": 1, "activation": "relu", "encoder_hidden": 1, "pred_hidden": 1, "num_classes": 1}})",
         "decoder"},
        {withSections(R"("encoder": {"conv_context_size": "left"})"), "encoder.conv_context_size"},
        {withSections(R"("encoder": {"d_model": "wide"})"), "encoder.d_model"},
        {withSections(R"("encoder": {"att_context_size": [[56, "x"]]})"), "encoder.att_context_size[0][1]"},
        {withSections(R"("encoder": {"att_context_size": {"a": 1}})"), "encoder.att_context_size"},
        {withSections(R"("preprocessor": {"window_size": "0.025"})"), "preprocessor.window_size"},
        {withSections(R"("prompt": {"prompt_dictionary": {"en-US": "one"}})"), "prompt.prompt_dictionary.en-US"},
        {withSections(R"("vocabulary": ["a", 3])"), "vocabulary[1]"},
        {withSections(R"("max_symbols": 1.5)"), "max_symbols"},
        {withSections(R"("encoder": {"use_bias": 1})"), "encoder.use_bias"},
        {R"({"decoder": {"pred_hidden": 640, "pred_rnn_layers": 2, "vocab_size": null, "blank_as_pad": true},
            "joint": {"joint_hidden": 1, "activation": "relu", "encoder_hidden": 1, "pred_hidden": 1, "num_classes": 1}})",
         "decoder.vocab_size"},
        {R"([1, 2])", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        try {
            parseNemotronASRConfig(k.text);
            // ADD_FAILURE records the failure without throwing, so reaching it does not enter the
            // handler below.
            ADD_FAILURE() << "decoded";
        } catch (const ConfigDecodingError& e) {
            EXPECT_EQ(e.keyPath(), k.path);
            // The message quotes the key path when there is one; for the root there is nothing to
            // look for.
            if (!k.path.empty()) {
                EXPECT_NE(std::string(e.what()).find("\"" + k.path + "\""), std::string::npos) << e.what();
            }
        }
    }
}

TEST(NemotronASRConfig, OptionalValuesAndLists)
{
    EXPECT_FALSE(parseNemotronASRConfig(withSections(R"("max_symbols": null)")).maxSymbols.has_value());
    // Zero is a value of its own here: comparing with 0 would fail on an empty optional, so 0 must
    // not be folded into "not set".
    EXPECT_EQ(parseNemotronASRConfig(withSections(R"("max_symbols": 0)")).maxSymbols, 0);
    // A number written with a fraction point is accepted when it is whole; 1.5 for the same key is
    // an error in the cases above.
    EXPECT_EQ(parseNemotronASRConfig(withSections(R"("max_symbols": 3.0)")).maxSymbols, 3);
    // A list that is present but empty stays empty; the default of 56, 13 applies to an absent
    // key.
    EXPECT_TRUE(
        parseNemotronASRConfig(withSections(R"("default_att_context_size": [])")).defaultAttContextSize.empty());
    EXPECT_TRUE(encoderWith(R"("att_context_size": [])").attContextSize.empty());
    // The three flags are set opposite to their defaults so that ignoring one of them would show.
    // The unknown key must not fail the parse.
    auto e =
        encoderWith(R"("causal_downsampling": false, "use_bias": true, "xscaling": true, "unknown_key": {"x": 1})");
    EXPECT_FALSE(e.causalDownsampling);
    EXPECT_TRUE(e.useBias);
    EXPECT_TRUE(e.xscaling);
    auto c = parseNemotronASRConfig(
        withSections(R"("prompt": {"num_prompts": 4, "prompt_dictionary": {"en-US": 1, "auto": 3}})"));
    EXPECT_EQ(c.prompt.promptDictionary, (std::map<std::string, int64_t>{{"auto", 3}, {"en-US", 1}}));
    // Defaults are filled in key by key, so a prompt section that sets other keys still gets 2048
    // here.
    EXPECT_EQ(c.prompt.promptHidden, 2048);
}

TEST(NemotronASRConfig, EncodeWritesSameKeysAndRoundTrips)
{
    auto c = parseNemotronASRConfig(withSections(
        R"("vocabulary": ["<unk>", "▁a"], "max_symbols": 5, "encoder": {"conv_context_size": [4, 0], "n_layers": 2})"));
    nlohmann::ordered_json j = encode(c);
    // ordered_json keeps insertion order, which makes the position of the first key something the
    // encoder decides.
    EXPECT_EQ(j.begin().key(), "model_type");
    // Widening the float 0.025f to double would print about 0.0250000004, so the encoder has to
    // write the short decimal that reads back as the same float.
    EXPECT_EQ(j["preprocessor"]["window_size"].dump(), "0.025");
    EXPECT_EQ(static_cast<float>(j["preprocessor"]["log_zero_guard_value"].get<double>()), std::ldexp(1.0f, -24));
    EXPECT_EQ(j["encoder"]["conv_context_size"], nlohmann::ordered_json::array({4, 0}));
    EXPECT_EQ(encode(NemotronASRConvContextSize::causal()), "causal");
    EXPECT_EQ(parseNemotronASRConfig(j.dump()), c);

    c.maxSymbols.reset();
    // An unset optional leaves its key out instead of writing null.
    EXPECT_FALSE(encode(c).contains("max_symbols"));

    NemoPredictConfig pc{true, 10, {8, 1, std::nullopt}};
    EXPECT_FALSE(encode(pc)["prednet"].contains("rnn_hidden_size"));
    // Dumping and parsing again turns the ordered object into the plain json type that the decoder
    // is given.
    EXPECT_EQ(decodeNemoPredictConfig(json::parse(encode(pc).dump())), pc);
    NemoJointConfig jc{10, {"a"}, {8, "tanh", 16, 8}, 0};
    EXPECT_EQ(encode(jc)["num_extra_outputs"], 0);
    json noExtra = json::parse(encode(jc).dump());
    // Zero extra outputs is written out, yet a file without the key must decode to the same value.
    noExtra.erase("num_extra_outputs");
    EXPECT_EQ(decodeNemoJointConfig(noExtra), jc);
}

TEST(NemotronASRConfig, SanitizingTurnsBareNonFiniteTokensIntoNull)
{
    // The last vocabulary piece holds an escaped quote followed by NaN. Taking that quote for the
    // end of the string would make the NaN look like a bare token and damage the piece.
    std::string raw = withSections(
        R"("max_symbols": NaN, "preprocessor": {"dither": -Infinity, "preemph": Infinity}, "vocabulary": ["▁NaN", "Infinity", "-Infinity\"NaN"])");
    // Once the tokens are null, the optional limit reads as unset and the two numbers take their
    // defaults, as null does elsewhere.
    auto c = parseNemotronASRConfig(sanitizeConfigData(raw));
    EXPECT_FALSE(c.maxSymbols.has_value());
    EXPECT_EQ(c.preprocessor.dither, 0.00001f);
    EXPECT_EQ(c.preprocessor.preemph, 0.97f);
    // Pieces that spell the same letters are vocabulary, not numbers.
    EXPECT_EQ(c.vocabulary, (std::vector<std::string>{"▁NaN", "Infinity", "-Infinity\"NaN"}));

    // In a required section a non-finite number is an error.
    std::string bad = R"({"decoder": {"pred_hidden": NaN, "pred_rnn_layers": 2, "vocab_size": 4, "blank_as_pad": true},
        "joint": {"joint_hidden": 1, "activation": "relu", "encoder_hidden": 1, "pred_hidden": 1, "num_classes": 1}})";
    EXPECT_THROW(parseNemotronASRConfig(sanitizeConfigData(bad)), ConfigDecodingError);

    // The byte 0xff cannot occur in UTF-8. Such text comes back byte for byte, with even its bare
    // NaN left in place.
    std::string notUtf8 = "{\"a\": NaN, \"b\": \"\xff\"}";
    EXPECT_EQ(sanitizeConfigData(notUtf8), notUtf8);
}

TEST(NemotronASRQuantizationConfig, SettingsPerLayer)
{
    // Supplies the model type along with the required sections, which the full, per-layer reading
    // needs.
    auto read = [](const std::string& extra) {
        return parseQuantizationConfig(
            withSections(R"("model_type": "nemotron_asr")" + (extra.empty() ? "" : ", " + extra)));
    };

    auto plain = read(R"("quantization": {"group_size": 64, "bits": 8})").perLayerQuantization;
    ASSERT_TRUE(plain.has_value());
    // A layer that is not listed falls back to the defaults.
    EXPECT_EQ(plain->settingsFor("encoder.layers.0.feed_forward1.linear1"),
              (QuantizationSettings{64, 8, std::nullopt}));

    auto mixed = read(R"("quantization": {"group_size": 64, "bits": 8, "mode": "affine", "quant_method": "mlx",
        "joint.enc": false, "joint.pred": true, "decoder.prediction.embed": {"group_size": 32, "bits": 4}})")
                     .perLayerQuantization;
    ASSERT_TRUE(mixed.has_value());
    // The string entry quant_method is neither a layer nor an error. For layers, false gives no
    // settings, true gives the defaults, and an object stands on its own: joint.enc is empty,
    // while the embedding gets 32 and 4 without inheriting the "affine" mode.
    EXPECT_EQ(mixed->defaults, (QuantizationSettings{64, 8, "affine"}));
    EXPECT_FALSE(mixed->settingsFor("joint.enc").has_value());
    EXPECT_EQ(mixed->settingsFor("joint.pred"), mixed->defaults);
    EXPECT_EQ(mixed->settingsFor("decoder.prediction.embed"), (QuantizationSettings{32, 4, std::nullopt}));

    // A per-layer value of another kind breaks the full reading; the flat reading still applies.
    auto flat = read(R"("quantization": {"group_size": 32, "bits": 4, "joint.enc": "no"})").perLayerQuantization;
    ASSERT_TRUE(flat.has_value());
    EXPECT_EQ(flat->defaults, (QuantizationSettings{32, 4, std::nullopt}));
    EXPECT_TRUE(flat->layers.empty());

    // Without a model type only the flat reading works.
    auto noType = parseQuantizationConfig(R"({"quantization": {"group_size": 64, "bits": 8, "joint.enc": false}})");
    ASSERT_TRUE(noType.perLayerQuantization.has_value());
    // The flat reading drops per-layer entries, so the false for joint.enc has no effect and the
    // layer gets the defaults.
    EXPECT_TRUE(noType.perLayerQuantization->settingsFor("joint.enc").has_value());

    auto written = read(R"("quantization": {"group_size": 64.0, "bits": 8})").perLayerQuantization;
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->defaults.groupSize, 64);
    // A fractional or missing group size, or a section that is not an object, yields no settings
    // instead of an exception. A root that is not an object does throw.
    EXPECT_FALSE(read(R"("quantization": {"group_size": 64.5, "bits": 8})").perLayerQuantization.has_value());
    EXPECT_FALSE(read(R"("quantization": {"bits": 8})").perLayerQuantization.has_value());
    EXPECT_FALSE(read(R"("quantization": "8bit")").perLayerQuantization.has_value());
    EXPECT_FALSE(read("").perLayerQuantization.has_value());
    EXPECT_THROW(parseQuantizationConfig("[]"), ConfigDecodingError);
}
