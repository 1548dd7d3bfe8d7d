// AVX-512 (F + BW) build of the fused quantised kernels, chosen at run time.

#include "tensor/kernels/KernelsDetail.h"

#include <cstdint>
#include <immintrin.h>

#pragma GCC push_options
// GCC 12 warns about the deliberately undefined registers inside its own AVX-512 intrinsics.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512dq,avx2,fma,f16c,bmi,bmi2")

namespace parlune::tensor::kernels::detail {
namespace avx512 {

#define PK_INLINE static inline __attribute__((always_inline))

constexpr int L = 16;
constexpr int NT = 8;      // weight rows per tile
constexpr int MT_MAX = 2;  // rows of x per tile
// Weight rows decoded together by the direct kernel for MT rows of x (32 registers).
constexpr int fusedRowTile(int MT) { return MT == 1 ? 8 : 4; }
constexpr int kRowTile = 4;        // weight rows sharing each load of x at one row of x (measured best)
constexpr int kFewRows = 16;       // rows of x taken by the few-rows product
constexpr int kFewTile = 16;       // rows of x whose accumulators stay in registers
constexpr int kAccumulators = 16;  // accumulator budget of the few-rows product
using VF = __m512;
using VI = __m512i;

PK_INLINE VF vzero() { return _mm512_setzero_ps(); }
PK_INLINE VF vload(const float* p) { return _mm512_loadu_ps(p); }
PK_INLINE void vstore(float* p, VF v) { _mm512_storeu_ps(p, v); }
PK_INLINE VF vfma(VF a, VF b, VF c) { return _mm512_fmadd_ps(a, b, c); }
PK_INLINE VF vmul(VF a, VF b) { return _mm512_mul_ps(a, b); }
PK_INLINE VF vadd(VF a, VF b) { return _mm512_add_ps(a, b); }
PK_INLINE VF vset1(float f) { return _mm512_set1_ps(f); }
PK_INLINE float vhsum(VF v) { return _mm512_reduce_add_ps(v); }
PK_INLINE VF vloadPartial(const float* p, int count) { return _mm512_maskz_loadu_ps(__mmask16((1u << count) - 1u), p); }
// out[i] = vhsum of the i-th vector, reducing all four together: halves, then quarters (one 128-bit
// lane per vector), then within each lane (x0 + x2) + (x1 + x3), the order of _mm512_reduce_add_ps.
PK_INLINE void vhsum4(VF a, VF b, VF c, VF d, float* out) {
    const VF ab = _mm512_add_ps(_mm512_shuffle_f32x4(a, b, 0x44), _mm512_shuffle_f32x4(a, b, 0xee));
    const VF cd = _mm512_add_ps(_mm512_shuffle_f32x4(c, d, 0x44), _mm512_shuffle_f32x4(c, d, 0xee));
    VF q = _mm512_add_ps(_mm512_shuffle_f32x4(ab, cd, 0x88), _mm512_shuffle_f32x4(ab, cd, 0xdd));
    q = _mm512_add_ps(q, _mm512_permute_ps(q, 0x4e));
    q = _mm512_add_ps(q, _mm512_permute_ps(q, 0xb1));
    _mm_store_ps(out, _mm512_castps512_ps128(_mm512_permutexvar_ps(_mm512_setr_epi32(0, 4, 8, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), q)));
}
PK_INLINE VI vloadU8(const uint8_t* p) { return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }
PK_INLINE VI vloadi(const int32_t* p) { return _mm512_loadu_si512(p); }
PK_INLINE VI vset1i(int32_t v) { return _mm512_set1_epi32(v); }
PK_INLINE VI vand(VI a, VI b) { return _mm512_and_si512(a, b); }
PK_INLINE VI vor(VI a, VI b) { return _mm512_or_si512(a, b); }
PK_INLINE VI vsrli4(VI a) { return _mm512_srli_epi32(a, 4); }
PK_INLINE VI vsrlv(VI a, VI n) { return _mm512_srlv_epi32(a, n); }
PK_INLINE VI vsllv(VI a, VI n) { return _mm512_sllv_epi32(a, n); }
PK_INLINE VI vperm(VI idx, VI words) { return _mm512_permutexvar_epi32(idx, words); }
PK_INLINE VI vloadWords(const uint32_t* p, int count) {
    return _mm512_maskz_loadu_epi32(__mmask16((1u << count) - 1u), p);
}
PK_INLINE VF vcvt(VI v) { return _mm512_cvtepi32_ps(v); }
PK_INLINE VI vsrli(VI a, int n) { return _mm512_srli_epi32(a, unsigned(n)); }
PK_INLINE VF vpermf(VI idx, VF v) { return _mm512_permutexvar_ps(idx, v); }
// Lane i of the result is lane idx[i] of the 2L lanes of a then b.
PK_INLINE VF vperm2(VF a, VF b, VI idx) { return _mm512_permutex2var_ps(a, idx, b); }
// L scale or bias values from p[i] as float (bfloat16 widens by a shift).
PK_INLINE VF vloadScales(const void* p, ScaleType st, int64_t i) {
    switch (st) {
    case ScaleType::bf16:
        return _mm512_castsi512_ps(_mm512_slli_epi32(
            _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(static_cast<const uint16_t*>(p) + i))), 16));
    case ScaleType::f16:
        return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(static_cast<const uint16_t*>(p) + i)));
    case ScaleType::f32: break;
    }
    return _mm512_loadu_ps(static_cast<const float*>(p) + i);
}
PK_INLINE float halfToFloatFast(uint16_t h) { return _cvtsh_ss(h); }
PK_INLINE void vprefetch(const void* p) { _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T1); }
PK_INLINE void vprefetch0(const void* p) { _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0); }

#include "tensor/kernels/QuantizedKernels.inc"

#undef PK_INLINE

} // namespace avx512

const IsaKernels& avx512Kernels() { return avx512::kTable; }

} // namespace parlune::tensor::kernels::detail

#pragma GCC diagnostic pop
#pragma GCC pop_options
