// AVX-512 (F + BW) build of the fused quantised kernels, chosen at run time.

#include "tensor/kernels/KernelsDetail.h"
#include "tensor/kernels/TargetRegion.h"

#include <cstdint>
#include <immintrin.h>

// GCC 12 warns about the deliberately undefined registers inside its own AVX-512 intrinsics.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
PARLUNE_TARGET_REGION_BEGIN("avx512f,avx512bw,avx512vl,avx512dq,avx2,fma,f16c,bmi,bmi2")
// The VNNI functions name every feature of the region: under clang a function's own target list
// replaces the region's rather than adding to it.
#define VNNI_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx2,fma,f16c,bmi,bmi2,avx512vnni")))

namespace parlune::tensor::kernels::detail {
namespace avx512 {

#define PK_INLINE static inline __attribute__((always_inline))

constexpr int L = 16;
constexpr int NT = 8;     // weight rows per tile
constexpr int MT_MAX = 2; // rows of x per tile
// Weight rows decoded together by the direct kernel for MT rows of x (32 registers).
constexpr int fusedRowTile(int MT)
{
    return MT == 1 ? 8 : 4;
}
constexpr int kRowTile = 4;       // weight rows sharing each load of x at one row of x (measured best)
constexpr int kFewRows = 16;      // rows of x taken by the few-rows product
constexpr int kFewTile = 16;      // rows of x whose accumulators stay in registers
constexpr int kAccumulators = 16; // accumulator budget of the few-rows product
using VF = __m512;
using VI = __m512i;

PK_INLINE VF vzero()
{
    return _mm512_setzero_ps();
}
PK_INLINE VF vload(const float* p)
{
    return _mm512_loadu_ps(p);
}
PK_INLINE void vstore(float* p, VF v)
{
    _mm512_storeu_ps(p, v);
}
PK_INLINE VF vfma(VF a, VF b, VF c)
{
    return _mm512_fmadd_ps(a, b, c);
}
PK_INLINE VF vmul(VF a, VF b)
{
    return _mm512_mul_ps(a, b);
}
PK_INLINE VF vadd(VF a, VF b)
{
    return _mm512_add_ps(a, b);
}
PK_INLINE VF vset1(float f)
{
    return _mm512_set1_ps(f);
}
PK_INLINE float vhsum(VF v)
{
    return _mm512_reduce_add_ps(v);
}
PK_INLINE VF vloadPartial(const float* p, int count)
{
    return _mm512_maskz_loadu_ps(__mmask16((1u << count) - 1u), p);
}
// out[i] = vhsum of the i-th vector, reducing all four together: halves, then quarters (one 128-bit
// lane per vector), then within each lane (x0 + x2) + (x1 + x3), the order of _mm512_reduce_add_ps.
PK_INLINE void vhsum4(VF a, VF b, VF c, VF d, float* out)
{
    const VF ab = _mm512_add_ps(_mm512_shuffle_f32x4(a, b, 0x44), _mm512_shuffle_f32x4(a, b, 0xee));
    const VF cd = _mm512_add_ps(_mm512_shuffle_f32x4(c, d, 0x44), _mm512_shuffle_f32x4(c, d, 0xee));
    VF q = _mm512_add_ps(_mm512_shuffle_f32x4(ab, cd, 0x88), _mm512_shuffle_f32x4(ab, cd, 0xdd));
    q = _mm512_add_ps(q, _mm512_permute_ps(q, 0x4e));
    q = _mm512_add_ps(q, _mm512_permute_ps(q, 0xb1));
    _mm_store_ps(out, _mm512_castps512_ps128(_mm512_permutexvar_ps(
                          _mm512_setr_epi32(0, 4, 8, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), q)));
}
PK_INLINE VI vloadU8(const uint8_t* p)
{
    return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
PK_INLINE VI vloadi(const int32_t* p)
{
    return _mm512_loadu_si512(p);
}
PK_INLINE VI vset1i(int32_t v)
{
    return _mm512_set1_epi32(v);
}
PK_INLINE VI vand(VI a, VI b)
{
    return _mm512_and_si512(a, b);
}
PK_INLINE VI vor(VI a, VI b)
{
    return _mm512_or_si512(a, b);
}
PK_INLINE VI vsrli4(VI a)
{
    return _mm512_srli_epi32(a, 4);
}
PK_INLINE VI vsrlv(VI a, VI n)
{
    return _mm512_srlv_epi32(a, n);
}
PK_INLINE VI vsllv(VI a, VI n)
{
    return _mm512_sllv_epi32(a, n);
}
PK_INLINE VI vperm(VI idx, VI words)
{
    return _mm512_permutexvar_epi32(idx, words);
}
PK_INLINE VI vloadWords(const uint32_t* p, int count)
{
    return _mm512_maskz_loadu_epi32(__mmask16((1u << count) - 1u), p);
}
PK_INLINE VF vcvt(VI v)
{
    return _mm512_cvtepi32_ps(v);
}
PK_INLINE VI vsrli(VI a, int n)
{
    return _mm512_srli_epi32(a, unsigned(n));
}
PK_INLINE VF vpermf(VI idx, VF v)
{
    return _mm512_permutexvar_ps(idx, v);
}
// Lane i of the result is lane idx[i] of the 2L lanes of a then b.
PK_INLINE VF vperm2(VF a, VF b, VI idx)
{
    return _mm512_permutex2var_ps(a, idx, b);
}
#include "tensor/kernels/ScaleLanesAvx512.inc"
PK_INLINE float halfToFloatFast(uint16_t h)
{
    return _cvtsh_ss(h);
}
PK_INLINE void vprefetch(const void* p)
{
    _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T1);
}
PK_INLINE void vprefetch0(const void* p)
{
    _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0);
}

#include "tensor/kernels/QuantizedKernels.inc"

#define PK_UNROLL _Pragma("GCC unroll 16")

// --- The one-row 4-bit product on VNNI ------------------------------------------------------------
// Multiplying the levels by x in float costs a conversion and a multiply-add per 16 elements, which
// keeps a core below its share of memory bandwidth. With VNNI one instruction multiplies 64 levels
// by 64 signed bytes: x is held per block of 128 elements (one block of 16 packed words) as fixed
// point v = round(x / d), with d the block's largest magnitude over kVnniRange, in three signed byte
// limbs, v = x2 * 2^16 + x1 * 2^8 + x0. An element so keeps an error of at most 2^-24 of its block's
// largest magnitude, what float32 rounding gives that largest element. The biases meet the float
// group sums of x as in the float product.

// The largest |v| whose top limb stays within a signed byte after the carries of the lower limbs.
constexpr float kVnniRange = 8355000.0f;
constexpr float kVnniTiny = 1e-30f;
constexpr int kVnniBlockBytes = 6 * 64; // limbs 0..2 of the even elements and of the odd ones

// Layout inside xp: per block b, at byte b * kVnniBlockBytes, vector (limb * 2 + odd) holds, in its
// byte 4l + j, the limb of element 128b + 8l + 2j + odd, which meets the low (even) or the high
// (odd) nibble of byte j of the block's word l. The blocks' d follow all the limbs, as floats.
PK_INLINE float* vnniBlockScales(float* xp, int64_t blocks)
{
    return xp + blocks * (kVnniBlockBytes / 4);
}
PK_INLINE const float* vnniBlockScales(const float* xp, int64_t blocks)
{
    return xp + blocks * (kVnniBlockBytes / 4);
}

VNNI_TARGET void vnniPrepareRowLanes(int bits, int groupSize, const float* x, int64_t K, float* xp, float* xsum)
{
    if (bits != 4) {
        prepareRowLanes(bits, groupSize, x, K, xp, xsum);
        return;
    }
    const int64_t blocks = wordLaneLength(4, K) / 128;
    float* blockScale = vnniBlockScales(xp, blocks);
    alignas(64) int32_t evenIdx[L], oddIdx[L];
    for (int i = 0; i < L; ++i) {
        evenIdx[i] = 2 * i;
        oddIdx[i] = 2 * i + 1;
    }
    const VI even = vloadi(evenIdx), odd = vloadi(oddIdx);
    const VI half = _mm512_set1_epi32(128);
    for (int64_t b = 0; b < blocks; ++b) {
        const int64_t e0 = b * 128;
        VF v[8];
        VF largest = vzero();
        PK_UNROLL
        for (int i = 0; i < 8; ++i) {
            const int64_t at = e0 + i * L;
            v[i] = at + L <= K ? vload(x + at) : at < K ? vloadPartial(x + at, int(K - at)) : vzero();
            largest = _mm512_max_ps(largest, _mm512_abs_ps(v[i]));
        }
        // Below kVnniTiny the reciprocal would overflow; such a block adds less than float32 resolves.
        const float m = _mm512_reduce_max_ps(largest);
        const bool kept = m >= kVnniTiny;
        blockScale[b] = kept ? m / kVnniRange : 0.0f;
        const VF inv = vset1(kept ? kVnniRange / m : 0.0f);
        uint8_t* out = reinterpret_cast<uint8_t*>(xp) + b * kVnniBlockBytes;
        PK_UNROLL
        for (int p = 0; p < 4; ++p) {
            // Elements 32p .. 32p + 31 of the block: the 16 even ones are bytes 16p .. 16p + 15 of the
            // even vectors, the odd ones of the odd vectors.
            PK_UNROLL
            for (int o = 0; o < 2; ++o) {
                const VF part = vperm2(v[2 * p], v[2 * p + 1], o ? odd : even);
                const VI q0 = _mm512_cvtps_epi32(vmul(part, inv));
                const VI q1 = _mm512_srai_epi32(_mm512_add_epi32(q0, half), 8);
                const VI q2 = _mm512_srai_epi32(_mm512_add_epi32(q1, half), 8);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (0 * 2 + o) * 64 + 16 * p), _mm512_cvtepi32_epi8(q0));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (1 * 2 + o) * 64 + 16 * p), _mm512_cvtepi32_epi8(q1));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (2 * 2 + o) * 64 + 16 * p), _mm512_cvtepi32_epi8(q2));
            }
        }
    }
    groupSums(x, K, groupSize, xsum);
}

