#pragma once

// One-row products of a token over a decoder's layers, run as one parallel step
// (tensor::kernels::RowProducts): each layer read as the one-row kernels take its weights, the
// layers they do not take computed by the layers themselves before the step.

#include "tensor/Layers.h"
#include "tensor/kernels/RowProducts.h"
#include "tensor/kernels/Team.h"

#include <cstdint>
#include <vector>

namespace parlune::language_model::detail {

using tensor::kernels::Team;

class RowBatch {
public:
    // y[out] = x[in] · Wᵀ.
    void add(const tensor::Linear& layer, const float* x, float* y);
    // y[count] = x[dims] · Eᵀ, the embedding matrix used as the output layer.
    void addEmbedding(const tensor::Embedding& layer, const float* x, float* y);
    // y[out] += x[in] · Wᵀ: the product added to a residual row.
    void addTo(const tensor::Linear& layer, const float* x, float* y);
    // y[out] = act(x · Gᵀ) · (x · Uᵀ), element by element, for two layers of the same shape;
    // activation(g, u, n) sets g ← act(g)·u.
    using Gate = tensor::kernels::RowProducts::Gate;
    void addGated(const tensor::Linear& gate, const tensor::Linear& up, Gate activation, const float* x, float* y);

    // The input x[dims] of the products is rmsNorm(source)·weight, not yet computed: each thread
    // makes its own copy before its first unit (RowProducts::normalizedInput).
    //
    // With an addend, the norm is taken of the residual source + rmsNorm(addend)·addendWeight (a
    // block whose output has a norm of its own), and one thread writes that residual to `updated`
    // (which no product reads) during the step.
    void normalizedInput(float* x, const float* source, const float* weight, float eps, std::int64_t dims,
                         const float* addend = nullptr, const float* addendWeight = nullptr, float* updated = nullptr);

    // Computes every product added so far and empties the batch. The outputs must stay valid
    // (and the inputs unchanged) until then. `next` describes what the step after it will read
    // (see Team::parallel).
    void run(const Team::Prefetch* next = nullptr);

    // Appends the weights a batch of these layers reads, in the order run() reads them, to `out`;
    // its key becomes that of a batch whose first product is the first layer appended. Layers the
    // batch leaves to the general path are not described.
    static void describe(Team::Prefetch& out, const tensor::Linear& layer);
    static void describeGated(Team::Prefetch& out, const tensor::Linear& gate, const tensor::Linear& up);
    static void describeEmbedding(Team::Prefetch& out, const tensor::Embedding& layer);

private:
    using Matrix = tensor::kernels::RowMatrix;
    struct Fallback {
        const tensor::Linear* layer = nullptr;
        const tensor::Linear* up = nullptr;
        const tensor::Embedding* embedding = nullptr;
        Gate activation = nullptr;
        const float* x = nullptr;
        float* y = nullptr;
        bool accumulate = false;
    };
    // False for layers the one-row kernels do not take. Biases in another type than float32 are
    // converted into `biasStore`.
    static bool matrixOf(const tensor::Linear& layer, Matrix& m, std::vector<std::vector<float>>* biasStore);
    static bool matrixOf(const tensor::Embedding& layer, Matrix& m);
    // False when the copy is not of N rows of K values.
    static bool packedMatrix(const tensor::kernels::PackedWeights& packed, std::int64_t N, std::int64_t K, Matrix& m);
    static bool quantizedMatrix(const tensor::Array& weight, const tensor::Array& scales, const tensor::Array& biases,
                                const tensor::QuantizationSettings& settings, std::int64_t inputs, Matrix& m);
    void runFallbacks();

    tensor::kernels::RowProducts m_products;
    std::vector<Fallback> m_fallbacks;
    std::vector<std::vector<float>> m_biasCopies;
    // The normalised input, for the fallbacks, which read it from memory.
    float* m_normX = nullptr;
    tensor::kernels::InputNorm m_norm;
    std::int64_t m_normDims = 0;
};

} // namespace parlune::language_model::detail
