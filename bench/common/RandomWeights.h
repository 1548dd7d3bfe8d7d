/*
 * Builds model configurations and fills the tensors they call for with synthetic values. A
 * configuration from either model function goes to randomWeights, which asks expectedWeights for
 * the keys, shapes and types and returns an array under each key. Packed integer tensors get
 * pseudorandom words from splitmix; the others get one constant per tensor, picked by the key's
 * suffix.
 */
#pragma once

// The 4B language models at their real dimensions with random 4-bit weights made in memory, for the
// benchmarks that time them without the multi-gigabyte downloads.

#include "platform/language_model_runtime/ModelConfig.h"
#include "platform/language_model_runtime/ModelFactory.h"
#include "tensor/Array.h"
#include "tensor/kernels/Kernels.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace parlune::bench {

inline language_model::ModelConfig qwen35_4b()
{
    using namespace language_model;
    ModelConfig c;
    c.family = ModelFamily::qwen3_5;
    c.modelType = "qwen3_5_text";
    c.hiddenSize = 2560;
    c.intermediateSize = 9216;
    c.vocabSize = 248320;
    c.attentionHeads = 16;
    c.keyValueHeads = 4;
    c.headDim = 256;
    c.ropeTheta = 1e7f;
    c.partialRotaryFactor = 0.25f;
    c.linearKeyHeads = 16;
    c.linearValueHeads = 32;
    c.linearKeyHeadDim = 128;
    c.linearValueHeadDim = 128;
    c.convKernelSize = 4;
    // Every fourth layer has full attention: indices 3, 7, up to 31, so 8 of the 32.
    for (int i = 0; i < 32; ++i)
        c.layerKinds.push_back((i + 1) % 4 == 0 ? LayerKind::fullAttention : LayerKind::linearAttention);
    c.quantization = tensor::QuantizationSettings{64, 4, "affine"};
    return c;
}

inline language_model::ModelConfig translategemma_4b()
{
    using namespace language_model;
    ModelConfig c;
    c.family = ModelFamily::gemma3;
    c.modelType = "gemma3_text";
    c.hiddenSize = 2560;
    c.intermediateSize = 10240;
    c.vocabSize = 262208;
    c.attentionHeads = 8;
    c.keyValueHeads = 4;
    c.headDim = 256;
    c.queryPreAttentionScalar = 256;
    c.ropeTheta = 1e6f;
    c.ropeLocalTheta = 1e4f;
    c.ropeLinearScale = 8;
    c.slidingWindow = 1024;
    // Indices 5, 11, 17, 23 and 29 get full attention; the other 29 of the 34 layers use the
    // sliding window.
    for (int i = 0; i < 34; ++i)
        c.layerKinds.push_back((i + 1) % 6 == 0 ? LayerKind::fullAttention : LayerKind::slidingAttention);
    c.quantization = tensor::QuantizationSettings{64, 4, "affine"};
    return c;
}

// Advances the caller's state by a fixed odd step and returns a mixed copy of it. The arithmetic
// relies on unsigned wraparound.
inline std::uint64_t splitmix(std::uint64_t& s)
{
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// Random packed words; scales and biases in bfloat16 chosen so weights stay near ±0.02; norms zero
// (applied as 1+w); DeltaNet vectors in their usual ranges.
inline tensor::ArrayMap randomWeights(const language_model::ModelConfig& config)
{
    using tensor::Array;
    using tensor::DType;
    tensor::ArrayMap out;
    std::uint64_t seed = 1;
    for (auto& [key, shape] : language_model::expectedWeights(config)) {
        // The element type that expectedWeights reports, not the key, marks a tensor as packed.
        const bool packed = shape.dtype() == DType::uint32;
        const bool vector32 = key.ends_with("A_log") || key.ends_with("dt_bias") || key.ends_with("conv1d.weight");
        Array a = Array::empty(shape.shape(), packed ? DType::uint32 : vector32 ? DType::float32 : DType::bfloat16);
        const std::int64_t n = a.size();
        if (packed) {
            auto* p = a.mutableData<std::uint32_t>();
            // Drawn once per tensor, so tensors whose chunks start at the same indices still get
            // different words.
            const std::uint64_t base = splitmix(seed);
            tensor::kernels::parallelFor(0, n, 1 << 20, [&](std::int64_t b, std::int64_t e) {
                // Each chunk seeds its own state from its start index, so threads share no
                // generator. The words therefore depend on where the range is split.
                std::uint64_t s = base ^ std::uint64_t(b);
                for (std::int64_t i = b; i < e; ++i)
                    p[i] = std::uint32_t(splitmix(s));
            });
        } else if (vector32) {
            auto* p = a.mutableData<float>();
            for (std::int64_t i = 0; i < n; ++i)
                p[i] = key.ends_with("A_log") ? 0.5f : key.ends_with("dt_bias") ? 0.1f : 0.25f;
        } else {
            // For affine codes 0 to 15, 0.005 * q - 0.04 runs from -0.04 to 0.035, nearly centred
            // on zero. Keys with neither suffix get 0.
            const bool scales = key.ends_with(".scales"), biases = key.ends_with(".biases");
            const std::uint16_t v = tensor::floatToBf16(scales ? 0.005f : biases ? -0.04f : 0.0f);
            std::fill_n(a.mutableData<std::uint16_t>(), n, v);
        }
        out.emplace(key, std::move(a));
    }
    return out;
}

} // namespace parlune::bench
