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

__attribute__((target("avx2,fma,f16c"))) void rowsAvx2(const Job& j, std::int64_t n0, std::int64_t n1)
{
    // Per-thread scratch, so a task allocates nothing.
    thread_local std::vector<float> rowScales;
    rowScales.resize(static_cast<std::size_t>(j.K / j.groupSize + 8));
    const __m256i mask = _mm256_set1_epi32(0xF);
    alignas(32) int idx[8];
    for (int l = 0; l < 8; ++l) idx[l] = l * 8 / j.groupSize;
    const __m256i scaleIndex = _mm256_load_si256(reinterpret_cast<const __m256i*>(idx));
    const std::int64_t words = j.K / 8;
    for (std::int64_t n = n0; n < n1; ++n) {
        const float biasTerm = prologueAvx2(j, n, rowScales.data());
        const std::uint32_t* row = j.w + n * words;
        __m256 acc = _mm256_setzero_ps();
        for (std::int64_t wb = 0; wb < words; wb += 8) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + wb));
            const float* xb = j.xp + wb * 8;
            __m256 d0 = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(v, mask)), _mm256_loadu_ps(xb));
            __m256 d1 = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(v, 4), mask)), _mm256_loadu_ps(xb + 8));
            d0 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(v, 8), mask)), _mm256_loadu_ps(xb + 16), d0);
            d1 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(v, 12), mask)), _mm256_loadu_ps(xb + 24), d1);
            d0 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(v, 16), mask)), _mm256_loadu_ps(xb + 32), d0);
            d1 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(v, 20), mask)), _mm256_loadu_ps(xb + 40), d1);
            d0 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(v, 24), mask)), _mm256_loadu_ps(xb + 48), d0);
            d1 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(v, 28)), _mm256_loadu_ps(xb + 56), d1);
            const std::int64_t base = wb * 8 / j.groupSize;
            const __m256 s = _mm256_permutevar8x32_ps(_mm256_loadu_ps(rowScales.data() + base), scaleIndex);
            acc = _mm256_fmadd_ps(_mm256_add_ps(d0, d1), s, acc);
        }
        __m128 h = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
        h = _mm_add_ps(h, _mm_movehl_ps(h, h));
        h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 1));
        j.y[n] = _mm_cvtss_f32(h) + biasTerm;
    }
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
        for (int e = 0; e < 8; ++e)
            for (int l = 0; l < lanes; ++l) permuted[size_t(b + e * lanes + l)] = x[b + 8 * l + e];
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
    rowsAvx2(job, n0, n1);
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
