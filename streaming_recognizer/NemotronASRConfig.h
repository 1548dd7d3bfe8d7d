#pragma once

// The recognizer's model configuration: the records read from a model folder's config.json, their
// defaults, and the per-layer quantisation settings read from the same file.

#include "core/Error.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace parlune::asr {

// A decoding failure; the message names the offending key path, e.g. `decoder.pred_hidden`.
class ConfigDecodingError : public Error {
public:
    ConfigDecodingError(std::string keyPath, const std::string& reason);
    const std::string& keyPath() const noexcept { return m_keyPath; }

private:
    std::string m_keyPath;
};

struct NemotronASRPreprocessConfig {
    int64_t sampleRate = 16000;
    int64_t features = 128;
    int64_t nFft = 512;
    float windowSize = 0.025f;
    float windowStride = 0.01f;
    std::string window = "hann";
    float preemph = 0.97f;
    float dither = 0.00001f;
    std::string normalize = "NA";
    float logZeroGuardValue = 5.9604644775390625e-8f; // 2^-24
    int64_t padTo = 0;
    float padValue = 0.0f;

    // Products taken in float32 and truncated, as the feature extractor was trained with; -1 for a
    // product that is no count of samples (negative, not finite, 2^62 or more), which checks refuse.
    int64_t winLength() const { return samplesOf(windowSize); }
    int64_t hopLength() const { return samplesOf(windowStride); }

    bool operator==(const NemotronASRPreprocessConfig&) const = default;

private:
    int64_t samplesOf(float seconds) const
    {
        const float product = seconds * static_cast<float>(sampleRate);
        return product >= 0.0f && product < 4.6e18f ? static_cast<int64_t>(product) : -1;
    }
};

class NemotronASRConvContextSize {
public:
    static NemotronASRConvContextSize causal() { return NemotronASRConvContextSize(); }
    static NemotronASRConvContextSize explicitSize(int64_t left, int64_t right)
    {
        NemotronASRConvContextSize c;
        c.m_causal = false;
        c.m_left = left;
        c.m_right = right;
        return c;
    }
    bool isCausal() const { return m_causal; }
    int64_t left() const { return m_left; }
    int64_t right() const { return m_right; }
    bool operator==(const NemotronASRConvContextSize& o) const
    {
        return m_causal == o.m_causal && (m_causal || (m_left == o.m_left && m_right == o.m_right));
    }

private:
    NemotronASRConvContextSize() = default;
    bool m_causal = true;
    int64_t m_left = 0;
    int64_t m_right = 0;
};

struct NemotronASRConformerConfig {
    int64_t featIn = 128;
    int64_t nLayers = 24;
    int64_t dModel = 1024;
    int64_t nHeads = 8;
    int64_t ffExpansionFactor = 4;
    int64_t subsamplingFactor = 8;
    int64_t subsamplingConvChannels = 256;
    int64_t convKernelSize = 9;
    bool causalDownsampling = true;
    NemotronASRConvContextSize convContextSize = NemotronASRConvContextSize::causal();
    std::string convNormType = "layer_norm";
    std::string selfAttentionModel = "rel_pos";
    std::string attContextStyle = "chunked_limited";
    std::vector<std::vector<int64_t>> attContextSize = {{56, 13}};
    int64_t posEmbMaxLen = 5000;
    bool useBias = false;
    bool xscaling = false;

    bool operator==(const NemotronASRConformerConfig&) const = default;
};

struct NemotronASRPromptConfig {
    int64_t numPrompts = 128;
    int64_t promptHidden = 2048;
    std::map<std::string, int64_t> promptDictionary;

    bool operator==(const NemotronASRPromptConfig&) const = default;
};

struct NemotronASRPredictConfig {
    int64_t predHidden = 0;
    int64_t predRnnLayers = 0;
    int64_t vocabSize = 0;
    bool blankAsPad = false;

    bool operator==(const NemotronASRPredictConfig&) const = default;
};

struct NemotronASRJointConfig {
    int64_t jointHidden = 0;
    std::string activation;
    int64_t encoderHidden = 0;
    int64_t predHidden = 0;
    int64_t numClasses = 0;

    bool operator==(const NemotronASRJointConfig&) const = default;
};

struct NemotronASRConfig {
    std::string modelType = "nemotron_asr";
    std::string target = "nemo.collections.asr.models.rnnt_bpe_models_prompt.EncDecRNNTBPEModelWithPrompt";
    NemotronASRPreprocessConfig preprocessor;
    NemotronASRConformerConfig encoder;
    NemotronASRPromptConfig prompt;
    NemotronASRPredictConfig decoder;
    NemotronASRJointConfig joint;
    std::vector<std::string> vocabulary;
    std::string defaultLanguage = "auto";
    std::vector<int64_t> defaultAttContextSize = {56, 13};
    std::optional<int64_t> maxSymbols;

