/*
 * Turns a model folder's config.json into a ModelConfig and refuses values that later code could
 * not use. ModelConfig::load reads the file and hands it to fromJson, which picks the object
 * holding the text decoder's fields, chooses a family reader by model type, and then checks the
 * result as a whole. The small helpers at the top read one key each with its default and range,
 * and the family readers fill the shared ModelConfig through them. The order matters: sizes and
 * layer kinds must be in place before the totals are checked. Quantisation settings and end tokens
 * come last and may be found at either nesting level.
 */
#include "platform/language_model_runtime/ModelConfig.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

namespace parlune::language_model {

using nlohmann::json;

namespace {

// The noreturn attribute lets callers end a branch with this call: optional() and count() need no
// return value after it, and code following a failed check can rely on the check having passed.
[[noreturn]] void invalid(const std::string& what)
{
    throw ModelLoadError(ModelLoadErrorKind::invalidConfig, "config.json: " + what);
}

// An unreadable file and malformed text give different error kinds, missingFile and invalidConfig.
// An empty file counts as malformed, because the parser rejects empty input.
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

// Reads an optional key of type T. An absent key and an explicit null both give the fallback,
// while a present value of another type is an error, so a mistyped setting is not silently
// replaced by its default. Numbers go through count() and real() instead, since the JSON library's
// own get<T>() converts between number types without a range check.
template <typename T>
T optional(const json& j, const char* key, T fallback)
{
    // The presence test must come first: operator[] on a const json object has undefined behaviour
    // for a key that is not there.
    if (!j.contains(key) || j[key].is_null())
        return fallback;
    try {
        return j[key].get<T>();
    } catch (const json::exception&) {
        invalid(std::string("\"") + key + "\" has the wrong type");
    }
}

// Bounds of the values that shape arrays and loops. They lie far beyond released models and keep
// every product of two of them well inside 64 bits.
constexpr std::int64_t kMaxLayers = 1024;
constexpr std::int64_t kMaxHeads = 1024;
constexpr std::int64_t kMaxHeadDim = 4096;
constexpr std::int64_t kMaxHidden = std::int64_t(1) << 16;
constexpr std::int64_t kMaxIntermediate = std::int64_t(1) << 19;
constexpr std::int64_t kMaxVocabulary = std::int64_t(1) << 24;
constexpr std::int64_t kMaxWindow = std::int64_t(1) << 22;
constexpr std::int64_t kMaxKernel = 256;
// One weight matrix, and all of them together, in elements.
constexpr std::int64_t kMaxMatrix = std::int64_t(1) << 32;
constexpr std::int64_t kMaxParameters = std::int64_t(1) << 37;

// A count or size: an integer (or a float of integral value, as some converters write them) within
// [lo, hi]. Anything else is refused before it can size an allocation or wrap in a conversion.
std::int64_t count(const json& j, const char* key, std::optional<std::int64_t> fallback, std::int64_t lo,
                   std::int64_t hi)
{
    const auto name = std::string("\"") + key + "\"";
    if (!j.contains(key) || j[key].is_null()) {
        if (!fallback)
            invalid("missing " + name);
        return *fallback;
    }
    const json& v = j[key];
    bool inRange = false;
    std::int64_t n = 0;
    // The parser stores non-negative integers as unsigned, and is_number_integer() is true for
    // those too, so this branch has to come before the signed one. Comparing as unsigned against
    // hi first means a value such as 2^63 is refused before the cast to a signed type could turn
    // it negative.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        inRange = u <= std::uint64_t(hi) && std::int64_t(u) >= lo;
        n = inRange ? std::int64_t(u) : 0;
    } else if (v.is_number_integer()) {
        n = v.get<std::int64_t>();
        inRange = n >= lo && n <= hi;
    } else if (v.is_number_float()) {
        const double d = v.get<double>();
        // 4096.0 passes and becomes 4096, while 4096.5 stops here. NaN and the infinities skip
        // this test and fail the range test below.
        if (std::isfinite(d) && d != std::floor(d))
            invalid(name + " must be a whole number");
        inRange = d >= double(lo) && d <= double(hi); // false for NaN and the infinities
        // Converting a double that does not fit the integer type is undefined behaviour, so the
        // cast happens only once the range is known to hold.
        n = inRange ? std::int64_t(d) : 0;
    } else {
        invalid(name + " has the wrong type");
    }
    if (!inRange)
        invalid(name + " must lie between " + std::to_string(lo) + " and " + std::to_string(hi));
    return n;
}

// The narrowing to int relies on the caller passing an hi that fits one; the largest used here is
// kMaxWindow, 2^22.
int smallCount(const json& j, const char* key, std::optional<std::int64_t> fallback, std::int64_t lo, std::int64_t hi)
{
    return static_cast<int>(count(j, key, fallback, lo, hi));
}

// A finite number within [lo, hi], read as a float.
float real(const json& j, const char* key, float fallback, double lo, double hi)
{
    if (!j.contains(key) || j[key].is_null())
        return fallback;
    const json& v = j[key];
    const auto name = std::string("\"") + key + "\"";
    if (!v.is_number())
        invalid(name + " has the wrong type");
    const double d = v.get<double>();
    // Written as a negated conjunction so that NaN, for which both comparisons are false, is
    // refused as well.
    if (!(d >= lo && d <= hi))
        invalid(name + " is out of range");
    return static_cast<float>(d);
}

constexpr double kMaxReal = 3.0e38; // below FLT_MAX, so the conversion to float is defined

// Lays the keys present in q over base, so an entry may name only what differs. With a base of
// group size 64 and 4 bits, an entry {"bits": 8} gives group size 64 and 8 bits. The merged result
// is what gets validated, not the entry alone.
tensor::QuantizationSettings readSettings(const json& q, const tensor::QuantizationSettings& base)
{
    tensor::QuantizationSettings s = base;
    s.groupSize = smallCount(q, "group_size", s.groupSize, 1, kMaxHidden);
    s.bits = smallCount(q, "bits", s.bits, 1, 64);
    s.mode = optional<std::string>(q, "mode", s.mode);
    if (s.mode.empty())
        s.mode = "affine";
    // The block-float modes compute in the tensor layer, but the decoders' batched products and the
    // embedding scale are written for affine weights only.
    if (s.mode != "affine")
        throw ModelLoadError(ModelLoadErrorKind::unsupportedModel,
                             "quantization mode \"" + s.mode + "\" is not supported for language models");
    // The ranges above only keep the numbers sane; the tensor layer decides which combinations it
    // accepts. Its exception is translated so that callers see a ModelLoadError.
    try {
        tensor::validateQuantization(s);
    } catch (const tensor::QuantizationError& e) {
        invalid(std::string("quantization: ") + e.what());
    }
    return s;
}

void readQuantization(const json& root, ModelConfig& c)
{
    // "quantization" wins over "quantization_config" when both are objects, and the two are not
    // merged. With neither, c.quantization stays empty and the model is treated as unquantised.
    const json* q = nullptr;
    if (root.contains("quantization") && root["quantization"].is_object())
        q = &root["quantization"];
    else if (root.contains("quantization_config") && root["quantization_config"].is_object())
        q = &root["quantization_config"];
    if (!q)
        return;
    // Must be set before the loop, because the per-module entries copy it or inherit from it.
    c.quantization = readSettings(*q, {});
    for (const auto& [key, value] : q->items()) {
        if (key == "group_size" || key == "bits" || key == "mode")
            continue;
        // Keys other than the three general ones are taken as module paths. True means the general
        // settings, false keeps the module in float, and an object overrides single settings.
        // Values of other kinds, such as a descriptive string, are ignored.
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

// Appends to out without clearing it, so calls for several sources build one list without
// duplicates, in order of first appearance. The key may hold a single id or an array of ids; null
// and other non-integer values are skipped.
void addEos(const json& j, std::vector<std::int32_t>& out)
{
    if (!j.contains("eos_token_id"))
        return;
    const json& e = j["eos_token_id"];
    auto push = [&](const json& v) {
        if (!v.is_number_integer())
            return;
        // An unsigned value of 2^63 or more comes out negative from get<std::int64_t>(), so the
        // first comparison catches it and the narrowing below cannot wrap.
        if (v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > std::numeric_limits<std::int32_t>::max())
            invalid("eos_token_id " + v.dump() + " is out of range");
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
    // "rope_type" is preferred to "type", and defaultType applies when neither is given. The
    // default decides what a bare {"factor": 8} means: under "rope_scaling" the caller passes
    // "linear" and gets 8, while in a "rope_parameters" entry it passes "default" and gets 1.
    const auto type = optional<std::string>(r, "rope_type", optional<std::string>(r, "type", defaultType));
    if (type == "default")
        return 1.0f;
    if (type != "linear")
        throw ModelLoadError(ModelLoadErrorKind::unsupportedModel,
                             "rope scaling \"" + type + "\" of the " + what + " is not supported");
    return real(r, "factor", 1.0f, std::numeric_limits<float>::min(), kMaxReal);
}

// The sizes both families share; a family without a default for vocab_size or head_dim passes none
// (Qwen's head_dim then follows from the width and the heads).
void readSizes(const json& t, ModelConfig& c, std::optional<std::int64_t> vocabulary,
               std::optional<std::int64_t> headDim)
{
    c.hiddenSize = count(t, "hidden_size", std::nullopt, 1, kMaxHidden);
    c.intermediateSize = count(t, "intermediate_size", std::nullopt, 1, kMaxIntermediate);
    c.vocabSize = count(t, "vocab_size", vocabulary, 1, kMaxVocabulary);
    c.attentionHeads = smallCount(t, "num_attention_heads", std::nullopt, 1, kMaxHeads);
    // Without its own key, the key/value head count equals the attention head count, so
    // attentionHeads has to be read first.
    c.keyValueHeads = smallCount(t, "num_key_value_heads", c.attentionHeads, 1, kMaxHeads);
    // The derived default needs hiddenSize and attentionHeads from the lines above: a width of
    // 2048 with 16 heads gives 128. The max keeps the result at 1 when there are more heads than
    // width, where the division gives 0.
    c.headDim = smallCount(t, "head_dim", headDim.value_or(std::max<std::int64_t>(1, c.hiddenSize / c.attentionHeads)),
                           1, kMaxHeadDim);
}

// An entry of layer_types, which may not list more layers than a model can have.
std::string layerType(const json& v, const ModelConfig& c)
{
    if (!v.is_string())
        invalid("\"layer_types\" holds a value that is not a string");
    // The caller appends each entry after this call, so numLayers() is the count accepted so far:
    // entry 1024 passes and entry 1025 is refused before it is stored.
    if (c.numLayers() >= kMaxLayers)
        invalid("\"layer_types\" lists more than " + std::to_string(kMaxLayers) + " layers");
    return v.get<std::string>();
}

// Multimodal configurations list in "text_config" only the keys that differ from the defaults of
// the Gemma 3 text configuration, so every absent key takes that default.
void readGemma(const json& t, ModelConfig& c)
{
    c.family = ModelFamily::gemma3;
    // The smallest normal float serves as a lower bound that shuts out zero and negative values,
    // which could not be used as a rope base, a divisor or the argument of an inverse square root.
    const float floor = std::numeric_limits<float>::min();
    c.hiddenSize = count(t, "hidden_size", 2304, 1, kMaxHidden);
    c.intermediateSize = count(t, "intermediate_size", 9216, 1, kMaxIntermediate);
    c.vocabSize = count(t, "vocab_size", 262208, 1, kMaxVocabulary);
    c.attentionHeads = smallCount(t, "num_attention_heads", 8, 1, kMaxHeads);
    c.keyValueHeads = smallCount(t, "num_key_value_heads", 4, 1, kMaxHeads);
    c.headDim = smallCount(t, "head_dim", 256, 1, kMaxHeadDim);
    c.rmsNormEps = real(t, "rms_norm_eps", 1e-6f, std::numeric_limits<float>::min(), 1.0); // 0 divides zeros by 0
    c.slidingWindow = smallCount(t, "sliding_window", 4096, 1, kMaxWindow);
    c.queryPreAttentionScalar = real(t, "query_pre_attn_scalar", 256.0f, floor, kMaxReal);
    c.ropeTheta = real(t, "rope_theta", 1'000'000.0f, floor, kMaxReal);
    c.ropeLocalTheta = real(t, "rope_local_base_freq", 10'000.0f, floor, kMaxReal);
    // Applied before "rope_parameters" on purpose: if both are present, the newer form below
    // overwrites the scale, even with 1 when its entry names no scaling.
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
        // The flat values read above act as fallbacks, so an entry that leaves out "rope_theta"
        // keeps them.
        c.ropeTheta = real(full, "rope_theta", c.ropeTheta, floor, kMaxReal);
        c.ropeLinearScale = linearRopeFactor(full, "global layers", "default");
        c.ropeLocalTheta = real(sliding, "rope_theta", c.ropeLocalTheta, floor, kMaxReal);
        // ModelConfig has a single linear scale, and it belongs to the global layers. A factor
        // other than 1 here would have nowhere to go, so it is refused rather than dropped.
        if (linearRopeFactor(sliding, "sliding layers", "default") != 1.0f)
            throw ModelLoadError(ModelLoadErrorKind::unsupportedModel,
                                 "rope scaling of the sliding layers is not supported");
    }
    // An explicit null means the feature is off and is accepted; a value would change the model's
    // output, so it stops the load. The same holds for the attention variant below.
    if (t.contains("final_logit_softcapping") && !t["final_logit_softcapping"].is_null())
        throw ModelLoadError(ModelLoadErrorKind::unsupportedModel, "final logit soft-capping is not supported");
    if (t.contains("attn_logit_softcapping") && !t["attn_logit_softcapping"].is_null())
        throw ModelLoadError(ModelLoadErrorKind::unsupportedModel, "attention logit soft-capping is not supported");
    const auto layers = count(t, "num_hidden_layers", 26, 1, kMaxLayers);
    if (t.contains("layer_types") && t["layer_types"].is_array()) {
        for (const auto& v : t["layer_types"]) {
            const auto s = layerType(v, c);
            if (s == "sliding_attention")
                c.layerKinds.push_back(LayerKind::slidingAttention);
            else if (s == "full_attention")
                c.layerKinds.push_back(LayerKind::fullAttention);
            else
                invalid("unknown layer type \"" + s + "\"");
        }
    } else {
        // Every pattern-th layer is global, counting from one. With the defaults of 26 layers and
        // a pattern of 6, the indices 5, 11, 17 and 23 get full attention and the other 22 slide.
        const auto pattern = count(t, "sliding_window_pattern", 6, 1, kMaxLayers);
        for (std::int64_t i = 0; i < layers; ++i)
            c.layerKinds.push_back((i + 1) % pattern == 0 ? LayerKind::fullAttention : LayerKind::slidingAttention);
    }
    // Only a starting value: loadModelContext sets it again according to whether the files contain
    // an output layer.
    c.tieWordEmbeddings = true;
    c.normWeightsAddOne = true; // the converters keep Gemma 3's zero-centred weights as they are
}

void readQwen(const json& t, ModelConfig& c)
{
    c.family = ModelFamily::qwen3_5;
    readSizes(t, c, std::nullopt, std::nullopt);
    c.rmsNormEps = real(t, "rms_norm_eps", 1e-6f, std::numeric_limits<float>::min(), 1.0); // 0 divides zeros by 0
    const json& rope = ropeSource(t);
    const float floor = std::numeric_limits<float>::min();
    // Looks in the rope object first, then at the flat key, then takes the default. When
    // ropeSource returned t itself, both look-ups read the same key and agree.
    c.ropeTheta = real(rope, "rope_theta", real(t, "rope_theta", 10'000'000.0f, floor, kMaxReal), floor, kMaxReal);
    c.partialRotaryFactor =
        real(rope, "partial_rotary_factor", real(t, "partial_rotary_factor", 0.25f, 0.0, 1.0), 0.0, 1.0);
    c.linearKeyHeads = smallCount(t, "linear_num_key_heads", std::nullopt, 1, kMaxHeads);
    c.linearValueHeads = smallCount(t, "linear_num_value_heads", std::nullopt, 1, kMaxHeads);
    c.linearKeyHeadDim = smallCount(t, "linear_key_head_dim", std::nullopt, 1, kMaxHeadDim);
    c.linearValueHeadDim = smallCount(t, "linear_value_head_dim", std::nullopt, 1, kMaxHeadDim);
    c.convKernelSize = smallCount(t, "linear_conv_kernel_dim", 4, 1, kMaxKernel);
    // The modulo cannot divide by zero, since the lower bound of the key head count is 1.
    if (c.linearValueHeads % c.linearKeyHeads != 0)
        invalid("linear value heads must be a multiple of the linear key heads");
    const auto layers = count(t, "num_hidden_layers", std::nullopt, 1, kMaxLayers);
    if (t.contains("layer_types") && t["layer_types"].is_array()) {
        for (const auto& v : t["layer_types"]) {
            const auto s = layerType(v, c);
            if (s == "linear_attention")
                c.layerKinds.push_back(LayerKind::linearAttention);
            else if (s == "full_attention")
                c.layerKinds.push_back(LayerKind::fullAttention);
            else
                invalid("unknown layer type \"" + s + "\"");
        }
    } else {
        // Counts like Gemma's pattern, with linear attention in between: 8 layers and an interval
        // of 4 give full attention at indices 3 and 7.
        const auto interval = count(t, "full_attention_interval", 4, 1, kMaxLayers);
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
    // Rotary embedding turns dimensions in pairs, so the count is rounded to the nearest integer
    // and then down to an even one. A factor of 0.25 with a headDim of 128 gives 32; with 90 it
    // gives 22.5, rounded to 23 and lowered to 22.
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
    // The path with the file's prefix is tried before the bare path, and either replaces the
    // general settings completely. An override of nullopt therefore leaves s empty and the module
    // in float.
    if (auto it = quantizationOverrides.find(filePrefix + path); it != quantizationOverrides.end())
        s = it->second;
    else if (auto it2 = quantizationOverrides.find(path); it2 != quantizationOverrides.end())
        s = it2->second;
    // Converters leave a module in float when its inputs are not whole groups.
    if (s && inputDims % s->groupSize != 0)
        return std::nullopt;
    return s;
}

// Checks that concern one key happen in the readers; those that relate several fields happen here,
// once the family reader has filled them.
ModelConfig ModelConfig::fromJson(const json& root)
{
    if (!root.is_object())
        invalid("not an object");
    ModelConfig c;
    const auto outerType = optional<std::string>(root, "model_type", "");
    // Both operands are const lvalues, so text refers into root without a copy. The later
    // comparisons of &text with &root depend on this to tell nested from flat configurations.
    const json& text = root.contains("text_config") && root["text_config"].is_object() ? root["text_config"] : root;
    c.modelType = optional<std::string>(text, "model_type", outerType);
    // The text decoder's own type decides first. The outer type is the second choice, for a nested
    // section whose type is not recognised; c.modelType then still holds the inner name.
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

    // Reached with an empty "layer_types" array. Later code relies on it too, because the
    // parameter limit divides by numLayers().
    if (c.layerKinds.empty())
        invalid("dimensions must be positive");
    // The largest matrices, and all layers' together, before any of them is allocated.
    const std::int64_t attention = std::int64_t(c.attentionHeads + 2 * c.keyValueHeads) * c.headDim * c.hiddenSize +
                                   std::int64_t(c.attentionHeads) * c.headDim * c.hiddenSize;
    // The part in parentheses is computed in int, which the head limits allow: it reaches at most
    // 2^24. For Gemma these fields are all 0, so the attention figure wins the max below.
    const std::int64_t linear =
        std::int64_t(2 * c.linearKeyHeads * c.linearKeyHeadDim + 2 * c.linearValueHeads * c.linearValueHeadDim) *
        c.hiddenSize;
    // An upper estimate that charges each layer with the larger of the two attention kinds plus
    // three feed-forward matrices, whatever its actual kind.
    const std::int64_t layer = std::max(attention, linear) + 3 * c.intermediateSize * c.hiddenSize;
    if (c.vocabSize * c.hiddenSize > kMaxMatrix || c.intermediateSize * c.hiddenSize > kMaxMatrix ||
        std::int64_t(c.attentionHeads) * c.headDim * c.hiddenSize > kMaxMatrix)
        invalid("the dimensions make a weight matrix larger than " + std::to_string(kMaxMatrix) + " elements");
    // Dividing the budget by the layer count avoids multiplying up to a large total. The check
    // above caps vocabSize * hiddenSize at 2^32, so the budget left after two such matrices is
    // still positive.
    if (layer > (kMaxParameters - 2 * c.vocabSize * c.hiddenSize) / c.numLayers())
        invalid("the dimensions make a model larger than " + std::to_string(kMaxParameters) + " parameters");
    if (c.attentionHeads % c.keyValueHeads != 0)
        invalid("attention heads must be a multiple of the key/value heads");
    if (c.slidingWindow < 1)
        invalid("sliding_window must be positive");
    // The fallback is the number of layers already built, so a configuration that gives only
    // "layer_types" passes, while an explicit count that disagrees with the list is refused.
    const auto layers = count(text, "num_hidden_layers", c.numLayers(), 1, kMaxLayers);
    if (layers != c.numLayers())
        invalid("layer_types does not list num_hidden_layers layers");

    // The outer level takes precedence, and the nested section is read only when the outer one has
    // no quantisation object. Settings and overrides thus come from one level and are never mixed.
    readQuantization(root, c);
    if (!c.quantization && &text != &root)
        readQuantization(text, c);
    // Unlike the quantisation settings, end tokens from both levels are combined. The address test
    // avoids reading the same object twice.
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
    // This file is optional and can only add end tokens to those of config.json, not remove them.
    // If it exists but cannot be parsed, the load fails.
    if (std::filesystem::exists(generation))
        addEos(readJson(generation), c.eosTokenIds);
    return c;
}

} // namespace parlune::language_model
