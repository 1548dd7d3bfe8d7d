#pragma once

// The read loop of the benchmarks' bandwidth figures: lines [begin, end) of 64 bytes summed in four
// independent vector chains, so nothing but the memory system limits it.

#include <immintrin.h>

#include <cstdint>

namespace parlune::bench {

inline __m128i sumLines(const __m128i* buffer, std::int64_t begin, std::int64_t end)
{
    __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;
    for (const __m128i* p = buffer + 4 * begin; p != buffer + 4 * end; p += 4) {
        a0 = _mm_add_epi64(a0, _mm_load_si128(p));
        a1 = _mm_add_epi64(a1, _mm_load_si128(p + 1));
        a2 = _mm_add_epi64(a2, _mm_load_si128(p + 2));
        a3 = _mm_add_epi64(a3, _mm_load_si128(p + 3));
    }
    return _mm_add_epi64(_mm_add_epi64(a0, a1), _mm_add_epi64(a2, a3));
}

} // namespace parlune::bench
