#include "streaming_recognizer/NemotronASRConfig.h"

#include "core/Text.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace parlune::asr {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

std::string describe(const std::string& keyPath, const std::string& reason)
{
    if (keyPath.empty())
        return "model configuration: " + reason;
    return "model configuration: key \"" + keyPath + "\": " + reason;
}

std::string join(const std::string& path, const std::string& key)
{
    return path.empty() ? key : path + "." + key;
}

const char* typeName(const json& v)
{
    return v.type_name();
}

int64_t asInteger(const json& v, const std::string& path)
{
    if (v.is_number_integer() && !v.is_number_unsigned())
        return v.get<int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            throw ConfigDecodingError(path, "the number does not fit a 64-bit integer");
        return static_cast<int64_t>(u);
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        // A number written as 13.0 still names an exact integer.
        if (std::isfinite(d) && std::floor(d) == d && d >= -9.2e18 && d <= 9.2e18)
            return static_cast<int64_t>(d);
        if (std::floor(d) == d)
            throw ConfigDecodingError(path, "the number does not fit a 64-bit integer");
        throw ConfigDecodingError(path, "expected an integer, found a fractional number");
    }
    throw ConfigDecodingError(path, std::string("expected an integer, found ") + typeName(v));
}

float asFloat(const json& v, const std::string& path)
{
    if (!v.is_number())
        throw ConfigDecodingError(path, std::string("expected a number, found ") + typeName(v));
    const double d = v.get<double>();
    if (std::isfinite(d) && std::abs(d) > static_cast<double>(std::numeric_limits<float>::max()))
        throw ConfigDecodingError(path, "the number does not fit a 32-bit float");
    return static_cast<float>(d);
}

bool asBool(const json& v, const std::string& path)
{
    if (!v.is_boolean())
        throw ConfigDecodingError(path, std::string("expected a Boolean, found ") + typeName(v));
    return v.get<bool>();
}

std::string asText(const json& v, const std::string& path)
{
    if (!v.is_string())
        throw ConfigDecodingError(path, std::string("expected text, found ") + typeName(v));
    return v.get<std::string>();
}

std::vector<int64_t> asIntegerArray(const json& v, const std::string& path)
{
    if (!v.is_array())
        throw ConfigDecodingError(path, std::string("expected an array, found ") + typeName(v));
    std::vector<int64_t> out;
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i)
        out.push_back(asInteger(v[i], path + "[" + std::to_string(i) + "]"));
    return out;
}

// Reads the keys of one JSON object, remembering where it sits in the file for error messages.
class ObjectReader {
public:
    ObjectReader(const json& value, std::string path) : m_path(std::move(path))
    {
        if (!value.is_object())
            throw ConfigDecodingError(m_path, std::string("expected an object, found ") + typeName(value));
        m_object = &value;
    }

    // The value of an optional key; absent and null both count as missing.
    const json* optional(const std::string& key) const
    {
        auto it = m_object->find(key);
        if (it == m_object->end() || it->is_null())
            return nullptr;
        return &*it;
    }

    const json& required(const std::string& key) const
    {
        const json* v = optional(key);
        if (!v) {
            bool present = m_object->contains(key);
            throw ConfigDecodingError(pathOf(key), present ? "required value is null" : "required key is missing");
        }
        return *v;
    }

    std::string pathOf(const std::string& key) const { return join(m_path, key); }

    void integer(const std::string& key, int64_t& out) const
    {
        if (const json* v = optional(key))
            out = asInteger(*v, pathOf(key));
    }
    void number(const std::string& key, float& out) const
    {
        if (const json* v = optional(key))
            out = asFloat(*v, pathOf(key));
    }
    void boolean(const std::string& key, bool& out) const
    {
        if (const json* v = optional(key))
            out = asBool(*v, pathOf(key));
    }
    void text(const std::string& key, std::string& out) const
    {
        if (const json* v = optional(key))
            out = asText(*v, pathOf(key));
    }

