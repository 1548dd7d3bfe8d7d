// Products of few rows of x over PackedWeights that keep x exact to float32 precision: each group of
// x becomes fixed point in three byte limbs, each limb is multiplied with the weight levels exactly
// in 32-bit integer sums, and the three sums are joined in float once per group. Token generation
// so reads the one packed copy prompts use, at the same bytes per weight as the source layout.

#include "tensor/kernels/Kernels.h"
#include "tensor/kernels/KernelsDetail.h"

#include "core/Error.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace parlune::tensor::kernels {

namespace detail {
namespace {

void scalarTile(const LimbTile& t)
{
    const int G = t.groupSize;
    for (int c = 0; c < t.cols; ++c) {
        float acc = 0.0f;
        for (int64_t g = 0; g < t.groups; ++g) {
            const uint8_t* w = t.levels + g * G * 2 * t.bits;
            int64_t sum = 0;
            for (int i = 0; i < G; ++i) {
                const int level = packedPanelLevel(w, t.bits, i, c);
                const int64_t k = g * G + i;
                const int32_t v =
                    int32_t(t.limbs[2 * t.K + k]) * 65536 + int32_t(t.limbs[t.K + k]) * 256 + int32_t(t.limbs[k]);
                sum += int64_t(level) * v;
            }
            acc = std::fma(float(sum), loadScalar(t.scales, t.st, g * 16 + c) * t.steps[g], acc);
            acc = std::fma(loadScalar(t.biases, t.st, g * 16 + c), t.sums[g], acc);
        }
        t.y[c] = acc;
    }
}

} // namespace

LimbKernels scalarLimbKernels()
{
    return {1, &scalarTile};
}

void runPanelTiles(const PackedRowInput& x, const PackedWeights& w, int64_t panel0, int64_t panel1, float* y,
                   int64_t ldy, const LimbKernels& kernels, int64_t rows)
{
    const int64_t M = rows < 0 ? x.M : std::min(rows, x.M);
    const int64_t groups = w.groups();
    panel1 = std::min(panel1, w.panels());
    const int16_t* words = kernels.words ? limbWords(x) : nullptr;
    for (int64_t panel = panel0; panel < panel1;) {
        const int panels = int(std::min<int64_t>(kernels.panels, panel1 - panel));
        const int64_t last = panel + panels - 1;
        LimbTile t = panelTile(w, panel);
        t.panels = panels;
        t.panelBytes = w.panelBytes();
        t.panelScaleBytes = groups * 16 * w.scaleBytes();
        t.cols = int(std::min<int64_t>(16, w.N - last * 16));
        // Every row of x against the panels while their levels are in the nearest caches, as many
        // rows at once as the tile takes: one pass over the levels then serves them all, so the
        // weights stream from memory evenly rather than in a burst for the first row of each.
        t.rowLimbs = 3 * w.K;
        t.rowGroups = groups;
        t.ldy = ldy;
        t.consecutive = true;
        for (int64_t m = 0; m < M; m += t.rows) {
            if (words)
                t.words = words + 2 * m * w.K;
            t.rows = int(std::min<int64_t>(kernels.rows, M - m));
            t.limbs = x.limbs.data() + 3 * m * w.K;
            t.steps = x.steps.data() + m * groups;
            t.sums = x.sums.data() + m * groups;
            t.y = y + m * ldy + panel * 16;
            kernels.tile(t);
        }
        panel += panels;
    }
}

namespace {

void joinLimbs(const PackedRowInput& x, int16_t* words)
{
    const int64_t K = x.K;
    for (int64_t m = 0; m < x.M; ++m) {
        const int8_t* l = x.limbs.data() + 3 * m * K;
        int16_t* out = words + 2 * m * K;
        for (int64_t k = 0; k < K; ++k) {
            out[k] = int16_t(int32_t(l[k]) + 256 * int32_t(l[K + k]) + 128);
            out[K + k] = l[2 * K + k];
        }
    }
}

} // namespace

const int16_t* limbWords(const PackedRowInput& x)
{
    if (x.words.size() == size_t(2 * x.M * x.K))
        return x.words.data();
    thread_local std::vector<int16_t> words;
    words.resize(size_t(2 * x.M * x.K));
    joinLimbs(x, words.data());
    return words.data();
}

} // namespace detail

