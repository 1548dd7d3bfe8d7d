#include "platform/language_model_runtime/Decoders.h"

#include "platform/language_model_runtime/DecoderOps.h"
#include "platform/language_model_runtime/RowBatch.h"

#include <stdexcept>
#include <string>

namespace parlune::language_model::detail {

void checkTokens(std::span<const std::int32_t> tokens, std::int64_t vocabSize)
{
    for (auto id : tokens)
        if (id < 0 || id >= vocabSize)
            throw std::out_of_range("token id " + std::to_string(id) + " is outside the vocabulary");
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

void Mlp::apply(std::vector<float>& h, std::int64_t rows, GatedActivation activation, Buffers& buffers,
                const Team::Prefetch* next, const InputNorm* norm, float* residual) const
{
    const std::int64_t dims = gate->inputDims();
    if (norm) {
        resizeRows(h, static_cast<std::size_t>(rows * dims));
        if (rows != 1)
            makeInput(*norm, h.data(), rows, dims);
    }
    std::vector<float>& g = buffers.gate;
    if (rows == 1) {
        g.resize(static_cast<std::size_t>(gate->outputDims()));
        RowBatch batch;
        if (norm)
            batch.normalizedInput(h.data(), norm->source, norm->weight, norm->eps, dims, norm->addend,
                                  norm->addendWeight, norm->updated);
        batch.addGated(*gate, *up, activation, h.data(), g.data());
        batch.run(&downWeights);
    } else {
        std::vector<float>& u = buffers.up;
        projectEach({{gate.get(), &g}, {up.get(), &u}}, h, rows);
        const std::int64_t width = gate->outputDims();
        Team::parallelFor(rows, [&](std::int64_t b, std::int64_t e) {
            activation(g.data() + b * width, u.data() + b * width, (e - b) * width);
        });
    }
    if (residual)
        projectAdd(*down, g, rows, residual, buffers.out, rows == 1 ? next : nullptr);
    else
        projectInto(*down, g, rows, buffers.out, rows == 1 ? next : nullptr);
}

} // namespace parlune::language_model::detail
