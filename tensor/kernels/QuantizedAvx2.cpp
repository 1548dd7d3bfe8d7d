// AVX2 + FMA build of the fused quantised kernels, the baseline on x86-64 CPUs that have it.

#include "tensor/kernels/KernelsDetail.h"
#include "tensor/kernels/TargetRegion.h"

#include <cstdint>
#include <immintrin.h>

PARLUNE_TARGET_REGION_BEGIN("avx2,fma,f16c,bmi,bmi2")

namespace parlune::tensor::kernels::detail {
namespace avx2 {

#define PK_INLINE static inline __attribute__((always_inline))

constexpr int L = 8;
constexpr int NT = 4;     // weight rows per tile (16 vector registers)
constexpr int MT_MAX = 2; // rows of x per tile
// Weight rows decoded together by the direct kernel for MT rows of x (16 registers).
constexpr int fusedRowTile(int MT)
{
    return MT <= 2 ? 4 : 2;
}
constexpr int kRowTile = 1;      // one row at a time streamed best at one row of x (measured)
constexpr int kFewRows = 16;     // rows of x taken by the few-rows product
constexpr int kFewTile = 8;      // rows of x whose accumulators stay in registers
constexpr int kAccumulators = 8; // accumulator budget of the few-rows product
using VF = __m256;
using VI = __m256i;

PK_INLINE VF vzero()
{
    return _mm256_setzero_ps();
}
PK_INLINE VF vload(const float* p)
{
    return _mm256_loadu_ps(p);
}
PK_INLINE void vstore(float* p, VF v)
{
    _mm256_storeu_ps(p, v);
}
PK_INLINE VF vfma(VF a, VF b, VF c)
{
    return _mm256_fmadd_ps(a, b, c);
}
PK_INLINE VF vmul(VF a, VF b)
{
    return _mm256_mul_ps(a, b);
}
PK_INLINE VF vadd(VF a, VF b)
{
    return _mm256_add_ps(a, b);
}
PK_INLINE VF vset1(float f)
{
    return _mm256_set1_ps(f);
}
PK_INLINE float vhsum(VF v)
{
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}
PK_INLINE VF vloadPartial(const float* p, int count)
{
    const VI mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(count), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    return _mm256_maskload_ps(p, mask);
}
PK_INLINE void vhsum4(VF a, VF b, VF c, VF d, float* out)
{
    out[0] = vhsum(a);
    out[1] = vhsum(b);
    out[2] = vhsum(c);
    out[3] = vhsum(d);
}
PK_INLINE VI vloadU8(const uint8_t* p)
{
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}
PK_INLINE VI vloadi(const int32_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
PK_INLINE VI vset1i(int32_t v)
{
    return _mm256_set1_epi32(v);
}
PK_INLINE VI vand(VI a, VI b)
{
    return _mm256_and_si256(a, b);
}
PK_INLINE VI vor(VI a, VI b)
{
    return _mm256_or_si256(a, b);
}
PK_INLINE VI vsrli4(VI a)
{
    return _mm256_srli_epi32(a, 4);
}
PK_INLINE VI vsrlv(VI a, VI n)
{
    return _mm256_srlv_epi32(a, n);
}
PK_INLINE VI vsllv(VI a, VI n)
{
    return _mm256_sllv_epi32(a, n);
}
PK_INLINE VI vperm(VI idx, VI words)
{
    return _mm256_permutevar8x32_epi32(words, idx);
}
PK_INLINE VI vloadWords(const uint32_t* p, int count)
{
    const VI lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const VI mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(count), lanes);
    return _mm256_maskload_epi32(reinterpret_cast<const int*>(p), mask);
}
PK_INLINE VF vcvt(VI v)
{
    return _mm256_cvtepi32_ps(v);
}
PK_INLINE VI vsrli(VI a, int n)
{
    return _mm256_srli_epi32(a, n);
}
PK_INLINE VF vpermf(VI idx, VF v)
{
    return _mm256_permutevar8x32_ps(v, idx);
}
// Lane i of the result is lane idx[i] of the 2L lanes of a then b (bit 3 picks b).
PK_INLINE VF vperm2(VF a, VF b, VI idx)
{
    return _mm256_blendv_ps(_mm256_permutevar8x32_ps(a, idx), _mm256_permutevar8x32_ps(b, idx),
                            _mm256_castsi256_ps(_mm256_slli_epi32(idx, 28)));
}
#include "tensor/kernels/ScaleLanesAvx2.inc"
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

#undef PK_INLINE

} // namespace avx2

const IsaKernels& avx2Kernels()
{
    return avx2::kTable;
}

} // namespace parlune::tensor::kernels::detail

PARLUNE_TARGET_REGION_END
