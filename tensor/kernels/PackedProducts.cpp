// Products of many rows of x with 4- or 8-bit weights in integers: x is rounded to 8-bit levels per
// group, and each group's levels are multiplied with the weight levels exactly in 32-bit sums, four
// pairs per instruction lane. Against dequantising panels of W for sgemm this reads a quarter or an
// eighth of the bytes per multiply-add and does four times the multiply-adds per instruction.

#include "tensor/kernels/Kernels.h"
#include "tensor/kernels/HugePages.h"
#include "tensor/kernels/TargetClones.h"
#include "tensor/kernels/KernelsDetail.h"

#include "core/Error.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <sys/mman.h>

namespace parlune::tensor::kernels {

namespace detail {
namespace {

void scalarTile(const Int8Tile& t, int rows)
{
    const int G = t.groupSize;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < t.cols; ++c) {
            float acc = t.accumulate ? t.y[r * t.ldy + c] : 0.0f;
            for (int64_t g = 0; g < t.groups; ++g) {
                const int8_t* x = t.x + r * t.ldx + g * G;
                const uint8_t* w = t.levels + g * G * 2 * t.bits;
                int32_t sum = 0;
                for (int i = 0; i < G; ++i) {
                    const int level = packedPanelLevel(w, t.bits, i, c);
                    sum += level * int32_t(x[i]);
                }
                const float step = t.xScale[r * t.ldg + g], levelSum = t.xSum[r * t.ldg + g];
                acc = std::fma(float(sum), loadScalar(t.scales, t.st, g * 16 + c) * step, acc);
                acc = std::fma(loadScalar(t.biases, t.st, g * 16 + c), levelSum, acc);
            }
            t.y[r * t.ldy + c] = acc;
        }
    }
}

} // namespace

const Int8Kernels& scalarInt8Kernels()
{
    static const Int8Kernels table{4, &scalarTile, 1};
    return table;
}

} // namespace detail

namespace {

constexpr int kPanel = 16;
// A pass of the tiles covers a slice of up to 4096 values of K and up to 128 rows of x: the rows'
// levels of that slice (512 KiB) and a pair of panels' (64 or 128 KiB) stay in L2 while every tile
// of rows reuses the panels and the panels go by. Each pass after the first adds to sums in y that
// have left the caches meanwhile, and a tile waits for them at its start: slices of 16 KiB of a
// panel (1024 or 2048 values), which kept the panel in L1, made the tiles 10 to 25 % slower on one
// thread at K = 2560 than these. K splits into passes of equal length.
constexpr int64_t kSliceValues = 4096;
constexpr int64_t kBlockRows = 128;

std::atomic<bool> vnniAllowed{true};

bool hasVnni()
{
#if defined(__x86_64__)
    __builtin_cpu_init();
    static const bool vnni = __builtin_cpu_supports("avx512vnni");
    return vnni && vnniAllowed.load(std::memory_order_relaxed);
#else
    return false;
#endif
}

const detail::Int8Kernels& int8Kernels(Isa isa)
{
    switch (isa) {
    case Isa::avx512: return detail::avx512Int8Kernels();
    case Isa::avx2: return detail::avx512WithoutVnni() ? detail::avx512BwInt8Kernels() : detail::avx2Int8Kernels();
    case Isa::scalar: break;
    }
    return detail::scalarInt8Kernels();
}

// One group of x to levels in [-127, 127] of step max|x| / 127; returns Σ levels. Cloned for the
// vector widths, as the build's baseline leaves it to 128-bit loops.
PARLUNE_TARGET_CLONES("default", "arch=x86-64-v3", "arch=x86-64-v4")
int32_t quantizeGroup(const float* v, int G, float& step, int8_t* q)
{
    float largest = 0.0f;
    for (int j = 0; j < G; ++j)
        largest = std::max(largest, std::fabs(v[j]));
    step = largest / 127.0f;
    const float inverse = largest > 0.0f ? 127.0f / largest : 0.0f;
    int32_t sum = 0;
    for (int j = 0; j < G; ++j) {
        // Adding and taking away 1.5 · 2^23 rounds to nearest, ties to even, in a form the compiler
        // vectorises (a call to nearbyint per element cost a twentieth of a prompt).
        // NaN (a group holding one has no defined levels) goes to level 0: converting it is undefined.
        const float scaled = v[j] * inverse;
        const float t = std::clamp(scaled == scaled ? scaled : 0.0f, -127.0f, 127.0f);
        const int level = int((t + 12582912.0f) - 12582912.0f);
        q[j] = int8_t(level);
        sum += level;
    }
    return sum;
}

} // namespace