    bool operator==(const NemotronASRConfig&) const = default;
};

// Records the prediction and joint modules are built from (filled by the model assembly).
struct NemoPredictNetworkConfig {
    int64_t predHidden = 0;
    int64_t predRnnLayers = 0;
    std::optional<int64_t> rnnHiddenSize;
    bool operator==(const NemoPredictNetworkConfig&) const = default;
};

struct NemoPredictConfig {
    bool blankAsPad = false;
    int64_t vocabSize = 0;
    NemoPredictNetworkConfig prednet;
    bool operator==(const NemoPredictConfig&) const = default;
};

struct NemoJointNetworkConfig {
    int64_t jointHidden = 0;
    std::string activation;
    int64_t encoderHidden = 0;
    int64_t predHidden = 0;
    bool operator==(const NemoJointNetworkConfig&) const = default;
};

struct NemoJointConfig {
    int64_t numClasses = 0;
    std::vector<std::string> vocabulary;
    NemoJointNetworkConfig jointnet;
    int64_t numExtraOutputs = 0;
    bool operator==(const NemoJointConfig&) const = default;
};

// Quantisation settings of one layer. `mode` absent means the default ("affine").
struct QuantizationSettings {
    int64_t groupSize = 64;
    int64_t bits = 4;
    std::optional<std::string> mode;
    bool operator==(const QuantizationSettings&) const = default;
};

// The default settings plus per-layer overrides: a layer path maps to its own settings or to
// std::nullopt, which means the layer stays unquantised.
struct PerLayerQuantization {
    QuantizationSettings defaults;
    std::map<std::string, std::optional<QuantizationSettings>> layers;

    // Settings for one module path, or nothing when the path is marked as left unquantised.
    std::optional<QuantizationSettings> settingsFor(const std::string& path) const;
    bool operator==(const PerLayerQuantization&) const = default;
};

struct NemotronASRQuantizationConfig {
    std::optional<PerLayerQuantization> perLayerQuantization;
};

// Decoding (throws ConfigDecodingError naming the key path).
NemotronASRConfig decodeNemotronASRConfig(const nlohmann::json& j);
// From the text of config.json (already sanitised).
NemotronASRConfig parseNemotronASRConfig(std::string_view jsonText);
NemotronASRPreprocessConfig decodePreprocessConfig(const nlohmann::json& j);
NemotronASRConformerConfig decodeConformerConfig(const nlohmann::json& j);
NemotronASRConvContextSize decodeConvContextSize(const nlohmann::json& j);
NemotronASRPromptConfig decodePromptConfig(const nlohmann::json& j);
NemotronASRPredictConfig decodePredictConfig(const nlohmann::json& j);
NemotronASRJointConfig decodeJointConfig(const nlohmann::json& j);
NemoPredictNetworkConfig decodeNemoPredictNetworkConfig(const nlohmann::json& j);
NemoPredictConfig decodeNemoPredictConfig(const nlohmann::json& j);
NemoJointNetworkConfig decodeNemoJointNetworkConfig(const nlohmann::json& j);
NemoJointConfig decodeNemoJointConfig(const nlohmann::json& j);

// Never fails for a JSON object: a bad or missing section leaves the settings absent.
// Throws ConfigDecodingError only when the text is not JSON or the top level is not an object.
NemotronASRQuantizationConfig parseQuantizationConfig(std::string_view jsonText);
NemotronASRQuantizationConfig decodeQuantizationConfig(const nlohmann::json& j);

// Encoding under the same keys, in field order.
nlohmann::ordered_json encode(const NemotronASRConfig& c);
nlohmann::ordered_json encode(const NemotronASRPreprocessConfig& c);
nlohmann::ordered_json encode(const NemotronASRConformerConfig& c);
nlohmann::ordered_json encode(const NemotronASRConvContextSize& c);
nlohmann::ordered_json encode(const NemotronASRPromptConfig& c);
nlohmann::ordered_json encode(const NemotronASRPredictConfig& c);
nlohmann::ordered_json encode(const NemotronASRJointConfig& c);
nlohmann::ordered_json encode(const NemoPredictNetworkConfig& c);
nlohmann::ordered_json encode(const NemoPredictConfig& c);
nlohmann::ordered_json encode(const NemoJointNetworkConfig& c);
nlohmann::ordered_json encode(const NemoJointConfig& c);

// Turns the bare JSON tokens -Infinity, Infinity and NaN into null so that the file parses; text
// inside string literals is left alone. Bytes that are not UTF-8 come back unchanged.
std::string sanitizeConfigData(std::string_view bytes);

} // namespace parlune::asr
