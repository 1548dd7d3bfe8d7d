/*
 * Rejects token ids outside the vocabulary and implements the gated feed-forward block that the
 * decoder layers call. describe() records what a one-row pass will read, so it comes after the
 * weights are in place and before the first one-row apply(). apply() then takes one of two paths:
 * several rows go through whole-matrix projections, a single row through a RowBatch followed by
 * the down projection.
 */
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
    // Emptied first, so that calling this again replaces the entries instead of adding to them.
    gateUp = {};
    downWeights = {};
    RowBatch::describeGated(gateUp, *gate, *up);
    RowBatch::describe(downWeights, *down);
}

void Mlp::apply(std::vector<float>& h, std::int64_t rows, GatedActivation activation, Buffers& buffers,
                const Team::Prefetch* next, const InputNorm* norm, float* residual) const
{
    std::vector<float>& g = buffers.gate;
    if (rows != 1) {
        projectEach({{gate.get(), &g}, {up.get(), &buffers.up}}, h, rows, nullptr, norm);
        projectGated(*down, g, buffers.up, rows, activation, buffers.out, residual);
        return;
    }
    const std::int64_t dims = gate->inputDims();
    // With a norm, h is only a destination here and may arrive with any size; without one it
    // already holds the input row.
    if (norm)
        h.resize(static_cast<std::size_t>(rows * dims));
    g.resize(static_cast<std::size_t>(gate->outputDims()));
    RowBatch batch;
    if (norm)
        batch.normalizedInput(h.data(), norm->source, norm->weight, norm->eps, dims, norm->addend, norm->addendWeight,
                              norm->updated);
    // The gated step reads the h that the normalized input fills, so it is added after it. It
    // leaves the activated product in g, and buffers.up stays untouched on this path.
    batch.addGated(*gate, *up, activation, h.data(), g.data());
    batch.run(&downWeights);
    if (residual)
        projectAdd(*down, g, rows, residual, buffers.out, next);
    else
        projectInto(*down, g, rows, buffers.out, next);
}

} // namespace parlune::language_model::detail