void sizeRows(int64_t M, int64_t K, int groupSize, QuantizedRows& out)
{
    if (M < 0 || groupSize <= 0 || K <= 0 || K % groupSize != 0)
        throw Error("Rows of " + std::to_string(K) + " values do not split into groups of " +
                    std::to_string(groupSize) + ".");
    const int64_t groups = K / groupSize;
    out.M = M;
    out.K = K;
    out.groupSize = groupSize;
    out.levels.resize(size_t(M * K));
    out.steps.resize(size_t(M * groups));
    out.sums.resize(size_t(M * groups));
}

namespace {

// Groups [g0, g1) of the matrix into out: rows are whole groups, so group i is contiguous.
void roundGroups(const float* x, int64_t g0, int64_t g1, QuantizedRows& out)
{
    const int G = out.groupSize;
    // The vector forms round exactly as the portable loop does.
    auto* const round =
        int8Kernels(packedProductIsa()).roundGroup ? int8Kernels(packedProductIsa()).roundGroup : &quantizeGroup;
    for (int64_t i = g0; i < g1; ++i) {
        float step = 0.0f;
        const int32_t sum = round(x + i * G, G, step, out.levels.data() + i * G);
        out.steps[size_t(i)] = step;
        out.sums[size_t(i)] = step * float(sum);
    }
}

} // namespace

void quantizeRows(const float* x, int64_t M, int64_t K, int groupSize, QuantizedRows& out)
{
    sizeRows(M, K, groupSize, out);
    parallelFor(0, M * (K / groupSize), std::max<int64_t>(1, 16384 / groupSize),
                [&](int64_t b, int64_t e) { roundGroups(x, b, e, out); });
}

void quantizeRowRange(const float* x, int64_t begin, int64_t end, QuantizedRows& out)
{
    const int64_t groups = out.K / out.groupSize;
    roundGroups(x, begin * groups, end * groups, out);
}

namespace {

QuantizedRows& rowScratch()
{
    thread_local QuantizedRows rows;
    return rows;
}

// Storage for a packed matrix, 64-byte aligned. From 8 MiB on it is a mapping of whole 2 MiB pages
// advised for transparent huge pages: generation streams every packed matrix once per token, and
// reads it markedly faster from huge pages (which the C library's allocations do not get in the
// kernel's "madvise" mode).
std::shared_ptr<uint8_t[]> packedStorage(size_t bytes)
{
    if (bytes >= 4 * kHugePage) {
        const size_t capacity = roundToHugePages(bytes);
        if (auto* p = static_cast<uint8_t*>(mapHugePages(capacity)))
            return std::shared_ptr<uint8_t[]>(p, [capacity](uint8_t* b) { ::munmap(b, capacity); });
    }
    return std::shared_ptr<uint8_t[]>(static_cast<uint8_t*>(std::aligned_alloc(64, (bytes + 63) / 64 * 64)),
                                      [](uint8_t* b) { std::free(b); });
}

} // namespace

bool packedProductSupported(QuantSpec q, int64_t K)
{
    return q.mode == QuantMode::affine && (q.bits == 4 || q.bits == 8) &&
           (q.groupSize == 32 || q.groupSize == 64 || q.groupSize == 128) && K > 0 && K % q.groupSize == 0;
}

bool detail::avx512WithoutVnni()
{
    return activeIsa() == Isa::avx512 && !hasVnni();
}

Isa packedProductIsa()
{
    return detail::avx512WithoutVnni() ? Isa::avx2 : activeIsa();
}

namespace {
std::atomic<bool> packedProductsOn{true};
} // namespace

void setVnni(bool on)
{
    vnniAllowed.store(on);
}

void setPackedProducts(bool on)
{
    packedProductsOn.store(on);
}

int64_t packedProductRows(int bits)
{
    constexpr int64_t never = std::numeric_limits<int64_t>::max();
    if (!packedProductsOn.load(std::memory_order_relaxed))
        return never;
    // Measured on an 8-core AVX-512 VNNI machine against quantizedMatmul at 1024 to 9216 rows and
    // columns: with VNNI 1.1 to 2.6 times as fast at 4 rows of x, 4 to 9 times from 64 rows on; on
    // AVX2 twice as fast from 4 rows with 4-bit weights, but with 8-bit ones, whose levels take two
    // multiplications each, slower at 16 rows and 1.5 times as fast at 128.
    switch (packedProductIsa()) {
    case Isa::avx512: return 4;
    case Isa::avx2: return bits == 4 ? 4 : 64;
    case Isa::scalar: break;
    }
    // OpenBLAS still runs vectorised beside portable integer loops.
    return never;
}

