/*
 * Turns a diarization configuration and a seed into a model folder. The weights are drawn by
 * building the real network and walking its parameters, so names and shapes follow the model code;
 * each path is then translated to its checkpoint key. The folder writer encodes the same
 * configuration as JSON beside the tensors, so the two files describe one network.
 */
#include "tools/make-test-diarizer/TestDiarizerWriter.h"

#include "platform/speaker_diarization/SortformerModel.h"

#include "core/AtomicFile.h"
#include "tensor/Safetensors.h"

#include <cmath>
#include <random>

namespace parlune::diarization::testmodel {

namespace fs = std::filesystem;
using tensor::Array;
using tensor::DType;

SortformerConfig tinyConfig()
{
    SortformerConfig c;
    c.preprocessor.features = 16;
    c.preprocessor.normalize = "NA";
    c.encoder.featIn = 16;
    c.encoder.nLayers = 2;
    c.encoder.dModel = 16;
    c.encoder.nHeads = 2;
    c.encoder.ffExpansionFactor = 2;
    c.encoder.subsamplingConvChannels = 4;
    c.encoder.convKernelSize = 5;
    c.transformer.numLayers = 2;
    c.transformer.hiddenSize = 8;
    c.transformer.innerSize = 16;
    c.transformer.numAttentionHeads = 2;
    return c;
}

SortformerConfig fullSizeConfig()
{
    return SortformerConfig{};
}

namespace {

bool endsWith(const std::string& s, const std::string& suffix)
{
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

std::string checkpointKey(const std::string& path)
{
    return checkpointKeyForPath(path);
}

tensor::ArrayMap checkpointWeights(const SortformerConfig& config, const WriteOptions& options)
{
    const SortformerModel model(config);
    // One generator serves every parameter in the order `parameters()` yields them, so adding or
    // resizing a parameter changes the values of those drawn after it, even with the same seed.
    std::mt19937_64 rng(options.seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::uniform_real_distribution<float> uniform(0.5f, 1.5f);
    tensor::ArrayMap out;
    auto add = [&](const std::string& key, std::vector<float> values, const tensor::Shape& shape) {
        out[key] = Array::fromFloats(values, shape, options.floatType);
    };
    for (const auto& [path, slot] : model.parameters()) {
        const tensor::Shape& shape = slot.shape();
        std::vector<float> v(static_cast<std::size_t>(slot.size()));
        const bool norm = path.find("norm") != std::string::npos;
        // Tested before the other rules so that variances stay positive, between 0.5 and 1.5; a
        // normal draw could go below zero.
        if (endsWith(path, "running_var")) {
            for (float& x : v)
                x = uniform(rng);
        } else if (norm && endsWith(path, ".weight")) {
            for (float& x : v)
                x = uniform(rng);
        } else if (shape.size() >= 2) {
            // Fan-in scaled, so activations keep their size through the layers.
            const double fanIn = static_cast<double>(slot.size() / shape[0]);
            // For a shape of {4, 3, 3, 1}, the size 36 over 4 outputs gives a fan-in of 9 and a
            // scale of 1/3.
            const auto scale = static_cast<float>(1.0 / std::sqrt(fanIn));
            for (float& x : v)
                x = normal(rng) * scale;
        } else {
            for (float& x : v)
                x = 0.1f * normal(rng);
        }
        // Matched on the network's path, before its translation to a checkpoint key. The loop
        // stops at the shorter of the two lists, and the bias is added to the random value already
        // drawn.
        if (path == "sortformer_modules.single_hidden_to_spks.bias")
            for (std::size_t k = 0; k < v.size() && k < options.speakerBias.size(); ++k)
                v[k] += options.speakerBias[k];
        add(checkpointKey(path), std::move(v), shape);
    }
    const std::int64_t hidden = config.transformer.hiddenSize, speakers = config.cache.speakers;
    // Zero-filled and written after the loop, so these two tensors take nothing from the
    // generator.
    add("sortformer_modules.hidden_to_spks.weight", std::vector<float>(static_cast<std::size_t>(speakers * 2 * hidden)),
        {speakers, 2 * hidden});
    add("sortformer_modules.hidden_to_spks.bias", std::vector<float>(static_cast<std::size_t>(speakers)), {speakers});
    return out;
}

void writeModel(const fs::path& folder, const SortformerConfig& config, const tensor::ArrayMap& weights)
{
    // The folder has to exist before either file can be written into it.
    fs::create_directories(folder);
    writeFileAtomically(folder / "config.json", encode(config).dump(2));
    tensor::saveSafetensors(folder / "model.safetensors", weights, {{"format", "mlx"}});
}

void writeModel(const fs::path& folder, const SortformerConfig& config, const WriteOptions& options)
{
    writeModel(folder, config, checkpointWeights(config, options));
}

} // namespace parlune::diarization::testmodel