namespace {

#include "tensor/kernels/LimbGroup.inc"

detail::LimbKernels limbKernels()
{
    switch (packedProductIsa()) {
    case Isa::avx512: return detail::avx512LimbKernels();
    case Isa::avx2: return detail::avx512WithoutVnni() ? detail::avx512BwLimbKernels() : detail::avx2LimbKernels();
    case Isa::scalar: break;
    }
    return detail::scalarLimbKernels();
}

void checkFits(const PackedRowInput& x, const PackedWeights& w)
{
    if (x.K != w.K || x.groupSize != w.q.groupSize)
        throw Error("Rows laid out in groups of " + std::to_string(x.groupSize) + " over " + std::to_string(x.K) +
                    " values do not fit a packed matrix of " + std::to_string(w.K) + " columns in groups of " +
                    std::to_string(w.q.groupSize) + ".");
}

} // namespace

void preparePackedRows(const float* x, int64_t M, int64_t K, int groupSize, PackedRowInput& out)
{
    if (M < 0 || groupSize <= 0 || K <= 0 || K % groupSize != 0)
        throw Error("Rows of " + std::to_string(K) + " values do not split into groups of " +
                    std::to_string(groupSize) + ".");
    const int64_t groups = K / groupSize;
    out.M = M;
    out.K = K;
    out.groupSize = groupSize;
    out.limbs.resize(size_t(3 * M * K));
    out.steps.resize(size_t(M * groups));
    out.sums.resize(size_t(M * groups));
    const detail::LimbKernels kernels = limbKernels();
    // Groups of other sizes (no packed matrix has them) would make the vector loops read and write
    // past the group.
    const auto prepare = groupSize % 16 == 0 ? kernels.prepareGroup : nullptr;
    for (int64_t m = 0; m < M; ++m)
        for (int64_t g = 0; g < groups; ++g)
            (prepare ? prepare : portableLimbGroup)(
                x + m * K + g * groupSize, groupSize, K, out.limbs.data() + 3 * m * K + g * groupSize,
                out.steps[size_t(m * groups + g)], out.sums[size_t(m * groups + g)]);
    // Once here rather than in every product over the rows.
    out.words.resize(kernels.words ? size_t(2 * M * K) : 0);
    if (kernels.words)
        detail::joinLimbs(out, out.words.data());
}

void packedRowProduct(const PackedRowInput& x, const PackedWeights& w, int64_t panel0, int64_t panel1, float* y,
                      int64_t ldy)
{
    checkFits(x, w);
    const detail::LimbKernels kernels = limbKernels();
    detail::runPanelTiles(x, w, panel0, panel1, y, ldy, kernels);
}