    int64_t requiredInteger(const std::string& key) const { return asInteger(required(key), pathOf(key)); }
    bool requiredBool(const std::string& key) const { return asBool(required(key), pathOf(key)); }
    std::string requiredText(const std::string& key) const { return asText(required(key), pathOf(key)); }

    std::vector<std::string> textArray(const std::string& key) const
    {
        std::vector<std::string> out;
        const json* v = optional(key);
        if (!v)
            return out;
        if (!v->is_array())
            throw ConfigDecodingError(pathOf(key), std::string("expected an array, found ") + typeName(*v));
        out.reserve(v->size());
        for (size_t i = 0; i < v->size(); ++i)
            out.push_back(asText((*v)[i], pathOf(key) + "[" + std::to_string(i) + "]"));
        return out;
    }

private:
    const json* m_object = nullptr;
    std::string m_path;
};

NemotronASRPreprocessConfig preprocessAt(const json& j, const std::string& path)
{
    NemotronASRPreprocessConfig c;
    ObjectReader r(j, path);
    r.integer("sample_rate", c.sampleRate);
    r.integer("features", c.features);
    r.integer("n_fft", c.nFft);
    r.number("window_size", c.windowSize);
    r.number("window_stride", c.windowStride);
    r.text("window", c.window);
    r.number("preemph", c.preemph);
    r.number("dither", c.dither);
    r.text("normalize", c.normalize);
    r.number("log_zero_guard_value", c.logZeroGuardValue);
    r.integer("pad_to", c.padTo);
    r.number("pad_value", c.padValue);
    return c;
}

NemotronASRConvContextSize convContextAt(const json& j, const std::string& path)
{
    if (j.is_string()) {
        std::string s = j.get<std::string>();
        std::string lower;
        for (unsigned char ch : s)
            lower.push_back(static_cast<char>(std::tolower(ch)));
        if (lower == "causal")
            return NemotronASRConvContextSize::causal();
        throw ConfigDecodingError(path, "expected \"causal\" or an array of integers, found the text \"" + s + "\"");
    }
    if (!j.is_array())
        throw ConfigDecodingError(path,
                                  std::string("expected \"causal\" or an array of integers, found ") + typeName(j));
    std::vector<int64_t> v = asIntegerArray(j, path);
    if (v.empty())
        return NemotronASRConvContextSize::explicitSize(0, 0);
    if (v.size() == 1)
        return NemotronASRConvContextSize::explicitSize(v[0], 0);
    return NemotronASRConvContextSize::explicitSize(v[0], v[1]);
}

NemotronASRConformerConfig conformerAt(const json& j, const std::string& path)
{
    NemotronASRConformerConfig c;
    ObjectReader r(j, path);
    r.integer("feat_in", c.featIn);
    r.integer("n_layers", c.nLayers);
    r.integer("d_model", c.dModel);
    r.integer("n_heads", c.nHeads);
    r.integer("ff_expansion_factor", c.ffExpansionFactor);
    r.integer("subsampling_factor", c.subsamplingFactor);
    r.integer("subsampling_conv_channels", c.subsamplingConvChannels);
    r.integer("conv_kernel_size", c.convKernelSize);
    r.boolean("causal_downsampling", c.causalDownsampling);
    if (const json* v = r.optional("conv_context_size"))
        c.convContextSize = convContextAt(*v, r.pathOf("conv_context_size"));
    r.text("conv_norm_type", c.convNormType);
    r.text("self_attention_model", c.selfAttentionModel);
    r.text("att_context_style", c.attContextStyle);
    if (const json* v = r.optional("att_context_size")) {
        std::string p = r.pathOf("att_context_size");
        if (!v->is_array())
            throw ConfigDecodingError(p, std::string("expected an array, found ") + typeName(*v));
        c.attContextSize.clear();
        for (size_t i = 0; i < v->size(); ++i)
            c.attContextSize.push_back(asIntegerArray((*v)[i], p + "[" + std::to_string(i) + "]"));
    }
    r.integer("pos_emb_max_len", c.posEmbMaxLen);
    r.boolean("use_bias", c.useBias);
    r.boolean("xscaling", c.xscaling);
    return c;
}