PackedWeights packWeights(const uint32_t* w, const void* scales, const void* biases, ScaleType st, int64_t N, int64_t K,
                          QuantSpec q)
{
    if (!packedProductSupported(q, K))
        throw Error("No packed product for " + std::to_string(q.bits) + "-bit weights in groups of " +
                    std::to_string(q.groupSize) + " at length " + std::to_string(K) + ".");
    if (N < 0)
        throw Error("Negative dimension in a packed weight matrix.");
    PackedWeights p;
    p.N = N;
    p.K = K;
    p.q = q;
    p.scaleType = st;
    const int64_t panels = p.panels(), groups = p.groups();
    const size_t levelBytes = size_t(panels * p.panelBytes());
    const size_t scaleBytes = size_t(panels * groups * kPanel * p.scaleBytes());
    const size_t bytes = levelBytes + 2 * scaleBytes;
    p.storage = packedStorage(bytes);
    if (!p.storage)
        throw Error("Out of memory packing a weight matrix.");
    uint8_t* levels = p.storage.get();
    p.levels = levels;
    p.scales = levels + levelBytes;
    p.biases = levels + levelBytes + scaleBytes;
    const int sb = p.scaleBytes();
    const detail::QuantView v{w, scales, biases, st, K, q};
    parallelFor(0, panels, 1, [&](int64_t b, int64_t e) {
        for (int64_t panel = b; panel < e; ++panel) {
            uint8_t* out = levels + panel * p.panelBytes();
            std::fill(out, out + p.panelBytes(), uint8_t(0));
            auto* s = static_cast<uint8_t*>(const_cast<void*>(p.panelScales(panel)));
            auto* bi = static_cast<uint8_t*>(const_cast<void*>(p.panelBiases(panel)));
            std::fill(s, s + groups * kPanel * sb, uint8_t(0));
            std::fill(bi, bi + groups * kPanel * sb, uint8_t(0));
            for (int c = 0; c < kPanel; ++c) {
                const int64_t n = panel * kPanel + c;
                if (n >= N)
                    break;
                // The packed words are little-endian: byte j of a 4-bit row holds elements 2j (low
                // nibble) and 2j + 1, byte k of an 8-bit row element k.
                const auto* row = reinterpret_cast<const uint8_t*>(w + n * v.rowWords());
                if (q.bits == 4) {
                    for (int64_t step = 0; step < K / 8; ++step) {
                        const uint8_t* in = row + step * 4;
                        uint8_t* o = out + step * 64 + c * 4;
                        const uint8_t q8[8] = {uint8_t(in[0] & 15), uint8_t(in[0] >> 4), uint8_t(in[1] & 15),
                                               uint8_t(in[1] >> 4), uint8_t(in[2] & 15), uint8_t(in[2] >> 4),
                                               uint8_t(in[3] & 15), uint8_t(in[3] >> 4)};
                        for (int t = 0; t < 4; ++t)
                            o[t] = uint8_t(q8[t] | q8[t + 4] << 4);
                    }
                } else {
                    for (int64_t step = 0; step < K / 4; ++step)
                        std::memcpy(out + step * 64 + c * 4, row + step * 4, 4);
                }
                // The scales keep their type, so they stay exact and one-row products read no more
                // bytes of them than of the source.
                const auto* sourceScales = static_cast<const uint8_t*>(scales) + n * groups * sb;
                const auto* sourceBiases = static_cast<const uint8_t*>(biases) + n * groups * sb;
                for (int64_t g = 0; g < groups; ++g) {
                    std::memcpy(s + (g * kPanel + c) * sb, sourceScales + g * sb, size_t(sb));
                    std::memcpy(bi + (g * kPanel + c) * sb, sourceBiases + g * sb, size_t(sb));
                }
            }
        }
    });
    return p;
}

void packedMatmul(const float* x, int64_t M, const PackedWeights& w, float* y, const float* bias)
{
    if (M < 0)
        throw Error("Negative dimension in a packed matrix product.");
    if (M == 0 || w.N == 0)
        return;
    QuantizedRows& xq = rowScratch();
    quantizeRows(x, M, w.K, w.q.groupSize, xq);
    packedMatmul(xq, w, y, bias);
}

