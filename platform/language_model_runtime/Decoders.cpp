#include "platform/language_model_runtime/Decoders.h"

#include "platform/language_model_runtime/DecoderOps.h"
#include "platform/language_model_runtime/RowBatch.h"

#include <stdexcept>
#include <string>

namespace parlune::language_model::detail {

void checkTokens(std::span<const std::int32_t> tokens, std::int64_t vocabSize)
{
    for (auto id : tokens)
        if (id < 0 || id >= vocabSize) throw std::out_of_range("token id " + std::to_string(id) + " is outside the vocabulary");
}

Mlp::Mlp(const ModelConfig& c)
{
    gate = std::make_shared<tensor::Linear>(c.hiddenSize, c.intermediateSize, false);
    up = std::make_shared<tensor::Linear>(c.hiddenSize, c.intermediateSize, false);
    down = std::make_shared<tensor::Linear>(c.intermediateSize, c.hiddenSize, false);
    registerModule("gate_proj", gate);
    registerModule("up_proj", up);
    registerModule("down_proj", down);
}

void Mlp::describe()
{
    gateUp = {};
    downWeights = {};
    RowBatch::describeGated(gateUp, *gate, *up);
    RowBatch::describe(downWeights, *down);
}

std::vector<float> Mlp::apply(const std::vector<float>& h, std::int64_t rows, float (*activation)(float),
                              const Team::Prefetch* next) const
{
    if (rows == 1) {
        std::vector<float> g(static_cast<std::size_t>(gate->outputDims()));
        RowBatch batch;
        batch.addGated(*gate, *up, activation, h.data(), g.data());
        batch.run(&downWeights);
        return project(*down, g, rows, next);
    }
    std::vector<float> g = project(*gate, h, rows);
    const std::vector<float> u = project(*up, h, rows);
    for (std::size_t i = 0; i < g.size(); ++i) g[i] = activation(g[i]) * u[i];
    return project(*down, g, rows);
}

} // namespace parlune::language_model::detail
