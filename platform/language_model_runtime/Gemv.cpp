#include "platform/language_model_runtime/Gemv.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace parlune::language_model::detail {

namespace kn = tensor::kernels;

namespace {

float scaleAt(const void* p, kn::ScaleType t, std::int64_t i)
{
    switch (t) {
    case kn::ScaleType::f32: return static_cast<const float*>(p)[i];
    case kn::ScaleType::bf16: return kn::bf16ToFloat(static_cast<const std::uint16_t*>(p)[i]);
    case kn::ScaleType::f16: return kn::halfToFloat(static_cast<const std::uint16_t*>(p)[i]);
    }
    return 0;
}

struct Job {
    const float* xp;
    const float* groupSums;
    std::int64_t K;
    const std::uint32_t* w;
    const void* scales;
    const void* biases;
    kn::ScaleType type;
    int groupSize;
    float* y;
};

// Eight scales or biases from position i as float32 (bfloat16 widens by a shift).
__attribute__((target("avx2,fma,f16c"))) inline __m256 load8(const void* p, kn::ScaleType t, std::int64_t i)
{
    if (t == kn::ScaleType::bf16) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const std::uint16_t*>(p) + i));
        return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
    }
    if (t == kn::ScaleType::f16)
        return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const std::uint16_t*>(p) + i)));
    return _mm256_loadu_ps(static_cast<const float*>(p) + i);
}

__attribute__((target("avx2,fma,f16c"))) float prologueAvx2(const Job& j, std::int64_t n, float* rowScales)
{
    const std::int64_t groups = j.K / j.groupSize, at = n * groups;
    std::int64_t g = 0;
    __m256 acc = _mm256_setzero_ps();
    for (; g + 8 <= groups; g += 8) {
        _mm256_storeu_ps(rowScales + g, load8(j.scales, j.type, at + g));
        acc = _mm256_fmadd_ps(load8(j.biases, j.type, at + g), _mm256_loadu_ps(j.groupSums + g), acc);
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, acc);
    float biasTerm = 0;
    for (float v : lanes) biasTerm += v;
    for (; g < groups; ++g) {
        rowScales[g] = scaleAt(j.scales, j.type, at + g);
        biasTerm += scaleAt(j.biases, j.type, at + g) * j.groupSums[g];
    }
    return biasTerm;
}

inline __attribute__((target("avx2,fma,f16c"))) float hsum(__m256 v)
{
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 1));
    return _mm_cvtss_f32(h);
}

// Levels of element e of every word, times 16^e (exact in float32; the row holds x·16^−e there),
// so that one mask replaces a shift and a mask. The top element is shifted down instead, to stay
// clear of the sign bit.
template <int E>
inline __attribute__((target("avx2,fma,f16c"), always_inline)) __m256 levels(__m256i v)
{
    if constexpr (E == 7) return _mm256_cvtepi32_ps(_mm256_srli_epi32(v, 28));
    else return _mm256_cvtepi32_ps(_mm256_and_si256(v, _mm256_set1_epi32(0xF << (4 * E))));
}

// RT consecutive rows from row n; the rows share every load of x.
template <int RT>
inline __attribute__((target("avx2,fma,f16c"), always_inline)) void tile(const Job& j, std::int64_t n, float* scratch,
                                                                          __m256i scaleIndex)
{
    const std::int64_t words = j.K / 8, groups = j.K / j.groupSize;
    float biasTerm[RT];
    const std::uint32_t* rows[RT];
    const float* rowScales[RT];
    __m256 acc[RT];
#pragma GCC unroll 4
    for (int r = 0; r < RT; ++r) {
        float* sc = scratch + r * (groups + 8);
        biasTerm[r] = prologueAvx2(j, n + r, sc);
        rowScales[r] = sc;
        rows[r] = j.w + (n + r) * words;
        acc[r] = _mm256_setzero_ps();
    }
    for (std::int64_t wb = 0; wb < words; wb += 8) {
        __m256i v[RT];
#pragma GCC unroll 4
        for (int r = 0; r < RT; ++r) {
            _mm_prefetch(reinterpret_cast<const char*>(rows[r] + wb) + 1024, _MM_HINT_T0);
            v[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[r] + wb));
        }
        const float* xb = j.xp + wb * 8;
        __m256 d0[RT], d1[RT];
        const __m256 x0 = _mm256_loadu_ps(xb), x1 = _mm256_loadu_ps(xb + 8), x2 = _mm256_loadu_ps(xb + 16),
                     x3 = _mm256_loadu_ps(xb + 24);
#pragma GCC unroll 4
        for (int r = 0; r < RT; ++r) {
            d0[r] = _mm256_mul_ps(levels<0>(v[r]), x0);
            d1[r] = _mm256_mul_ps(levels<1>(v[r]), x1);
            d0[r] = _mm256_fmadd_ps(levels<2>(v[r]), x2, d0[r]);
            d1[r] = _mm256_fmadd_ps(levels<3>(v[r]), x3, d1[r]);
        }
        const __m256 x4 = _mm256_loadu_ps(xb + 32), x5 = _mm256_loadu_ps(xb + 40), x6 = _mm256_loadu_ps(xb + 48),
                     x7 = _mm256_loadu_ps(xb + 56);
        const std::int64_t base = wb * 8 / j.groupSize;
#pragma GCC unroll 4
        for (int r = 0; r < RT; ++r) {
            d0[r] = _mm256_fmadd_ps(levels<4>(v[r]), x4, d0[r]);
            d1[r] = _mm256_fmadd_ps(levels<5>(v[r]), x5, d1[r]);
            d0[r] = _mm256_fmadd_ps(levels<6>(v[r]), x6, d0[r]);
            d1[r] = _mm256_fmadd_ps(levels<7>(v[r]), x7, d1[r]);
            const __m256 s = _mm256_permutevar8x32_ps(_mm256_loadu_ps(rowScales[r] + base), scaleIndex);
            acc[r] = _mm256_fmadd_ps(_mm256_add_ps(d0[r], d1[r]), s, acc[r]);
        }
    }
