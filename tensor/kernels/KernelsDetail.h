#pragma once

// Internal to the kernels: one table of entry points per instruction set.

#include "tensor/kernels/Kernels.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace parlune::tensor::kernels::detail {

// A quantised weight matrix [N, K] in the affine format.
struct QuantView {
    const uint32_t* w;
    const void* scales;
    const void* biases;
    ScaleType st;
    int64_t K;
    QuantSpec q;

    int64_t rowWords() const { return K * q.bits / 32; }
    int64_t groupsPerRow() const { return K / q.groupSize; }
};

inline float loadScalar(const void* p, ScaleType st, int64_t i)
{
    switch (st) {
    case ScaleType::f32: return static_cast<const float*>(p)[i];
    case ScaleType::bf16: return bf16ToFloat(static_cast<const uint16_t*>(p)[i]);
    case ScaleType::f16: return halfToFloat(static_cast<const uint16_t*>(p)[i]);
    }
    return 0.0f;
}

// Level i of a group in column c of a packed panel (kernels::packWeights' layout): each 64 bytes hold
// four bytes of each of the 16 columns, that is eight 4-bit levels (the first four in the low nibbles,
// the next four in the high ones) or four 8-bit levels.
inline int packedPanelLevel(const uint8_t* group, int bits, int i, int c)
{
    if (bits == 4) {
        const uint8_t byte = group[(i / 8) * 64 + c * 4 + i % 4];
        return (i % 8) < 4 ? byte & 15 : byte >> 4;
    }
    return group[(i / 4) * 64 + c * 4 + i % 4];
}

// Element i of a packed row: a little-endian bit stream (power-of-two widths are the same layout).
inline uint32_t unpackElement(const uint32_t* row, int64_t i, int bits)
{
    const int64_t bit = i * bits;
    const int64_t word = bit >> 5;
    const int shift = int(bit & 31);
    uint32_t v = row[word] >> shift;
    if (shift + bits > 32)
        v |= row[word + 1] << (32 - shift);
    return v & ((1u << bits) - 1u);
}

// Rows processed together by the fused product, and the K extent decoded at a time.
constexpr int64_t kDecodeBlock = 512;

struct IsaKernels {
    // out[(n - n0) * ldo + (k - k0)] = dequant(W)[n, k] for n in [n0, n1), k in [k0, k1), natural
    // order; k0 and k1 are multiples of the group size.
    void (*decodeRows)(const QuantView& v, int64_t n0, int64_t n1, int64_t k0, int64_t k1, float* out, int64_t ldo);
    // Reorders x [M, K] into the element order the fused product decodes in (xp has the same size).
    void (*prepareX)(const QuantView& v, const float* x, int64_t M, float* xp);
    // y[m * ldy + n] = xp[m] . dequant(W)[n] (+ bias[n]) for every m and n in [n0, n1).
    void (*matmulRows)(const QuantView& v, const float* xp, int64_t M, int64_t n0, int64_t n1, float* y, int64_t ldy,
                       const float* bias);
    // The same product multiplying packed levels directly (for few rows of x); xsum[m * groups + g]
    // is the sum of x row m over group g.
    void (*fusedMatmulRows)(const QuantView& v, const float* xp, const float* xsum, int64_t M, int64_t n0, int64_t n1,
                            float* y, int64_t ldy, const float* bias);

    // Products of 1 to `fewRows` rows of x with 4- or 8-bit weights, which read each packed row once
    // as a stream of whole vectors (absent in the portable table).
    int64_t fewRows = 0;
    // Length of a row of x reordered for these products (K rounded up to whole vector loads).
    int64_t (*wordLaneLength)(int bits, int64_t K) = nullptr;
    // xp[m * wordLaneLength + i]: x reordered to the word-lane order, zero-padded; when xsum is not
    // null, xsum[m * groups + g] is the sum of x row m over group g.
    void (*prepareWordLanes)(int bits, int groupSize, const float* x, int64_t M, int64_t K, float* xp,
                             float* xsum) = nullptr;
    // One row of x laid out for rowProduct (length wordLaneLength) and its group sums.
    void (*prepareRowLanes)(int bits, int groupSize, const float* x, int64_t K, float* xp, float* xsum) = nullptr;
    // y[n] = x . dequant(W)[n] (+ bias[n]) for n in [n0, n1), x from prepareRowLanes.
    void (*rowProduct)(const QuantView& v, const float* xp, const float* xsum, int64_t n0, int64_t n1, float* y,
                       const float* bias) = nullptr;
    // y[m * ldy + n] for M (2 .. fewRows) rows of x: each decoded weight vector serves every row.
    void (*fewRowsProduct)(const QuantView& v, const float* xp, int64_t M, int64_t n0, int64_t n1, float* y,
                           int64_t ldy, const float* bias) = nullptr;
};

