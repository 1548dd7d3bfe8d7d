/*
 * Drives the thread pool and its loops with several thread counts and tests that each index or
 * task runs exactly once, that errors come back to the caller, and that jobs from different
 * threads do not mix. Coverage is mostly measured with atomic counters that the callbacks raise
 * and the test reads after the call has returned, so the tests rely on the calls blocking until
 * their work is done. The thread count is shared by the whole process, so each test that changes
 * it first creates a guard that puts the old value back. The last test stands apart and compares
 * small matrix products with exact values.
 */
#include "tensor/kernels/Kernels.h"

#include "core/Error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace k = parlune::tensor::kernels;

namespace {

// Reads the thread count on construction and restores it on destruction. The destructor matters
// because a failing ASSERT returns from the test early, which would otherwise leave the changed
// count to later tests.
struct ThreadCountGuard {
    int saved = k::threadCount();
    ~ThreadCountGuard() { k::setThreadCount(saved); }
};

} // namespace

TEST(ParallelFor, VisitsEveryIndexOnceForAnySplit)
{
    ThreadCountGuard guard;
    for (int threads : {1, 3, 8}) {
        k::setThreadCount(threads);
        for (int64_t size : {0, 1, 7, 1000, 100003})
            for (int64_t grain : {1, 16, 5000}) {
                // The range starts at 1, so there is one slot more than indices, and slot 0 must
                // stay untouched. With size 0 the range [1, 1) is empty and only that slot exists.
                std::vector<std::atomic<int>> hits(size_t(size) + 1);
                k::parallelFor(1, size + 1, grain, [&](int64_t b, int64_t e) {
                    for (int64_t i = b; i < e; ++i)
                        hits[size_t(i)].fetch_add(1);
                });
                EXPECT_EQ(hits[0].load(), 0);
                for (int64_t i = 1; i <= size; ++i)
                    ASSERT_EQ(hits[size_t(i)].load(), 1) << threads << " threads, size " << size << ", grain " << grain;
            }
    }
}

TEST(ParallelForShares, VisitsEveryIndexOnceInWholeBlocks)
{
    ThreadCountGuard guard;
    for (int threads : {1, 3, 8}) {
        k::setThreadCount(threads);
        for (int64_t size : {0, 1, 7, 1000, 100003})
            for (const auto& shape : {std::pair<int64_t, int64_t>{1, 1}, {4, 5}, {4, 1000000}, {16, 64}}) {
                const int64_t block = shape.first; // plain names: clang 14 cannot capture a structured binding
                const int64_t units = shape.second;
                std::vector<std::atomic<int>> hits(size_t(size) + 1);
                std::atomic<bool> misaligned{false};
                k::parallelForShares(1, size + 1, block, units, [&](int64_t b, int64_t e) {
                    // Blocks are counted from the start of the range, not from zero, and only the
                    // last piece may end inside one. For size 7 and block 4 the range is [1, 8): a
                    // piece may end at 5, since 5 - 1 is a multiple of 4, or at 8, the end of the
                    // range.
                    if ((b - 1) % block != 0 || (e != size + 1 && (e - 1) % block != 0))
                        misaligned = true;
                    for (int64_t i = b; i < e; ++i)
                        hits[size_t(i)].fetch_add(1);
                });
                EXPECT_FALSE(misaligned.load());
                EXPECT_EQ(hits[0].load(), 0);
                for (int64_t i = 1; i <= size; ++i)
                    ASSERT_EQ(hits[size_t(i)].load(), 1)
                        << threads << " threads, size " << size << ", block " << block << ", units " << units;
            }
    }
}

TEST(ThreadPool, SharesOfAStalledThreadAreTakenByTheOthers)
{
    ThreadCountGuard guard;
    k::setThreadCount(4);
    // Whoever runs unit 0 waits until every other unit is done, which only happens if the rest of
    // its share is taken over by the other threads.
    struct Job {
        std::atomic<int64_t> done{0};
        std::atomic<bool> timedOut{false};
    } job;
    constexpr int64_t kUnits = 64;
    // The callback is a plain function pointer, so it cannot capture; its state travels through
    // the void pointer given last.
    k::pool().runShares(
        kUnits,
        [](void* c, int64_t u) {
            auto& j = *static_cast<Job*>(c);
            if (u == 0) {
                // The deadline turns a stall into a failed expectation instead of a test that
                // hangs forever.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (j.done.load() < kUnits - 1)
                    if (std::chrono::steady_clock::now() > deadline) {
                        j.timedOut = true;
                        break;
                    }
            }
            // Unit 0 counts itself only after its wait, so the wait is for the 63 others and the
            // final count is 64.
            j.done.fetch_add(1);
        },
        &job);
    EXPECT_FALSE(job.timedOut.load());
    EXPECT_EQ(job.done.load(), kUnits);

    // A unit's exception must leave runShares on the calling thread, whichever thread ran unit 40.
    EXPECT_THROW(k::pool().runShares(
                     kUnits,
                     [](void*, int64_t u) {
                         if (u == 40)
                             throw std::runtime_error("unit failed");
                     },
                     nullptr),
                 std::runtime_error);
}

TEST(ThreadPool, RunsJobsLargerThanOneRound)
{
    ThreadCountGuard guard;
    k::setThreadCount(4);
    // More tasks than one claim word counts are run in rounds; each task must run exactly once.
    std::vector<std::atomic<int>> hits(200000);
    k::pool().run(
        int64_t(hits.size()),
        [](void* c, int64_t t) { (*static_cast<std::vector<std::atomic<int>>*>(c))[size_t(t)].fetch_add(1); }, &hits);
    for (size_t i = 0; i < hits.size(); ++i)
        ASSERT_EQ(hits[i].load(), 1) << i;
}