namespace {

void checkRowsFit(const QuantizedRows& xq, const PackedWeights& w)
{
    if (xq.K != w.K || xq.groupSize != w.q.groupSize)
        throw Error("Rows rounded in groups of " + std::to_string(xq.groupSize) + " over " + std::to_string(xq.K) +
                    " values do not fit a packed matrix of " + std::to_string(w.K) + " columns in groups of " +
                    std::to_string(w.q.groupSize) + ".");
}

// The tiles of panels [p0, p1) of one product, on the calling thread.
void productPanels(const QuantizedRows& xq, const PackedWeights& w, float* y, const float* bias, int64_t p0, int64_t p1)
{
    const int64_t M = xq.M;
    const int64_t K = w.K, N = w.N, G = w.q.groupSize, groups = w.groups();
    const detail::Int8Kernels& kernels = int8Kernels(packedProductIsa());
    const int64_t passes = (K + kSliceValues - 1) / kSliceValues;
    const int64_t blockGroups = (groups + passes - 1) / passes;
    const int64_t levelBytesPerGroup = G * 2 * w.q.bits;
    for (int64_t g0 = 0; g0 < groups; g0 += blockGroups) {
        const int64_t g1 = std::min(groups, g0 + blockGroups);
        for (int64_t m0 = 0; m0 < M; m0 += kBlockRows) {
            const int64_t m1 = std::min(M, m0 + kBlockRows);
            for (int64_t panel = p0; panel < p1;) {
                const int64_t n0 = panel * kPanel;
                const int count = int(std::min<int64_t>(kernels.panels, p1 - panel));
                detail::Int8Tile t{};
                t.panels = count;
                t.panelBytes = w.panelBytes();
                t.panelScaleBytes = groups * kPanel * w.scaleBytes();
                t.levels = w.levels + panel * w.panelBytes() + g0 * levelBytesPerGroup;
                t.scales = static_cast<const uint8_t*>(w.panelScales(panel)) + g0 * kPanel * w.scaleBytes();
                t.biases = static_cast<const uint8_t*>(w.panelBiases(panel)) + g0 * kPanel * w.scaleBytes();
                t.st = w.scaleType;
                t.ldx = K;
                t.ldg = groups;
                t.groups = g1 - g0;
                t.groupSize = int(G);
                t.bits = w.q.bits;
                t.ldy = N;
                t.cols = int(std::min<int64_t>(kPanel, N - (panel + count - 1) * kPanel));
                t.accumulate = g0 > 0;
                for (int64_t m = m0; m < m1; m += kernels.rowTile) {
                    const int rows = int(std::min<int64_t>(kernels.rowTile, m1 - m));
                    t.x = xq.levels.data() + m * K + g0 * G;
                    t.xScale = xq.steps.data() + m * groups + g0;
                    t.xSum = xq.sums.data() + m * groups + g0;
                    t.y = y + m * N + n0;
                    kernels.tile(t, rows);
                }
                panel += count;
            }
        }
    }
    if (bias)
        for (int64_t m = 0; m < M; ++m)
            for (int64_t n = p0 * kPanel; n < std::min(N, p1 * kPanel); ++n)
                y[m * N + n] += bias[n];
}

} // namespace

void packedMatmul(const QuantizedRows& xq, const PackedWeights& w, float* y, const float* bias)
{
    const PackedProduct product{&w, y, bias};
    packedMatmuls(xq, &product, 1);
}

void packedMatmuls(const QuantizedRows& xq, const PackedProduct* products, int count)
{
    // The units of one pool job are the runs of panels one tile covers (two with VNNI), of every
    // product in turn: a thread's share can run from the end of one matrix into the next, and no
    // share ends in half a pair, which would leave a panel to the slower one-panel tiles.
    const int64_t width = int8Kernels(packedProductIsa()).panels;
    int64_t units = 0;
    for (int i = 0; i < count; ++i) {
        checkRowsFit(xq, *products[i].w);
        units += (products[i].w->panels() + width - 1) / width;
    }
    const int64_t M = xq.M;
    if (M == 0 || units == 0)
        return;
    // Aim for at least ~256k multiply-adds per task. Where every unit holds as many, each unit is a
    // task of the pool's shares: a thread runs its own contiguous run of units from the front and
    // then takes single units from the back of the others', so a job ends within one unit's time
    // of its last thread (as 32 chunks of two or three units claimed in turn, products of 128 and
    // 512 rows took 1.05 to 1.3 times as long on 8 threads).
    const int64_t grain = std::max<int64_t>(1, (int64_t(1) << 18) / (width * kPanel * xq.K * M));
    const auto run = [&](int64_t b, int64_t e) {
        int64_t first = 0;
        for (int i = 0; i < count && first < e; ++i) {
            const PackedProduct& p = products[i];
            const int64_t panels = p.w->panels();
            const int64_t last = first + (panels + width - 1) / width;
            const int64_t u0 = std::max(b, first), u1 = std::min(e, last);
            if (u0 < u1)
                productPanels(xq, *p.w, p.y, p.bias, (u0 - first) * width, std::min(panels, (u1 - first) * width));
            first = last;
        }
    };
    if (grain == 1)
        parallelForShares(0, units, 1, units, run);
    else
        parallelFor(0, units, grain, run);
}

} // namespace parlune::tensor::kernels