#pragma GCC unroll 4
    for (int r = 0; r < RT; ++r) j.y[n + r] = hsum(acc[r]) + biasTerm[r];
}

template <int RT>
inline __attribute__((target("avx2,fma,f16c"), always_inline)) void rowsBody(const Job& j, std::int64_t n0, std::int64_t n1)
{
    // Per-thread scratch, so a task allocates nothing.
    thread_local std::vector<float> scratch;
    scratch.resize(static_cast<std::size_t>(RT * (j.K / j.groupSize + 8)));
    alignas(32) int idx[8];
    for (int l = 0; l < 8; ++l) idx[l] = l * 8 / j.groupSize;
    const __m256i scaleIndex = _mm256_load_si256(reinterpret_cast<const __m256i*>(idx));
    std::int64_t n = n0;
    for (; n + RT <= n1; n += RT) tile<RT>(j, n, scratch.data(), scaleIndex);
    for (; n < n1; ++n) tile<1>(j, n, scratch.data(), scaleIndex);
}

__attribute__((target("avx2,fma,f16c"))) void rowsAvx2(const Job& j, std::int64_t n0, std::int64_t n1)
{
    rowsBody<2>(j, n0, n1);
}

// The same 256-bit loop where AVX-512 gives it 32 registers: four rows at a time.
__attribute__((target("avx512f,avx512vl,avx2,fma,f16c"))) void rowsAvx512(const Job& j, std::int64_t n0, std::int64_t n1)
{
    rowsBody<4>(j, n0, n1);
}

} // namespace

bool gemv4Supported(std::int64_t K, int groupSize)
{
    // The 256-bit kernel also serves AVX-512 machines: measured on one, it read the weights about
    // 1.6 times as fast as a 512-bit version of the same loop.
    if (kn::activeIsa() == kn::Isa::scalar) return false;
    return groupSize >= 8 && K > 0 && K % 64 == 0 && K % groupSize == 0;
}

void Gemv4Row::prepare(const float* x, std::int64_t k, int group)
{
    // Eight words per vector: element e of word l in a block of 64 sits at x[64b + 8l + e]; the
    // permuted row puts those eight-apart elements next to each other, one vector per e.
    constexpr int lanes = 8;
    K = k;
    groupSize = group;
    permuted.resize(static_cast<std::size_t>(K));
    for (std::int64_t b = 0; b < K; b += 8 * lanes)
        for (int e = 0; e < 8; ++e) {
            // Levels 0–6 come out of the kernel's masks multiplied by 16^e.
            const float unscale = e == 7 ? 1.0f : 1.0f / float(1 << (4 * e));
            for (int l = 0; l < lanes; ++l) permuted[size_t(b + e * lanes + l)] = x[b + 8 * l + e] * unscale;
        }
    groupSums.resize(static_cast<std::size_t>(K / groupSize));
    for (std::int64_t g = 0; g < K / groupSize; ++g) {
        float sum = 0;
        for (int i = 0; i < groupSize; ++i) sum += x[g * groupSize + i];
        groupSums[size_t(g)] = sum;
    }
}

void gemv4Rows(const Gemv4Row& x, const std::uint32_t* w, const void* scales, const void* biases, kn::ScaleType type,
               std::int64_t n0, std::int64_t n1, float* y)
{
    const Job job{x.permuted.data(), x.groupSums.data(), x.K, w, scales, biases, type, x.groupSize, y};
    if (kn::activeIsa() == kn::Isa::avx512) rowsAvx512(job, n0, n1);
    else rowsAvx2(job, n0, n1);
}

void gemv4(const float* x, std::int64_t K, const std::uint32_t* w, const void* scales, const void* biases,
           kn::ScaleType type, std::int64_t N, int groupSize, float* y)
{
    Gemv4Row row;
    row.prepare(x, K, groupSize);
    // Rows in chunks of ~256 KiB of weights per task.
    const std::int64_t grain = std::max<std::int64_t>(8, (std::int64_t(1) << 19) / K);
    kn::parallelFor(0, N, grain, [&](std::int64_t b, std::int64_t e) { gemv4Rows(row, w, scales, biases, type, b, e, y); });
}

} // namespace parlune::language_model::detail
