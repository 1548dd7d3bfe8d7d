#pragma once

// The decoder architectures, created with placeholder weights that the factory then loads.

#include "platform/language_model_runtime/DecoderOps.h"
#include "platform/language_model_runtime/LanguageModel.h"
#include "tensor/kernels/Team.h"
#include "tensor/Layers.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace parlune::language_model::detail {

std::unique_ptr<LanguageModel> makeGemma3(const ModelConfig& config);
std::unique_ptr<LanguageModel> makeQwen35(const ModelConfig& config);

// A module that only groups children under a key.
class Group : public tensor::Module {
public:
    using Module::registerModule;
    using Module::registerModules;
    using Module::registerParameter;
};

// Throws std::out_of_range for a token id outside [0, vocabSize).
void checkTokens(std::span<const std::int32_t> tokens, std::int64_t vocabSize);

// The gated feed-forward block of both families: down(act(gate(x)) · up(x)).
struct Mlp : tensor::Module {
    std::shared_ptr<tensor::Linear> gate, up, down;
    explicit Mlp(const ModelConfig& c);
    // The block's rows, kept by the caller from one layer to the next (see projectInto).
    struct Buffers {
        std::vector<float> gate, up, out;
    };
    // Runs the block over rows h [T, hidden] into buffers.out [T, hidden]; `next` as for project().
    // With `norm`, h is first made from it as by projectEach(); with `residual`, the result is added
    // to it instead.
    void apply(std::vector<float>& h, std::int64_t rows, GatedActivation activation, Buffers& buffers,
               const Team::Prefetch* next = nullptr, const InputNorm* norm = nullptr, float* residual = nullptr) const;
    // What the two steps of one row read: gate and up together, then down.
    Team::Prefetch gateUp, downWeights;
    void describe();
};

} // namespace parlune::language_model::detail
