#pragma once

// One pool dispatch for a whole sequence of dependent parallel steps. Generating a token runs a few
// hundred short parallel steps (products, mixing, attention) with a little serial work between them.
// Dispatching each through the pool costs a hand-over and a shared claim counter that every thread
// hammers; in a team the pool's threads stay inside one job for the whole token, each step's units
// are split into one contiguous range per thread, and each thread takes units from the front of its
// own range (an uncontended claim, a sequential walk over the weights) and, when that is done, from
// the back of the others' ranges, so a slow or descheduled thread delays a step by one unit at most.

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace parlune::tensor::kernels {

class Team {
public:
    using RangeFn = void (*)(void* context, std::int64_t begin, std::int64_t end);

    // Runs body() on the calling thread with the pool's other threads standing by for the steps it
    // hands out through parallel(). Called inside a running team (or a pool task), runs body() alone.
    // An exception of body() or of a step is rethrown here.
    template <class F>
    static void run(F&& body)
    {
        run([](void* b) { (*static_cast<std::remove_reference_t<F>*>(b))(); }, &body);
    }
    static void run(void (*body)(void*), void* context);

    // A decoder's forward pass: one token is a long chain of short parallel steps, so it runs as one
    // team; a prompt's steps are large enough to be dispatched one by one.
    template <class F>
    static auto forwardTokens(std::size_t tokens, F&& steps)
    {
        if (tokens != 1)
            return steps();
        decltype(steps()) result;
        run([&] { result = steps(); });
        return result;
    }

    // Memory a coming step will read, as runs of rows: each entry has `rows` rows, and row r of
    // the entry is rowBytes bytes at base + r·rowBytes in each of its streams (a matrix's packed
    // weights, scales and biases, read row by row together). The step's units are expected to read
    // it in this order, evenly, so that the share of thread m of the step is the m-th share of
    // these bytes.
    struct Prefetch {
        struct Stream {
            const void* base = nullptr;
            std::int64_t rowBytes = 0;
        };
        struct Entry {
            std::int64_t rows = 0;
            int streams = 0;
            Stream stream[6];
        };
        static constexpr int kMaxEntries = 8;
        const void* key = nullptr; // the step that reads it passes the same key
        int entries = 0;
        Entry entry[kMaxEntries];
        // False when the list is full.
        bool add(const Entry& e);
    };

    // Calls fn(context, b, e) over [0, units) in pieces and returns when all are done: on the team
    // when the calling thread drives one, else in a team of its own for this step alone.
    //
    // With `next`, the threads that run out of work in this step, and wait through the serial work
    // after it, fetch their shares of that memory into their caches (a bounded amount each), until
    // the step keyed next->key starts. Steps with another key in between leave it standing.
    static void parallel(std::int64_t units, RangeFn fn, void* context, const void* key = nullptr,
                         const Prefetch* next = nullptr);

    template <class F>
    static void parallelFor(std::int64_t units, F&& fn, const void* key = nullptr, const Prefetch* next = nullptr)
    {
        parallel(
            units,
            [](void* c, std::int64_t b, std::int64_t e) { (*static_cast<std::remove_reference_t<F>*>(c))(b, e); }, &fn,
            key, next);
    }

    // Threads a step is shared among: the team's when one runs on this thread, else the pool's.
    static int size();
};

} // namespace parlune::tensor::kernels