NemotronASRPromptConfig promptAt(const json& j, const std::string& path)
{
    NemotronASRPromptConfig c;
    ObjectReader r(j, path);
    r.integer("num_prompts", c.numPrompts);
    r.integer("prompt_hidden", c.promptHidden);
    if (const json* v = r.optional("prompt_dictionary")) {
        std::string p = r.pathOf("prompt_dictionary");
        if (!v->is_object())
            throw ConfigDecodingError(p, std::string("expected an object, found ") + typeName(*v));
        for (auto it = v->begin(); it != v->end(); ++it)
            c.promptDictionary[it.key()] = asInteger(it.value(), join(p, it.key()));
    }
    return c;
}

NemotronASRPredictConfig predictAt(const json& j, const std::string& path)
{
    ObjectReader r(j, path);
    NemotronASRPredictConfig c;
    c.predHidden = r.requiredInteger("pred_hidden");
    c.predRnnLayers = r.requiredInteger("pred_rnn_layers");
    c.vocabSize = r.requiredInteger("vocab_size");
    c.blankAsPad = r.requiredBool("blank_as_pad");
    return c;
}

NemotronASRJointConfig jointAt(const json& j, const std::string& path)
{
    ObjectReader r(j, path);
    NemotronASRJointConfig c;
    c.jointHidden = r.requiredInteger("joint_hidden");
    c.activation = r.requiredText("activation");
    c.encoderHidden = r.requiredInteger("encoder_hidden");
    c.predHidden = r.requiredInteger("pred_hidden");
    c.numClasses = r.requiredInteger("num_classes");
    return c;
}

NemoPredictNetworkConfig predictNetworkAt(const json& j, const std::string& path)
{
    ObjectReader r(j, path);
    NemoPredictNetworkConfig c;
    c.predHidden = r.requiredInteger("pred_hidden");
    c.predRnnLayers = r.requiredInteger("pred_rnn_layers");
    if (const json* v = r.optional("rnn_hidden_size"))
        c.rnnHiddenSize = asInteger(*v, r.pathOf("rnn_hidden_size"));
    return c;
}

NemoJointNetworkConfig jointNetworkAt(const json& j, const std::string& path)
{
    ObjectReader r(j, path);
    NemoJointNetworkConfig c;
    c.jointHidden = r.requiredInteger("joint_hidden");
    c.activation = r.requiredText("activation");
    c.encoderHidden = r.requiredInteger("encoder_hidden");
    c.predHidden = r.requiredInteger("pred_hidden");
    return c;
}

// Floats are written with the shortest decimal that reads back as the same float (0.025, not
// 0.02500000037252903).
ordered_json floatValue(float f)
{
    if (!std::isfinite(f))
        return nullptr;
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, f);
    return std::stod(std::string(buf, res.ptr));
}

json parseJson(std::string_view text)
{
    try {
        return json::parse(text.begin(), text.end());
    } catch (const json::exception& e) { // a syntax error, or a number past the range of a double
        throw ConfigDecodingError("", std::string("not valid JSON (") + e.what() + ")");
    }
}

// An integer value, also when written as 64.0; nothing for any other value.
std::optional<int64_t> integral(const json& v)
{
    try {
        return asInteger(v, "");
    } catch (const ConfigDecodingError&) {
        return std::nullopt;
    }
}

// {"group_size": g, "bits": b} read as two required integers; nothing when either is missing or
// of another type.
std::optional<std::pair<int64_t, int64_t>> groupAndBits(const json& v)
{
    if (!v.is_object())
        return std::nullopt;
    auto gs = v.find("group_size");
    auto bits = v.find("bits");
    if (gs == v.end() || bits == v.end())
        return std::nullopt;
    auto g = integral(*gs), b = integral(*bits);
    if (!g || !b)
        return std::nullopt;
    return std::make_pair(*g, *b);
}