// A matrix [N, K] in a block floating-point format.
struct FloatQuantView {
    const uint32_t* w;
    const uint8_t* scales;
    int64_t K;
    QuantSpec q;

    int64_t rowWords() const { return K * q.bits / 32; }
    int64_t groupsPerRow() const { return K / q.groupSize; }
};

// Element codes to float32: the 16 E2M1 values and the 256 E4M3 values.
extern const float kE2M1Values[16];
const float* e4m3Values();

// The scale a group's code stands for; `e4m3` is e4m3Values().
inline float groupScale(QuantMode mode, uint8_t code, const float* e4m3)
{
    if (mode == QuantMode::nvfp4)
        return e4m3[code];
    if (code == 0)
        return 0x1p-127f; // below float32's normal range
    const uint32_t bits = code == 255 ? 0x7f800000u : uint32_t(code) << 23;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

struct FloatQuantKernels {
    // out[(n - n0) * ldo + k] = dequant(W)[n, k] for n in [n0, n1).
    void (*decodeRows)(const FloatQuantView& v, int64_t n0, int64_t n1, float* out, int64_t ldo);
    // y[m * ldy + n] = x[m] . dequant(W)[n] (+ bias[n]) for m < M, n in [n0, n1): each group is
    // decoded once and serves every row of x.
    void (*rowsProduct)(const FloatQuantView& v, const float* x, int64_t M, int64_t n0, int64_t n1, float* y,
                        int64_t ldy, const float* bias);
};

// Rows of 8-bit x against one panel of PackedWeights (16 weight rows) over a run of groups.
struct Int8Tile {
    const uint8_t* levels; // the panel's levels from the first group on
    const void* scales;    // the panel's scales and biases [group][16] from the first group on
    const void* biases;
    ScaleType st;
    const int8_t* x; // row 0 of x from the first group on; rows ldx apart
    int64_t ldx;
    const float* xScale; // per row and group: the step of its levels, and Σ levels · step
    const float* xSum;   // (both from the first group on; rows ldg apart)
    int64_t ldg;
    int64_t groups;
    int groupSize;
    int bits;
    float* y; // y[r * ldy + c] for the tile's `cols` valid columns
    int64_t ldy;
    int cols;        // of the last panel; the ones before it have all 16
    bool accumulate; // add to y instead of overwriting it
    // Consecutive panels the tile covers (up to Int8Kernels::panels): the next panel's levels are
    // panelBytes further, its scales and biases panelScaleBytes further, its sums 16 columns on in y.
    int panels = 1;
    int64_t panelBytes = 0, panelScaleBytes = 0;
};

struct Int8Kernels {
    int rowTile; // most rows of x one call takes
    void (*tile)(const Int8Tile& t, int rows);
    int panels = 1; // most panels one call takes
    // One group of G values of x to levels in [-127, 127] (kernels::quantizeRows' rounding, to the
    // bit); null where the portable loop serves.
    int32_t (*roundGroup)(const float* v, int G, float& step, int8_t* q) = nullptr;
};

// `rows` rows of x from PackedRowInput against `panels` consecutive panels of PackedWeights over
// every group.
struct LimbTile {
    const uint8_t* levels; // the first panel's levels; the next ones panelBytes apart
    const void* scales;    // the first panel's scales and biases [group][16]; the next ones
    const void* biases;    // panelScaleBytes apart
    int panels;
    int64_t panelBytes, panelScaleBytes;
    ScaleType st;
    const int8_t* limbs; // limb j at limbs + j * K
    int64_t K;
    const float* steps; // per group
    const float* sums;
    int64_t groups;
    int groupSize;
    int bits;
    float* y; // y[c] for 16 columns of each panel but the last, which has `cols`
    int cols;
    // Row r's limbs at limbs + r · rowLimbs, its steps and sums at r · rowGroups, its y at r · ldy;
    // more than one row only where LimbKernels::rows allows.
    int rows;
    int64_t rowLimbs, rowGroups, ldy;
    // Where LimbKernels::words asks for them, row r's limbs as 16-bit words at words + r · 2K: first
    // l0 + 256 · l1 + 128 (which fits a signed word), then l2.
    const int16_t* words = nullptr;
    // The panels are consecutive ones of one matrix (panelBytes and panelScaleBytes apart, each the
    // size of a panel's part), and the tile likely to follow starts on the panel after the last.
    bool consecutive = false;
};

// A tile over w from `panel` on, with what every tile of w shares; the caller sets how many panels
// and how far apart, the columns, and the row of x and y.
inline LimbTile panelTile(const PackedWeights& w, int64_t panel)
{
    LimbTile t{};
    t.levels = w.levels + panel * w.panelBytes();
    t.scales = w.panelScales(panel);
    t.biases = w.panelBiases(panel);
    t.st = w.scaleType;
    t.K = w.K;
    t.groups = w.groups();
    t.groupSize = w.q.groupSize;
    t.bits = w.q.bits;
    t.rows = 1;
    return t;
}

// The fixed point of PackedRowInput: the largest |v| whose top limb stays within a signed byte after
// the carries of the lower limbs, and the magnitude below which a group is taken as zero (its
// reciprocal would overflow; such a group adds less than float32 resolves).
constexpr float kLimbRange = 8355000.0f;
constexpr float kLimbTiny = 1e-30f;

// How far ahead of their loads the vector one-row tiles fetch a panel's weights (and, as a tile
// starts, its first that many bytes), and its scales and biases (two more streams, 32 bytes a group
// in bfloat16). The tile does enough work per byte that the out-of-order window alone keeps too few
// lines in flight: on one thread the 4-bit AVX-512 tile read about 17 GB/s without the weights'
// fetches and 22 with them (2 KiB measured best: 1, 3 and 4 KiB less, fetching into L2 only no
// better), and about a tenth more again with the scales' and biases' eight groups ahead, whose
// loads the epilogue of each group otherwise waited on.
constexpr int kLimbFetchAhead = 2048;
constexpr int kLimbScaleFetchAhead = 256;

struct LimbKernels {
    int panels; // most panels one call takes
    void (*tile)(const LimbTile& t);
    // One group of G values of x into its three limbs (limb j at limbs + j * K), its step and Σ x,
    // for G a multiple of 16 (the vector loops take 16 values at a time); null where the portable
    // loop serves.
    void (*prepareGroup)(const float* x, int G, int64_t K, int8_t* limbs, float& step, float& sum) = nullptr;
    int rows = 1;       // most rows of x one call takes
    bool words = false; // the tile reads LimbTile::words
};
LimbKernels scalarLimbKernels();
// Every row of x (or its first `rows`) against panels [panel0, panel1) of w, up to kernels.panels
// panels and kernels.rows rows to a call of kernels.tile; row r's results at y + r·ldy.
void runPanelTiles(const PackedRowInput& x, const PackedWeights& w, int64_t panel0, int64_t panel1, float* y,
                   int64_t ldy, const LimbKernels& kernels, int64_t rows = -1);
// Every row's limbs of x as LimbTile::words: those preparePackedRows kept, or else made in a buffer
// of the calling thread's that the next call overwrites.
const int16_t* limbWords(const PackedRowInput& x);
// AVX-512 is in use but VNNI is not (the CPU has none, or setVnni(false)): the packed products count
// as AVX2 ones and take the AVX2 tiles' arithmetic at full width.
bool avx512WithoutVnni();

LimbKernels avx2LimbKernels();
LimbKernels avx512LimbKernels();   // needs VNNI
LimbKernels avx512BwLimbKernels(); // AVX-512 without VNNI

const Int8Kernels& scalarInt8Kernels();
const Int8Kernels& avx2Int8Kernels();
const Int8Kernels& avx512Int8Kernels();   // needs VNNI
const Int8Kernels& avx512BwInt8Kernels(); // AVX-512 without VNNI

// Throws parlune::Error unless q is mxfp4, nvfp4 or mxfp8 with its own width and group size.
void checkFloatModeSpec(QuantSpec q, int64_t K);

const FloatQuantKernels& scalarFloatKernels();
const FloatQuantKernels& avx2FloatKernels();

const IsaKernels& scalarKernels();
const IsaKernels& avx2Kernels();
const IsaKernels& avx512Kernels();

// Packs the N rows of w [N, K] group by group: `encodeGroup(index, group)` is given the group's
// index among all groups (row-major) and its G values, stores the group's scale (and bias), and
// returns the code of one value of that group, which is packed at q.bits per element.
template <class EncodeGroup>
void quantizeGroups(const float* w, int64_t N, int64_t K, QuantSpec q, uint32_t* wq, EncodeGroup&& encodeGroup)
{
    const int G = q.groupSize;
    const int64_t words = packedRowWords(K, q);
    parallelFor(0, N, std::max<int64_t>(1, 65536 / K), [&](int64_t b, int64_t e) {
        for (int64_t n = b; n < e; ++n) {
            const float* row = w + n * K;
            uint32_t* packed = wq + n * words;
            std::fill(packed, packed + words, 0u);
            for (int64_t g = 0; g < K / G; ++g) {
                const float* v = row + g * G;
                const auto code = encodeGroup(n * (K / G) + g, v);
                for (int i = 0; i < G; ++i) {
                    const uint32_t value = code(v[i]);
                    const int64_t bit = (g * G + i) * q.bits;
                    const int shift = int(bit & 31);
                    packed[bit >> 5] |= value << shift;
                    if (shift + q.bits > 32)
                        packed[(bit >> 5) + 1] |= value >> (32 - shift);
                }
            }
        }
    });
}

} // namespace parlune::tensor::kernels::detail