TEST(ThreadPool, WorkersJustStartedJoinTheFirstJob)
{
    ThreadCountGuard guard;
    for (int round = 0; round < 20; ++round) {
        // Resizing creates fresh workers; a job published at once must still reach every one of them:
        // each task waits until all threads are inside, which only holds if no worker skips the job.
        k::setThreadCount(round % 2 ? 4 : 3);
        // The number of tasks equals the number of threads, and a task holds its thread until all
        // have arrived. One thread therefore cannot run two of them unless the time limit passes.
        const int threads = k::threadCount();
        struct Meeting {
            std::atomic<int> inside{0};
            int threads;
            std::atomic<bool> allMet{true};
        } meeting{{0}, threads, {true}};
        k::pool().run(
            threads,
            [](void* c, int64_t) {
                auto& m = *static_cast<Meeting*>(c);
                m.inside.fetch_add(1);
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (m.inside.load() < m.threads)
                    if (std::chrono::steady_clock::now() > until) {
                        m.allMet = false;
                        return;
                    }
            },
            &meeting);
        ASSERT_TRUE(meeting.allMet.load()) << threads << " threads, round " << round;
    }
}

TEST(ParallelFor, RunsNestedLoopsInlineAndRethrowsTaskErrors)
{
    ThreadCountGuard guard;
    k::setThreadCount(4);
    std::atomic<int64_t> total{0};
    // The inner loops add piece lengths, so the total is 64 * 100 = 6400 however either loop is
    // split.
    k::parallelFor(0, 64, 1, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i)
            k::parallelFor(0, 100, 1, [&](int64_t b2, int64_t e2) { total.fetch_add(e2 - b2); });
    });
    EXPECT_EQ(total.load(), 6400);

    EXPECT_THROW(k::parallelFor(0, 64, 1,
                                [](int64_t b, int64_t) {
                                    // Throws only if the range is really split: a single piece
                                    // would start at 0 and pass.
                                    if (b >= 32)
                                        throw std::runtime_error("task failed");
                                }),
                 std::runtime_error);
    // Resizing from inside a task would wait for itself: refused, and the error reaches the caller.
    EXPECT_THROW(k::parallelFor(0, 64, 1, [](int64_t, int64_t) { k::setThreadCount(2); }), parlune::Error);
    // The refused resize must leave the count as it was.
    EXPECT_EQ(k::threadCount(), 4);

    // The pool is usable after a failed job.
    std::atomic<int64_t> after{0};
    k::parallelFor(0, 1000, 1, [&](int64_t b, int64_t e) { after.fetch_add(e - b); });
    EXPECT_EQ(after.load(), 1000);
}

TEST(ParallelFor, ServesSeveralCallingThreadsAtOnceWithBothKindsOfJob)
{
    ThreadCountGuard guard;
    k::setThreadCount(4);
    // Each caller writes only its own element, and the elements are read after the joins, so no
    // lock is needed.
    std::vector<int64_t> sums(3, 0);
    std::vector<std::thread> callers;
    for (int c = 0; c < 3; ++c)
        callers.emplace_back([&, c] {
            for (int round = 0; round < 200; ++round) {
                // Both kinds of job, back to back: a late worker must never run a piece of a job
                // of the other kind or of a later one.
                std::atomic<int64_t> sum{0};
                // Sums each piece locally and touches the shared atomic once per piece.
                const auto add = [&](int64_t b, int64_t e) {
                    int64_t local = 0;
                    for (int64_t i = b; i < e; ++i)
                        local += i;
                    sum.fetch_add(local);
                };
                if (round % 2)
                    k::parallelFor(0, 4096, 64, add);
                else
                    k::parallelForShares(0, 4096, 4, 64, add);
                // A skipped or repeated index changes the sum from 8386560. The caller then stops,
                // and its tally stays below 200, which the final comparison shows.
                if (sum.load() != 4095 * 4096 / 2)
                    return;
                sums[size_t(c)] += 1;
            }
        });
    for (auto& t : callers)
        t.join();
    EXPECT_EQ(sums, std::vector<int64_t>(3, 200));
}

TEST(Sgemm, ComputesTransposedProducts)
{
    // A [2, 3], B [3, 2]; also with both stored transposed, and accumulating with beta.
    const float A[] = {1, 2, 3, 4, 5, 6};
    const float B[] = {7, 8, 9, 10, 11, 12};
    const float At[] = {1, 4, 2, 5, 3, 6};
    const float Bt[] = {7, 9, 11, 8, 10, 12};
    const std::vector<float> expected = {58, 64, 139, 154};
    std::vector<float> C(4, 0.0f);
    // Row 0 of A times column 0 of B gives 1*7 + 2*9 + 3*11 = 58. These small integers are exact
    // in float, so the results can be compared for equality.
    k::sgemm(false, false, 2, 2, 3, 1.0f, A, 3, B, 2, 0.0f, C.data(), 2);
    EXPECT_EQ(C, expected);
    std::vector<float> D(4, 1.0f);
    // The stored matrices are 3 by 2 and 2 by 3, so their row strides become 2 and 3. With alpha
    // 2, beta 1 and D filled with ones, the first element is 2*58 + 1 = 117.
    k::sgemm(true, true, 2, 2, 3, 2.0f, At, 2, Bt, 3, 1.0f, D.data(), 2);
    EXPECT_EQ(D, (std::vector<float>{117, 129, 279, 309}));
}
