#pragma once

// Products of single activation rows with several weight matrices, run as one parallel step.
// Generating a token multiplies one row by every matrix of a layer; sharing one step between the
// independent ones (q, k and v; gate and up) saves the hand-over and the idle tail of each separate
// product. The work is cut into small units shared out as a Team step, so the slowest thread
// holds the others up by one small unit at most.

#include "tensor/kernels/Team.h"
#include "tensor/Layers.h"
#include "tensor/kernels/DenseRows.h"
#include "tensor/kernels/Kernels.h"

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
    using Gate = void (*)(float* g, const float* u, std::int64_t n);
    void addGated(const tensor::Linear& gate, const tensor::Linear& up, Gate activation, const float* x, float* y);

    // The input x[dims] of the products is rmsNorm(source)·weight, not yet computed: each thread
    // makes its own copy before its first unit, in place of a serial pass between steps. x itself
    // is written only when a product needs the row in memory. One such input per batch.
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
    // One weight matrix as the one-row kernels read it: affine 4- or 8-bit, or float32/bfloat16.
    struct Matrix {
        const void* weight = nullptr;
        const void* scales = nullptr;
        const void* biases = nullptr;
        tensor::kernels::ScaleType scaleType = tensor::kernels::ScaleType::f32;
        int bits = 0; // 0: dense
        int groupSize = 0;
        tensor::kernels::DenseWeightType denseType = tensor::kernels::DenseWeightType::float32;
        std::int64_t rows = 0, inputs = 0;
        const float* bias = nullptr; // float32, when the layer has one
        // Set when the layer's packed copy stands in for its arrays: weight, scales and biases
        // then point into it, and the rows go in whole panels of 16.
        const tensor::kernels::PackedWeights* packed = nullptr;
        std::int64_t weightRowBytes() const;
        std::int64_t scaleRowBytes() const;
        std::int64_t rowBytes() const { return weightRowBytes() + 2 * scaleRowBytes(); }
    };
    struct Product {
        Matrix first, second; // second: the up layer of a gated product
        bool gated = false;
        bool accumulate = false;
        Gate activation = nullptr;
        const float* x = nullptr;
        float* y = nullptr;
        int row = -1, secondRow = -1; // prepared inputs of quantised matrices
    };
    struct Fallback {
        const tensor::Linear* layer = nullptr;
        const tensor::Linear* up = nullptr;
        const tensor::Embedding* embedding = nullptr;
        Gate activation = nullptr;
        const float* x = nullptr;
        float* y = nullptr;
        bool accumulate = false;
    };
    struct Norm {
        float* x = nullptr;
        const float* source = nullptr;
        const float* weight = nullptr;
        float eps = 0;
        std::int64_t dims = 0;
        const float* addend = nullptr;
        const float* addendWeight = nullptr;
        float* updated = nullptr;
        // Makes the input into x (and the residual into residual, when there is an addend).
        void make(float* x, float* residual) const;
    };
    // An input row laid out for one format of quantised weights.
    struct RowSpec {
        const float* x = nullptr;
        std::int64_t K = 0;
        tensor::kernels::QuantSpec q{};
        bool packed = false; // laid out for the packed layout's products
    };
    struct Task {
        int product;
        std::int64_t begin, end;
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
    static void append(Team::Prefetch& out, const Matrix& a, const Matrix* b);

    std::vector<Product> m_products;
    std::vector<Fallback> m_fallbacks;
    std::vector<std::vector<float>> m_biasCopies;
    std::vector<RowSpec> m_rows;
    Norm m_norm;
};

} // namespace parlune::language_model::detail