std::optional<QuantizationSettings> settingsObject(const json& v)
{
    auto gb = groupAndBits(v);
    if (!gb)
        return std::nullopt;
    QuantizationSettings s;
    s.groupSize = gb->first;
    s.bits = gb->second;
    auto mode = v.find("mode");
    if (mode != v.end() && !mode->is_null()) {
        static const char* known[] = {"affine", "mxfp4", "nvfp4", "mxfp8"};
        if (!mode->is_string())
            return std::nullopt;
        std::string m = mode->get<std::string>();
        bool ok = false;
        for (const char* k : known)
            ok = ok || m == k;
        if (!ok)
            return std::nullopt;
        s.mode = m;
    }
    return s;
}

// The full per-layer reading; nullopt when any rule of it is broken.
std::optional<NemotronASRQuantizationConfig> perLayerStage(const json& top)
{
    auto mt = top.find("model_type");
    if (mt == top.end() || !mt->is_string())
        return std::nullopt;
    NemotronASRQuantizationConfig out;
    auto q = top.find("quantization");
    if (q == top.end() || q->is_null())
        return out;
    auto defaults = settingsObject(*q);
    if (!defaults)
        return std::nullopt;
    PerLayerQuantization plq;
    plq.defaults = *defaults;
    for (auto it = q->begin(); it != q->end(); ++it) {
        const std::string& key = it.key();
        if (key == "group_size" || key == "bits" || key == "mode" || key == "quant_method" || key == "linear_class" ||
            key == "quantization_mode")
            continue;
        const json& v = it.value();
        if (v.is_boolean()) {
            if (!v.get<bool>())
                plq.layers[key] = std::nullopt;
            continue;
        }
        auto own = settingsObject(v);
        if (!own)
            return std::nullopt;
        plq.layers[key] = *own;
    }
    out.perLayerQuantization = std::move(plq);
    return out;
}

} // namespace

ConfigDecodingError::ConfigDecodingError(std::string keyPath, const std::string& reason)
    : Error(describe(keyPath, reason)), m_keyPath(std::move(keyPath))
{
}

std::optional<QuantizationSettings> PerLayerQuantization::settingsFor(const std::string& path) const
{
    auto it = layers.find(path);
    if (it != layers.end())
        return it->second;
    return defaults;
}

NemotronASRPreprocessConfig decodePreprocessConfig(const json& j)
{
    return preprocessAt(j, "");
}
NemotronASRConformerConfig decodeConformerConfig(const json& j)
{
    return conformerAt(j, "");
}
NemotronASRConvContextSize decodeConvContextSize(const json& j)
{
    return convContextAt(j, "");
}
NemotronASRPromptConfig decodePromptConfig(const json& j)
{
    return promptAt(j, "");
}
NemotronASRPredictConfig decodePredictConfig(const json& j)
{
    return predictAt(j, "");
}
NemotronASRJointConfig decodeJointConfig(const json& j)
{
    return jointAt(j, "");
}
NemoPredictNetworkConfig decodeNemoPredictNetworkConfig(const json& j)
{
    return predictNetworkAt(j, "");
}
NemoJointNetworkConfig decodeNemoJointNetworkConfig(const json& j)
{
    return jointNetworkAt(j, "");
}

NemoPredictConfig decodeNemoPredictConfig(const json& j)
{
    ObjectReader r(j, "");
    NemoPredictConfig c;
    c.blankAsPad = r.requiredBool("blank_as_pad");
    c.vocabSize = r.requiredInteger("vocab_size");
    c.prednet = predictNetworkAt(r.required("prednet"), "prednet");
    return c;
}

NemoJointConfig decodeNemoJointConfig(const json& j)
{
    ObjectReader r(j, "");
    NemoJointConfig c;
    c.numClasses = r.requiredInteger("num_classes");
    r.required("vocabulary");
    c.vocabulary = r.textArray("vocabulary");
    c.jointnet = jointNetworkAt(r.required("jointnet"), "jointnet");
    r.integer("num_extra_outputs", c.numExtraOutputs);
    return c;
}

