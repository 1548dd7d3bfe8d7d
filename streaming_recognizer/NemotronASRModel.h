#pragma once

// The loaded streaming speech model: configuration, conformer encoder, language prompt kernel and
// the transducer's prediction and joint networks, as one parameter tree whose paths are the
// (remapped) keys of the model files.

#include "streaming_recognizer/ConformerEncoder.h"
#include "streaming_recognizer/NemotronASRConfig.h"
#include "streaming_recognizer/TransducerNetworks.h"

#include "tensor/Array.h"
#include "tensor/Module.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlune::asr {

namespace detail {
class NemoTransducerStep;
}

class NemotronASRPromptKernel : public tensor::Module {
public:
    NemotronASRPromptKernel(int64_t modelWidth, int64_t numPrompts, int64_t promptHidden);

    std::shared_ptr<tensor::Linear> linear0;
    std::shared_ptr<tensor::Linear> linear2;
};

// A model folder that cannot be listed. A missing or unreadable config.json is the file error of
// core/AtomicFile.h; decoding, weight-file and parameter-update failures keep their own types.
class ModelFolderError : public Error {
public:
    using Error::Error;
};

class NemotronASRModel : public tensor::Module {
public:
    // Throws ConfigDecodingError for a configuration the modules cannot be built from (validate).
    explicit NemotronASRModel(const NemotronASRConfig& config);

    // Refuses, naming the key, sizes out of bounds and sizes that the modules combine but that
    // disagree: the features the front end makes against those the encoder reads, the joint
    // network's inputs against the encoder and prediction widths, its classes against the
    // prediction network's vocabulary.
    static void validate(const NemotronASRConfig& config);
    // Most parameters a configuration may give the model (its modules are built before loading).
    static constexpr double maxParameters = 2147483648.0;

    // Reads config.json and every weight file of `folder` and returns the model with its floating
    // parameters in `dtype`. Throws the first error met; no partly loaded model is returned.
    static std::shared_ptr<NemotronASRModel> loadModel(const std::filesystem::path& folder,
                                                       tensor::DType dtype = tensor::DType::bfloat16);

    // The prompt index for a language key: the key's own, else the default language's, else 0.
    int64_t promptIndex(const std::optional<std::string>& language) const;
    // Replaces encoder frames [B, T, width] by their prompted form (no residual).
    Array applyLanguagePrompt(const Array& x, const std::optional<std::string>& language) const;

    NemotronASRConfig config;
    NemotronASRPreprocessConfig preprocessConfig;
    NemotronASRConformerConfig encoderConfig;
    std::vector<std::string> vocabulary;
    std::map<std::string, int64_t> promptDictionary;
    int64_t numPrompts;
    int64_t blankTokenID;
    std::string defaultLanguage;
    std::vector<int64_t> defaultAttContextSize;
    std::optional<int64_t> maxSymbols;
    // The type the floating parameters are kept in; activations are computed in float32 over them.
    tensor::DType computeDType = tensor::DType::bfloat16;

    std::shared_ptr<NemotronASRConformer> encoder;
    std::shared_ptr<NemotronASRPromptKernel> prompt_kernel;
    std::shared_ptr<NemoPredictNetwork> decoder;
    std::shared_ptr<NemoJointNetwork> joint;

    // The decoder's single-token float form over the present weights, made on first use and
    // shared by every session; null when the networks have no such form.
    std::shared_ptr<const detail::NemoTransducerStep> transducerStep() const;

private:
    mutable std::mutex m_stepMutex;
    mutable std::shared_ptr<const detail::NemoTransducerStep> m_step;
};

NemoPredictConfig makePredictConfig(const NemotronASRConfig& config);
NemoJointConfig makeJointConfig(const NemotronASRConfig& config);

// Maps a checkpoint key onto the module tree; nothing for keys of layers that hold no weights.
std::optional<std::string> sanitizeWeightKey(std::string_view key);
tensor::ArrayMap sanitizeWeights(const tensor::ArrayMap& weights);

// The weight files of a model folder: regular files ending in ".safetensors", hidden ones skipped,
// in name order.
std::vector<std::filesystem::path> weightFiles(const std::filesystem::path& folder);

} // namespace parlune::asr
