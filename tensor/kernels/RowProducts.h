#pragma once

// Products of single activation rows with several weight matrices, run as one parallel step.
// Generating a token multiplies one row by every matrix of a layer; sharing one step between the
// independent ones (q, k and v; gate and up) saves the hand-over and the idle tail of each separate
// product. The work is cut into small units shared out as a Team step, so the slowest thread
// holds the others up by one small unit at most.

#include "tensor/kernels/DenseRows.h"
#include "tensor/kernels/Kernels.h"
#include "tensor/kernels/RowNorm.h"
#include "tensor/kernels/Team.h"

#include <cstdint>
#include <vector>

namespace parlune::tensor::kernels {

// One weight matrix [rows, inputs] as the one-row kernels read it: affine 4- or 8-bit, or
// float32/bfloat16.
struct RowMatrix {
    const void* weight = nullptr;
    const void* scales = nullptr;
    const void* biases = nullptr;
    ScaleType scaleType = ScaleType::f32;
    int bits = 0; // 0: dense
    int groupSize = 0;
    DenseWeightType denseType = DenseWeightType::float32;
    std::int64_t rows = 0, inputs = 0;
    const float* bias = nullptr; // float32, when the layer has one
    // Set when a packed copy stands in for the arrays: weight, scales and biases then point into
    // it, and the rows go in whole panels of 16.
    const PackedWeights* packed = nullptr;
    std::int64_t weightRowBytes() const;
    std::int64_t scaleRowBytes() const;
    std::int64_t rowBytes() const { return weightRowBytes() + 2 * scaleRowBytes(); }
};

class RowProducts {
public:
    // y[rows] = x[inputs] · Wᵀ.
    void add(const RowMatrix& m, const float* x, float* y);
    // y[rows] += x[inputs] · Wᵀ: the product added to a residual row.
    void addTo(const RowMatrix& m, const float* x, float* y);
    // y[rows] = act(x · Gᵀ) · (x · Uᵀ), element by element, for two matrices of the same number of
    // rows; activation(g, u, n) sets g ← act(g)·u.
    using Gate = void (*)(float* g, const float* u, std::int64_t n);
    void addGated(const RowMatrix& gate, const RowMatrix& up, Gate activation, const float* x, float* y);

    // The input x[dims] of the products is made from `norm`, not yet computed: each thread makes
    // its own copy before its first unit, in place of a serial pass between steps. x itself is
    // written only when a product needs the row in memory. One such input per batch; with an
    // addend, one thread writes the residual to norm.updated (which no product reads) during the
    // step.
    void normalizedInput(float* x, const InputNorm& norm, std::int64_t dims);

    // Computes every product added so far and empties the batch. The outputs must stay valid
    // (and the inputs unchanged) until then. `next` describes what the step after it will read
    // (see Team::parallel).
    void run(const Team::Prefetch* next = nullptr);

    // Appends the weights a batch of these matrices reads, in the order run() reads them, to `out`
    // (the pair of a gated product when `up` is given); its key becomes that of a batch whose first
    // product is the first matrix appended.
    static void describe(Team::Prefetch& out, const RowMatrix& m, const RowMatrix* up = nullptr);

private:
    struct Product {
        RowMatrix first, second; // second: the up matrix of a gated product
        bool gated = false;
        bool accumulate = false;
        Gate activation = nullptr;
        const float* x = nullptr;
        float* y = nullptr;
        int row = -1, secondRow = -1; // prepared inputs of quantised matrices
    };
    struct Norm {
        float* x = nullptr;
        InputNorm input;
        std::int64_t dims = 0;
        // Makes the input into x (and the residual into residual, when there is an addend).
        void make(float* x, float* residual) const;
    };
    // An input row laid out for one format of quantised weights.
    struct RowSpec {
        const float* x = nullptr;
        std::int64_t K = 0;
        QuantSpec q{};
        bool packed = false; // laid out for the packed layout's products
    };
    // A product's units: the number of its first, and the rows of each.
    struct Span {
        std::int64_t firstUnit, rows;
    };
    struct Task {
        std::int64_t begin, end;
    };

    std::vector<Product> m_products;
    std::vector<RowSpec> m_rows;
    Norm m_norm;
};

} // namespace parlune::tensor::kernels
