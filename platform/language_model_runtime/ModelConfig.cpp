#include "platform/language_model_runtime/ModelConfig.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

namespace parlune::language_model {

using nlohmann::json;

namespace {

[[noreturn]] void invalid(const std::string& what)
{
    throw ModelLoadError(ModelLoadErrorKind::invalidConfig, "config.json: " + what);
}

json readJson(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw ModelLoadError(ModelLoadErrorKind::missingFile, "cannot read " + file.string());
    std::stringstream buffer;
    buffer << in.rdbuf();
    try {
        return json::parse(buffer.str());
    } catch (const json::exception& e) {
        throw ModelLoadError(ModelLoadErrorKind::invalidConfig,
                             file.filename().string() + " is not valid JSON: " + e.what());
    }
}

template <typename T>
T required(const json& j, const char* key)
{
    if (!j.contains(key) || j[key].is_null())
        invalid(std::string("missing \"") + key + "\"");
    try {
        return j[key].get<T>();
    } catch (const json::exception&) {
        invalid(std::string("\"") + key + "\" has the wrong type");
    }
}

template <typename T>
T optional(const json& j, const char* key, T fallback)
{
    if (!j.contains(key) || j[key].is_null())
        return fallback;
    try {
        return j[key].get<T>();
    } catch (const json::exception&) {
        invalid(std::string("\"") + key + "\" has the wrong type");
    }
}

tensor::QuantizationSettings readSettings(const json& q, const tensor::QuantizationSettings& base)
{
    tensor::QuantizationSettings s = base;
    s.groupSize = optional<int>(q, "group_size", s.groupSize);
    s.bits = optional<int>(q, "bits", s.bits);
    s.mode = optional<std::string>(q, "mode", s.mode);
    if (s.mode.empty())
        s.mode = "affine";
    try {
        tensor::validateQuantization(s);
    } catch (const tensor::QuantizationError& e) {
        invalid(std::string("quantization: ") + e.what());
    }
    return s;
}

void readQuantization(const json& root, ModelConfig& c)
{
    const json* q = nullptr;
    if (root.contains("quantization") && root["quantization"].is_object())
        q = &root["quantization"];
    else if (root.contains("quantization_config") && root["quantization_config"].is_object())
        q = &root["quantization_config"];
    if (!q)
        return;
    c.quantization = readSettings(*q, {});
    for (const auto& [key, value] : q->items()) {
        if (key == "group_size" || key == "bits" || key == "mode")
            continue;
        if (value.is_boolean()) {
            if (value.get<bool>())
                c.quantizationOverrides[key] = c.quantization;
            else
                c.quantizationOverrides[key] = std::nullopt;
        } else if (value.is_object()) {
            c.quantizationOverrides[key] = readSettings(value, *c.quantization);
        }
    }
}

void addEos(const json& j, std::vector<std::int32_t>& out)
{
    if (!j.contains("eos_token_id"))
        return;
    const json& e = j["eos_token_id"];
    auto push = [&](const json& v) {
        if (!v.is_number_integer())
            return;
        const auto id = v.get<std::int32_t>();
        if (std::find(out.begin(), out.end(), id) == out.end())
            out.push_back(id);
    };
    if (e.is_array())
        for (const auto& v : e)
            push(v);
    else
        push(e);
}

// rope parameters sit either flat in the text config or in a "rope_parameters" object.
const json& ropeSource(const json& text)
{
    if (text.contains("rope_parameters") && text["rope_parameters"].is_object())
        return text["rope_parameters"];
    return text;
}

// Linear scaling of one "rope_parameters" entry; other kinds of scaling are not implemented.
float linearRopeFactor(const json& r, const std::string& what, const char* defaultType)
{
    const auto type = optional<std::string>(r, "rope_type", optional<std::string>(r, "type", defaultType));
    if (type == "default")
        return 1.0f;
    if (type != "linear")
        throw ModelLoadError(ModelLoadErrorKind::unsupportedModel,
                             "rope scaling \"" + type + "\" of the " + what + " is not supported");
    return optional<float>(r, "factor", 1.0f);
}

// Multimodal configurations list in "text_config" only the keys that differ from the defaults of
// the Gemma 3 text configuration, so every absent key takes that default.
void readGemma(const json& t, ModelConfig& c)
{
    c.family = ModelFamily::gemma3;
    c.hiddenSize = optional<std::int64_t>(t, "hidden_size", 2304);
    c.intermediateSize = optional<std::int64_t>(t, "intermediate_size", 9216);
    c.vocabSize = optional<std::int64_t>(t, "vocab_size", 262208);
    c.attentionHeads = optional<int>(t, "num_attention_heads", 8);
    c.keyValueHeads = optional<int>(t, "num_key_value_heads", 4);
    c.headDim = optional<int>(t, "head_dim", 256);
    c.rmsNormEps = optional<float>(t, "rms_norm_eps", 1e-6f);
    c.slidingWindow = optional<int>(t, "sliding_window", 4096);
    c.queryPreAttentionScalar = optional<float>(t, "query_pre_attn_scalar", 256.0f);
    c.ropeTheta = optional<float>(t, "rope_theta", 1'000'000.0f);
    c.ropeLocalTheta = optional<float>(t, "rope_local_base_freq", 10'000.0f);
    if (t.contains("rope_scaling") && t["rope_scaling"].is_object())
        c.ropeLinearScale = linearRopeFactor(t["rope_scaling"], "global layers", "linear");
    if (t.contains("rope_parameters") && !t["rope_parameters"].is_null()) {
        // The newer form: one entry per layer type.
        const json& r = t["rope_parameters"];
        if (!r.is_object() || !r.contains("full_attention") || !r.contains("sliding_attention") ||
            !r["full_attention"].is_object() || !r["sliding_attention"].is_object())
            invalid("\"rope_parameters\" must hold \"full_attention\" and \"sliding_attention\" entries");
        const json& full = r["full_attention"];
        const json& sliding = r["sliding_attention"];
        c.ropeTheta = optional<float>(full, "rope_theta", c.ropeTheta);
        c.ropeLinearScale = linearRopeFactor(full, "global layers", "default");
        c.ropeLocalTheta = optional<float>(sliding, "rope_theta", c.ropeLocalTheta);
        if (linearRopeFactor(sliding, "sliding layers", "default") != 1.0f)
            throw ModelLoadError(ModelLoadErrorKind::unsupportedModel,
                                 "rope scaling of the sliding layers is not supported");
    }
    if (t.contains("final_logit_softcapping") && !t["final_logit_softcapping"].is_null())
        throw ModelLoadError(ModelLoadErrorKind::unsupportedModel, "final logit soft-capping is not supported");
    if (t.contains("attn_logit_softcapping") && !t["attn_logit_softcapping"].is_null())
        throw ModelLoadError(ModelLoadErrorKind::unsupportedModel, "attention logit soft-capping is not supported");
    const auto layers = optional<std::int64_t>(t, "num_hidden_layers", 26);
    if (t.contains("layer_types") && t["layer_types"].is_array()) {
        for (const auto& v : t["layer_types"]) {
            const auto s = v.get<std::string>();
            if (s == "sliding_attention")
                c.layerKinds.push_back(LayerKind::slidingAttention);
            else if (s == "full_attention")
                c.layerKinds.push_back(LayerKind::fullAttention);
            else
                invalid("unknown layer type \"" + s + "\"");
        }
    } else {
        const int pattern = optional<int>(t, "sliding_window_pattern", 6);
        if (pattern < 1)
            invalid("sliding_window_pattern must be positive");
        for (std::int64_t i = 0; i < layers; ++i)
            c.layerKinds.push_back((i + 1) % pattern == 0 ? LayerKind::fullAttention : LayerKind::slidingAttention);
    }
    c.tieWordEmbeddings = true;
    c.normWeightsAddOne = true; // the converters keep Gemma 3's zero-centred weights as they are
}

void readQwen(const json& t, ModelConfig& c)
{
    c.family = ModelFamily::qwen3_5;
    c.hiddenSize = required<std::int64_t>(t, "hidden_size");
    c.intermediateSize = required<std::int64_t>(t, "intermediate_size");
    c.vocabSize = required<std::int64_t>(t, "vocab_size");
    c.attentionHeads = required<int>(t, "num_attention_heads");
    c.keyValueHeads = optional<int>(t, "num_key_value_heads", c.attentionHeads);
    c.headDim = optional<int>(t, "head_dim", static_cast<int>(c.hiddenSize / std::max(1, c.attentionHeads)));
    c.rmsNormEps = optional<float>(t, "rms_norm_eps", 1e-6f);
    const json& rope = ropeSource(t);
    c.ropeTheta = optional<float>(rope, "rope_theta", optional<float>(t, "rope_theta", 10'000'000.0f));
    c.partialRotaryFactor =
        optional<float>(rope, "partial_rotary_factor", optional<float>(t, "partial_rotary_factor", 0.25f));
    c.linearKeyHeads = required<int>(t, "linear_num_key_heads");
    c.linearValueHeads = required<int>(t, "linear_num_value_heads");
    c.linearKeyHeadDim = required<int>(t, "linear_key_head_dim");
    c.linearValueHeadDim = required<int>(t, "linear_value_head_dim");
    c.convKernelSize = optional<int>(t, "linear_conv_kernel_dim", 4);
    if (c.linearKeyHeads <= 0 || c.linearValueHeads % c.linearKeyHeads != 0)
        invalid("linear value heads must be a multiple of the linear key heads");
    if (c.convKernelSize < 1)
        invalid("linear_conv_kernel_dim must be positive");
    const auto layers = required<std::int64_t>(t, "num_hidden_layers");
    if (t.contains("layer_types") && t["layer_types"].is_array()) {
        for (const auto& v : t["layer_types"]) {
            const auto s = v.get<std::string>();
            if (s == "linear_attention")
                c.layerKinds.push_back(LayerKind::linearAttention);
            else if (s == "full_attention")
                c.layerKinds.push_back(LayerKind::fullAttention);
            else
                invalid("unknown layer type \"" + s + "\"");
        }
    } else {
        const int interval = optional<int>(t, "full_attention_interval", 4);
        if (interval < 1)
            invalid("full_attention_interval must be positive");
        for (std::int64_t i = 0; i < layers; ++i)
            c.layerKinds.push_back((i + 1) % interval == 0 ? LayerKind::fullAttention : LayerKind::linearAttention);
    }
    c.tieWordEmbeddings = optional<bool>(t, "tie_word_embeddings", true);
    // Converted folders hold these norm weights with the one already added; the loader turns this
    // on for a folder still in the source layout.
    c.normWeightsAddOne = false;
}

} // namespace

int ModelConfig::rotaryDims() const
{
    int dims = static_cast<int>(std::lround(partialRotaryFactor * static_cast<float>(headDim)));
    dims -= dims % 2;
    return std::clamp(dims, 0, headDim);
}

std::optional<tensor::QuantizationSettings>
ModelConfig::quantizationFor(const std::string& path, const std::string& filePrefix, std::int64_t inputDims) const
{
    if (!quantization)
        return std::nullopt;
    std::optional<tensor::QuantizationSettings> s = quantization;
    if (auto it = quantizationOverrides.find(filePrefix + path); it != quantizationOverrides.end())
        s = it->second;
    else if (auto it2 = quantizationOverrides.find(path); it2 != quantizationOverrides.end())
        s = it2->second;
    // Converters leave a module in float when its inputs are not whole groups.
    if (s && inputDims % s->groupSize != 0)
        return std::nullopt;
    return s;
}

ModelConfig ModelConfig::fromJson(const json& root)
{
    if (!root.is_object())
        invalid("not an object");
    ModelConfig c;
    const auto outerType = optional<std::string>(root, "model_type", "");
    const json& text = root.contains("text_config") && root["text_config"].is_object() ? root["text_config"] : root;
    c.modelType = optional<std::string>(text, "model_type", outerType);
    if (c.modelType == "gemma3" || c.modelType == "gemma3_text")
        readGemma(text, c);
    else if (c.modelType == "qwen3_5" || c.modelType == "qwen3_5_text")
        readQwen(text, c);
    else if (outerType == "gemma3")
        readGemma(text, c);
    else if (outerType == "qwen3_5")
        readQwen(text, c);
    else
        throw ModelLoadError(ModelLoadErrorKind::unsupportedModel,
                             "model type \"" + c.modelType + "\" is not supported");

    if (c.hiddenSize <= 0 || c.intermediateSize <= 0 || c.vocabSize <= 0 || c.attentionHeads <= 0 ||
        c.keyValueHeads <= 0 || c.headDim <= 0 || c.layerKinds.empty())
        invalid("dimensions must be positive");
    if (c.attentionHeads % c.keyValueHeads != 0)
        invalid("attention heads must be a multiple of the key/value heads");
    if (c.slidingWindow < 1)
        invalid("sliding_window must be positive");
    const auto layers = optional<std::int64_t>(text, "num_hidden_layers", c.numLayers());
    if (layers != c.numLayers())
        invalid("layer_types does not list num_hidden_layers layers");

    readQuantization(root, c);
    if (!c.quantization && &text != &root)
        readQuantization(text, c);
    addEos(root, c.eosTokenIds);
    if (&text != &root)
        addEos(text, c.eosTokenIds);
    return c;
}

ModelConfig ModelConfig::load(const std::filesystem::path& folder)
{
    const auto file = folder / "config.json";
    if (!std::filesystem::exists(file))
        throw ModelLoadError(ModelLoadErrorKind::missingFile,
                             "the model folder has no config.json: " + folder.string());
    ModelConfig c = fromJson(readJson(file));
    const auto generation = folder / "generation_config.json";
    if (std::filesystem::exists(generation))
        addEos(readJson(generation), c.eosTokenIds);
    return c;
}

} // namespace parlune::language_model