// RT consecutive rows against one row of x from vnniPrepareRowLanes, as rowTile with another block step.
template <int RT>
VNNI_TARGET PK_INLINE void vnniRowTile(const QuantView& qv, const float* xp, const float* xsum, int64_t n, float* y,
                                       const float* bias, VI laneGroup)
{
    const int gw = qv.q.groupSize * 4 / 32, gwShift = __builtin_ctz(unsigned(gw));
    const int64_t words = qv.rowWords(), groups = qv.groupsPerRow();
    const bool perLane = gw < L;
    const int64_t blocks = (words + L - 1) / L;
    const uint8_t* limbs = reinterpret_cast<const uint8_t*>(xp);
    const float* blockScale = vnniBlockScales(xp, blocks);
    const int64_t ahead = int64_t(RT) * words * 4;
    const uint32_t* rows[RT];
    PK_UNROLL
    for (int r = 0; r < RT; ++r)
        rows[r] = qv.w + (n + r) * words;
    VF acc[RT];
    PK_UNROLL
    for (int r = 0; r < RT; ++r)
        acc[r] = vzero();
    prefetchNextTileScales<RT>(qv, n);
    const VI low = vset1i(0x0f0f0f0f);
    const VF limbStep = vset1(256.0f);
    alignas(64) float scales[RT][kScaleSegment + L];
    alignas(64) float biases[kScaleSegment + L];
    for (int64_t g0 = 0; g0 < groups; g0 += kScaleSegment) {
        const int count = int(groups - g0 < kScaleSegment ? groups - g0 : kScaleSegment);
        tileSegment<RT>(qv, xsum, n, g0, count, scales, biases, acc);
        const int64_t wBegin = g0 * gw, wEnd = (g0 + count) * gw;
        for (int64_t w0 = wBegin; w0 < wEnd; w0 += L) {
            const uint8_t* xb = limbs + (w0 / L) * kVnniBlockBytes;
            VI xl[6];
            PK_UNROLL
            for (int i = 0; i < 6; ++i)
                xl[i] = _mm512_loadu_si512(xb + 64 * i);
            const VF d = vset1(blockScale[w0 / L]);
            PK_UNROLL
            for (int r = 0; r < RT; ++r) {
                const VI wv = loadBlock(rows[r], w0, words);
                vprefetch0(reinterpret_cast<const char*>(rows[r] + w0) + ahead);
                const VI lo = vand(wv, low), hi = vand(vsrli4(wv), low);
                const VI zero = _mm512_setzero_si512();
                const VI a0 = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(zero, lo, xl[0]), hi, xl[1]);
                const VI a1 = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(zero, lo, xl[2]), hi, xl[3]);
                const VI a2 = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(zero, lo, xl[4]), hi, xl[5]);
                // |a2| <= 8 * 15 * 128, so a2 * 256 + a1 is an exact integer below 2^24.
                const VF top = vcvt(_mm512_add_epi32(_mm512_slli_epi32(a2, 8), a1));
                const VF levels = vfma(top, limbStep, vcvt(a0));
                acc[r] = vfma(levels, vmul(laneScales(scales[r], w0 - wBegin, gwShift, perLane, laneGroup), d), acc[r]);
            }
        }
    }
    storeTile<RT>(acc, n, y, bias);
}