NemotronASRConfig decodeNemotronASRConfig(const json& j)
{
    ObjectReader r(j, "");
    NemotronASRConfig c;
    r.text("model_type", c.modelType);
    r.text("target", c.target);
    if (const json* v = r.optional("preprocessor"))
        c.preprocessor = preprocessAt(*v, "preprocessor");
    if (const json* v = r.optional("encoder"))
        c.encoder = conformerAt(*v, "encoder");
    if (const json* v = r.optional("prompt"))
        c.prompt = promptAt(*v, "prompt");
    c.decoder = predictAt(r.required("decoder"), "decoder");
    c.joint = jointAt(r.required("joint"), "joint");
    c.vocabulary = r.textArray("vocabulary");
    r.text("default_language", c.defaultLanguage);
    if (const json* v = r.optional("default_att_context_size"))
        c.defaultAttContextSize = asIntegerArray(*v, "default_att_context_size");
    if (const json* v = r.optional("max_symbols"))
        c.maxSymbols = asInteger(*v, "max_symbols");
    return c;
}

NemotronASRConfig parseNemotronASRConfig(std::string_view jsonText)
{
    const json j = parseJson(jsonText);
    try {
        return decodeNemotronASRConfig(j);
    } catch (const json::exception& e) { // every read checks its type first; this only backs that up
        throw ConfigDecodingError("", e.what());
    }
}

NemotronASRQuantizationConfig decodeQuantizationConfig(const json& j)
{
    if (!j.is_object())
        throw ConfigDecodingError("", std::string("expected an object, found ") + typeName(j));
    if (auto full = perLayerStage(j))
        return *full;
    NemotronASRQuantizationConfig out;
    auto q = j.find("quantization");
    if (q == j.end())
        return out;
    auto gb = groupAndBits(*q);
    if (!gb)
        return out;
    PerLayerQuantization plq;
    plq.defaults.groupSize = gb->first;
    plq.defaults.bits = gb->second;
    out.perLayerQuantization = plq;
    return out;
}

NemotronASRQuantizationConfig parseQuantizationConfig(std::string_view jsonText)
{
    const json j = parseJson(jsonText);
    try {
        return decodeQuantizationConfig(j);
    } catch (const json::exception&) { // a section that cannot be read leaves the settings absent
        return {};
    }
}

ordered_json encode(const NemotronASRPreprocessConfig& c)
{
    ordered_json j;
    j["sample_rate"] = c.sampleRate;
    j["features"] = c.features;
    j["n_fft"] = c.nFft;
    j["window_size"] = floatValue(c.windowSize);
    j["window_stride"] = floatValue(c.windowStride);
    j["window"] = c.window;
    j["preemph"] = floatValue(c.preemph);
    j["dither"] = floatValue(c.dither);
    j["normalize"] = c.normalize;
    j["log_zero_guard_value"] = floatValue(c.logZeroGuardValue);
    j["pad_to"] = c.padTo;
    j["pad_value"] = floatValue(c.padValue);
    return j;
}

ordered_json encode(const NemotronASRConvContextSize& c)
{
    if (c.isCausal())
        return "causal";
    return ordered_json::array({c.left(), c.right()});
}

ordered_json encode(const NemotronASRConformerConfig& c)
{
    ordered_json j;
    j["feat_in"] = c.featIn;
    j["n_layers"] = c.nLayers;
    j["d_model"] = c.dModel;
    j["n_heads"] = c.nHeads;
    j["ff_expansion_factor"] = c.ffExpansionFactor;
    j["subsampling_factor"] = c.subsamplingFactor;
    j["subsampling_conv_channels"] = c.subsamplingConvChannels;
    j["conv_kernel_size"] = c.convKernelSize;
    j["causal_downsampling"] = c.causalDownsampling;
    j["conv_context_size"] = encode(c.convContextSize);
    j["conv_norm_type"] = c.convNormType;
    j["self_attention_model"] = c.selfAttentionModel;
    j["att_context_style"] = c.attContextStyle;
    j["att_context_size"] = c.attContextSize;
    j["pos_emb_max_len"] = c.posEmbMaxLen;
    j["use_bias"] = c.useBias;
    j["xscaling"] = c.xscaling;
    return j;
}

