// The attention cache: rows appended in chunks read back whole, as float32 or bfloat16, in a ring
// or growing.

#include "platform/language_model_runtime/DecoderOps.h"

#include "tensor/kernels/Kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace parlune::language_model::detail {
namespace {

// Prompt-sized chunks are copied into the cache on all threads and its storage is not zeroed: every
// position still held reads back as appended, through growth into huge pages (the old rows copied)
// and within them (their pages moved), a ring shorter than one chunk, a bfloat16 cache, and a copy,
// which goes on growing on its own while the cache it came from stays as it was.
TEST(KVCache, HoldsEveryAppendedChunkWhole)
{
    struct Case {
        std::int64_t capacity;
        bool bf16;
        std::vector<std::int64_t> chunks;
    };
    const std::int64_t width = 1024;
    const Case cases[] = {
        {0, false, {100, 1, 900, 1500}}, // room for 200 positions, 0.8 MB; 2 002 in huge pages; 5 002
        {700, false, {1000, 500, 1}},    // the first chunk alone overfills the ring
        {0, true, {300, 1200, 17}},
        {512, true, {513, 511}},
    };
    for (const Case& c : cases) {
        KVCache cache;
        cache.width = width;
        cache.capacity = c.capacity;
        cache.bf16 = c.bf16;
        const std::int64_t more = 3000; // appended to the copy, beyond the room it was given
        std::int64_t total = more;
        for (std::int64_t n : c.chunks)
            total += n;
        // Values that bfloat16 holds exactly, distinct per position and feature.
        const auto valueAt = [](std::int64_t p, std::int64_t i, int kind) {
            return float((p * 7 + i * 3 + kind) % 251) - 125.0f;
        };
        std::vector<float> keys(size_t(total * width)), values(keys.size());
        for (std::int64_t p = 0; p < total; ++p)
            for (std::int64_t i = 0; i < width; ++i) {
                keys[size_t(p * width + i)] = valueAt(p, i, 0);
                values[size_t(p * width + i)] = valueAt(p, i, 1);
            }
        const auto expectHeld = [&](const KVCache& held, std::int64_t at) {
            ASSERT_EQ(held.length, at);
            const std::int64_t first = c.capacity ? std::max<std::int64_t>(0, at - c.capacity) : 0;
            for (std::int64_t p = first; p < at; ++p)
                for (std::int64_t i = 0; i < width; i += 13) {
                    const float k = c.bf16 ? tensor::kernels::bf16ToFloat(held.key16(p)[i]) : held.key(p)[i];
                    const float v = c.bf16 ? tensor::kernels::bf16ToFloat(held.value16(p)[i]) : held.value(p)[i];
                    ASSERT_EQ(k, valueAt(p, i, 0)) << "capacity " << c.capacity << " position " << p << " after " << at;
                    ASSERT_EQ(v, valueAt(p, i, 1)) << "capacity " << c.capacity << " position " << p << " after " << at;
                }
        };
        std::int64_t at = 0;
        for (std::int64_t n : c.chunks) {
            cache.append(keys.data() + at * width, values.data() + at * width, n);
            at += n;
            expectHeld(cache, at);
        }
        // A sequence's state copied (a kept prompt prefix) holds the same rows.
        KVCache copy = cache;
        expectHeld(copy, at);
        copy.append(keys.data() + at * width, values.data() + at * width, more);
        expectHeld(copy, at + more);
        expectHeld(cache, at);
    }
}

} // namespace
} // namespace parlune::language_model::detail