void packedRowProductPair(const PackedRowInput& x, const PackedWeights& a, const PackedWeights& b, int64_t panel0,
                          int64_t panel1, float* ya, float* yb)
{
    checkFits(x, a);
    checkFits(x, b);
    if (a.N != b.N || a.q.bits != b.q.bits || a.scaleType != b.scaleType)
        throw Error("Two packed matrices of " + std::to_string(a.N) + " and " + std::to_string(b.N) +
                    " rows, or of other widths or scale types, cannot be read in one pass.");
    const detail::LimbKernels kernels = limbKernels();
    // Each copy holds its levels, scales and biases in one block laid out alike, so one distance
    // leads from any part of a's panel to the same part of b's; a tile of two panels then reads a
    // panel of each, and both streams go on where the last tile left them.
    const auto distance = [](const void* from, const void* to) {
        return int64_t(reinterpret_cast<intptr_t>(to) - reinterpret_cast<intptr_t>(from));
    };
    const int64_t apart = distance(a.levels, b.levels);
    if (kernels.panels < 2 || distance(a.scales, b.scales) != apart || distance(a.biases, b.biases) != apart) {
        detail::runPanelTiles(x, a, panel0, panel1, ya, 0, kernels, 1);
        detail::runPanelTiles(x, b, panel0, panel1, yb, 0, kernels, 1);
        return;
    }
    panel1 = std::min(panel1, a.panels());
    const int16_t* words = kernels.words ? detail::limbWords(x) : nullptr;
    alignas(64) float both[32];
    for (int64_t panel = panel0; panel < panel1; ++panel) {
        const int cols = int(std::min<int64_t>(16, a.N - panel * 16));
        detail::LimbTile t = detail::panelTile(a, panel);
        t.panels = 2;
        t.panelBytes = apart;
        t.panelScaleBytes = apart;
        t.cols = cols;
        t.limbs = x.limbs.data();
        t.words = words;
        t.steps = x.steps.data();
        t.sums = x.sums.data();
        t.y = both;
        kernels.tile(t);
        std::copy(both, both + cols, ya + panel * 16);
        std::copy(both + 16, both + 16 + cols, yb + panel * 16);
    }
}

void packedGatherRows(const PackedWeights& w, const int64_t* rows, int64_t count, float* out)
{
    for (int64_t i = 0; i < count; ++i)
        if (rows[i] < 0 || rows[i] >= w.N)
            throw Error("Row " + std::to_string(rows[i]) + " is outside a packed matrix of " + std::to_string(w.N) +
                        " rows.");
    const int G = w.q.groupSize;
    const int64_t groups = w.groups();
    // The vector decoders fuse the multiply-add, the portable one does not (with float32 scales the
    // two round differently).
    const bool fused = activeIsa() != Isa::scalar;
    parallelFor(0, count, std::max<int64_t>(1, 65536 / w.K), [&](int64_t first, int64_t last) {
        for (int64_t i = first; i < last; ++i) {
            const int64_t panel = rows[i] / 16;
            const int c = int(rows[i] % 16);
            const uint8_t* levels = w.levels + panel * w.panelBytes();
            const void* scales = w.panelScales(panel);
            const void* biases = w.panelBiases(panel);
            float* o = out + i * w.K;
            for (int64_t g = 0; g < groups; ++g) {
                const uint8_t* group = levels + g * G * 2 * w.q.bits;
                const float s = detail::loadScalar(scales, w.scaleType, g * 16 + c);
                const float b = detail::loadScalar(biases, w.scaleType, g * 16 + c);
                for (int k = 0; k < G; ++k) {
                    const float level = float(detail::packedPanelLevel(group, w.q.bits, k, c));
                    o[g * G + k] = fused ? std::fma(level, s, b) : level * s + b;
                }
            }
        }
    });
}

void packedRowsMatmul(const float* x, int64_t M, const PackedWeights& w, float* y, const float* bias)
{
    if (M < 0)
        throw Error("Negative dimension in a packed matrix product.");
    if (M == 0 || w.N == 0)
        return;
    thread_local PackedRowInput input;
    preparePackedRows(x, M, w.K, w.q.groupSize, input);
    const PackedRowInput& in = input;
    const int64_t N = w.N;
    parallelFor(0, w.panels(), std::max<int64_t>(1, (int64_t(1) << 17) / (16 * w.K * M)), [&](int64_t p0, int64_t p1) {
        packedRowProduct(in, w, p0, p1, y, N);
        if (bias)
            for (int64_t m = 0; m < M; ++m)
                for (int64_t n = p0 * 16; n < std::min(N, p1 * 16); ++n)
                    y[m * N + n] += bias[n];
    });
}

} // namespace parlune::tensor::kernels