ordered_json encode(const NemotronASRPromptConfig& c)
{
    ordered_json j;
    j["num_prompts"] = c.numPrompts;
    j["prompt_hidden"] = c.promptHidden;
    ordered_json dict = ordered_json::object();
    for (const auto& [k, v] : c.promptDictionary)
        dict[k] = v;
    j["prompt_dictionary"] = dict;
    return j;
}

ordered_json encode(const NemotronASRPredictConfig& c)
{
    ordered_json j;
    j["pred_hidden"] = c.predHidden;
    j["pred_rnn_layers"] = c.predRnnLayers;
    j["vocab_size"] = c.vocabSize;
    j["blank_as_pad"] = c.blankAsPad;
    return j;
}

ordered_json encode(const NemotronASRJointConfig& c)
{
    ordered_json j;
    j["joint_hidden"] = c.jointHidden;
    j["activation"] = c.activation;
    j["encoder_hidden"] = c.encoderHidden;
    j["pred_hidden"] = c.predHidden;
    j["num_classes"] = c.numClasses;
    return j;
}

ordered_json encode(const NemotronASRConfig& c)
{
    ordered_json j;
    j["model_type"] = c.modelType;
    j["target"] = c.target;
    j["preprocessor"] = encode(c.preprocessor);
    j["encoder"] = encode(c.encoder);
    j["prompt"] = encode(c.prompt);
    j["decoder"] = encode(c.decoder);
    j["joint"] = encode(c.joint);
    j["vocabulary"] = c.vocabulary;
    j["default_language"] = c.defaultLanguage;
    j["default_att_context_size"] = c.defaultAttContextSize;
    if (c.maxSymbols)
        j["max_symbols"] = *c.maxSymbols;
    return j;
}

ordered_json encode(const NemoPredictNetworkConfig& c)
{
    ordered_json j;
    j["pred_hidden"] = c.predHidden;
    j["pred_rnn_layers"] = c.predRnnLayers;
    if (c.rnnHiddenSize)
        j["rnn_hidden_size"] = *c.rnnHiddenSize;
    return j;
}

ordered_json encode(const NemoPredictConfig& c)
{
    ordered_json j;
    j["blank_as_pad"] = c.blankAsPad;
    j["vocab_size"] = c.vocabSize;
    j["prednet"] = encode(c.prednet);
    return j;
}

ordered_json encode(const NemoJointNetworkConfig& c)
{
    ordered_json j;
    j["joint_hidden"] = c.jointHidden;
    j["activation"] = c.activation;
    j["encoder_hidden"] = c.encoderHidden;
    j["pred_hidden"] = c.predHidden;
    return j;
}

ordered_json encode(const NemoJointConfig& c)
{
    ordered_json j;
    j["num_classes"] = c.numClasses;
    j["vocabulary"] = c.vocabulary;
    j["jointnet"] = encode(c.jointnet);
    j["num_extra_outputs"] = c.numExtraOutputs;
    return j;
}

std::string sanitizeConfigData(std::string_view bytes)
{
    if (!text::isValidUtf8(bytes))
        return std::string(bytes);
    static constexpr std::string_view tokens[] = {"-Infinity", "Infinity", "NaN"};
    std::string out;
    out.reserve(bytes.size());
    bool inString = false;
    for (size_t i = 0; i < bytes.size();) {
        char c = bytes[i];
        if (inString) {
            out.push_back(c);
            if (c == '\\' && i + 1 < bytes.size()) {
                out.push_back(bytes[i + 1]);
                i += 2;
                continue;
            }
            if (c == '"')
                inString = false;
            ++i;
            continue;
        }
        if (c == '"') {
            inString = true;
            out.push_back(c);
            ++i;
            continue;
        }
        bool replaced = false;
        for (std::string_view t : tokens) {
            if (bytes.substr(i, t.size()) == t) {
                out += "null";
                i += t.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

} // namespace parlune::asr