VNNI_TARGET void vnniRowProduct(const QuantView& qv, const float* xp, const float* xsum, int64_t n0, int64_t n1,
                                float* y, const float* bias)
{
    if (qv.q.bits != 4) {
        rowProduct(qv, xp, xsum, n0, n1, y, bias);
        return;
    }
    const VI laneGroup = laneGroups(qv.q.groupSize * 4 / 32);
    int64_t n = n0;
    for (; n + kRowTile <= n1; n += kRowTile)
        vnniRowTile<kRowTile>(qv, xp, xsum, n, y, bias, laneGroup);
    for (; n < n1; ++n)
        vnniRowTile<1>(qv, xp, xsum, n, y, bias, laneGroup);
}

constexpr IsaKernels kVnniTable{&decodeRows,     &prepareX,       &matmulRows,       &fusedMatmulRows,
                                kFewRows,        &wordLaneLength, &prepareWordLanes, &vnniPrepareRowLanes,
                                &vnniRowProduct, &fewRowsProduct};

#undef PK_UNROLL
#undef PK_INLINE

} // namespace avx512

const IsaKernels& avx512Kernels()
{
    static const bool vnni = __builtin_cpu_supports("avx512vnni");
    return vnni ? avx512::kVnniTable : avx512::kTable;
}

} // namespace parlune::tensor::kernels::detail

#pragma GCC diagnostic pop
PARLUNE_TARGET_REGION_END
