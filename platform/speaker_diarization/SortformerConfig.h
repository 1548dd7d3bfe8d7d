#pragma once

// The speaker model's configuration as its folder's config.json gives it: the log-mel front end, the
// conformer encoder ("fc_encoder_config"), the transformer encoder ("tf_encoder_config") and the
// speaker cache and FIFO ("sortformer_modules"). Absent keys take the values of the published model's
// training configuration (listed in HACKING.md).

#include "streaming_recognizer/NemotronASRConfig.h"

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace parlune::diarization {

struct SortformerEncoderConfig {
    std::int64_t featIn = 128;
    std::int64_t nLayers = 17;
    std::int64_t dModel = 512;
    std::int64_t nHeads = 8;
    std::int64_t ffExpansionFactor = 4;
    std::int64_t subsamplingFactor = 8;
    std::int64_t subsamplingConvChannels = 256;
    std::int64_t convKernelSize = 9;
    bool xscaling = true;
    bool useBias = true;
    std::int64_t posEmbMaxLen = 5000;
};

struct SortformerTransformerConfig {
    std::int64_t numLayers = 18;
    std::int64_t hiddenSize = 192;
    std::int64_t innerSize = 768;
    std::int64_t numAttentionHeads = 8;
};

// What the streaming state keeps and how it compresses the speaker cache.
struct SpeakerCacheSettings {
    std::int64_t speakers = 4;
    std::int64_t cacheLength = 188;
    std::int64_t fifoLength = 0;
    // Frames moved from the FIFO to the cache at once when the FIFO overflows.
    std::int64_t updatePeriod = 188;
    std::int64_t silenceFramesPerSpeaker = 3;
    float predScoreThreshold = 0.25f;
    float scoresBoostLatest = 0.05f;
    float silenceThreshold = 0.2f;
    float strongBoostRate = 0.75f;
    float weakBoostRate = 1.5f;
    float minPositiveScoresRate = 0.5f;
    // Output frames per streaming step, and the frames of context before and after the chunk that
    // each step's network input holds (the training configuration's one each). Not read from the
    // folder: the caller chooses the step.
    std::int64_t chunkLength = 32;
    std::int64_t leftContext = 1;
    std::int64_t rightContext = 1;
};

struct SortformerConfig {
    // The recognizer's front-end record; its padTo is unused here (see featurePadTo). The training
    // configuration normalises each band.
    asr::NemotronASRPreprocessConfig preprocessor = [] {
        asr::NemotronASRPreprocessConfig p;
        p.normalize = "per_feature";
        return p;
    }();
    // The preprocessor's padding of the feature frames to a multiple of this. Read and written back, but
    // the network never sees it: the features are cut back to their valid length first.
    std::int64_t featurePadTo = 16;
    SortformerEncoderConfig encoder;
    SortformerTransformerConfig transformer;
    SpeakerCacheSettings cache;
};

// Whether the front end normalises each band ("per_feature" in any letter case).
bool normalizesPerFeature(const asr::NemotronASRPreprocessConfig& preprocessor);

// Throws asr::ConfigDecodingError naming the key path ("fc_encoder_config.d_model") for a value of
// the wrong type, out of its bounds, or one the network cannot be built with.
SortformerConfig decodeSortformerConfig(const nlohmann::json& j);
SortformerConfig parseSortformerConfig(std::string_view jsonText);
// config.json for a configuration, under the keys decodeSortformerConfig reads.
nlohmann::ordered_json encode(const SortformerConfig& config);

} // namespace parlune::diarization
