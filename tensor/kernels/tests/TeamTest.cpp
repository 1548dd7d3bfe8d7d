// The team runs every unit of every step exactly once, in step order, on several threads, and
// carries errors of steps and of the driving body back to the caller.

#include "tensor/kernels/Team.h"

#include "tensor/kernels/Kernels.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace parlune::tensor::kernels {
namespace {

struct ThreadCount {
    explicit ThreadCount(int n) : saved(threadCount()) { setThreadCount(n); }
    ~ThreadCount() { setThreadCount(saved); }
    int saved;
};

TEST(Team, StepsRunEveryUnitOnceAfterThePreviousStepIsDone)
{
    for (int threads : {1, 3, 8}) {
        ThreadCount count(threads);
        // Step sizes around the thread count and far above it, and steps of one unit.
        const std::vector<std::int64_t> sizes = {1, 2, 7, 8, 9, 1000, 1, 37, 20000};
        std::vector<std::vector<std::atomic<int>>> hits;
        for (auto n : sizes)
            hits.emplace_back(std::size_t(n));
        std::vector<std::int64_t> finished(sizes.size(), 0);
        std::mutex lock;
        std::set<std::thread::id> workers;
        bool ordered = true;
        Team::run([&] {
            for (std::size_t s = 0; s < sizes.size(); ++s) {
                Team::parallelFor(sizes[s], [&](std::int64_t b, std::int64_t e) {
                    // Every unit of the step before must be done by now.
                    if (s > 0 && finished[s - 1] != sizes[s - 1])
                        ordered = false;
                    for (std::int64_t u = b; u < e; ++u)
                        hits[s][std::size_t(u)]++;
                    // Long enough in all that the other threads join before the driver is through.
                    if (sizes[s] > 10000) {
                        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(1);
                        while (std::chrono::steady_clock::now() < until) {}
                    }
                    std::lock_guard g(lock);
                    workers.insert(std::this_thread::get_id());
                });
                for (auto& h : hits[s])
                    finished[s] += h.load();
            }
        });
        EXPECT_TRUE(ordered);
        for (std::size_t s = 0; s < sizes.size(); ++s)
            for (std::int64_t u = 0; u < sizes[s]; ++u)
                ASSERT_EQ(hits[s][std::size_t(u)].load(), 1) << "step " << s << " unit " << u;
        if (threads == 1)
            EXPECT_EQ(workers.size(), 1u);
        else
            EXPECT_GT(workers.size(), 1u) << "the steps ran on one thread only";
    }
}

TEST(Team, ParallelOutsideATeamAndNestedInsideAStepCoverTheRange)
{
    ThreadCount count(4);
    std::vector<std::atomic<int>> hits(5000);
    std::atomic<int> inner{0};
    Team::parallelFor(std::int64_t(hits.size()), [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t u = b; u < e; ++u)
            hits[std::size_t(u)]++;
        // A step inside a step runs on the thread that meets it.
        Team::parallelFor(3, [&](std::int64_t ib, std::int64_t ie) { inner += int(ie - ib); });
    });
    for (auto& h : hits)
        ASSERT_EQ(h.load(), 1);
    EXPECT_EQ(inner.load(), 3 * 5000);
}

TEST(Team, ErrorsOfAStepOrOfTheBodyReachTheCaller)
{
    ThreadCount count(4);
    EXPECT_THROW(Team::run([] {
                     Team::parallelFor(100, [](std::int64_t b, std::int64_t) {
                         if (b == 57)
                             throw std::runtime_error("unit 57");
                     });
                 }),
                 std::runtime_error);
    EXPECT_THROW(Team::run([] { throw std::logic_error("body"); }), std::logic_error);
    // The body can catch a step's error and go on with further steps.
    std::atomic<int> after{0};
    Team::run([&] {
        try {
            Team::parallelFor(10, [](std::int64_t, std::int64_t) { throw std::runtime_error("each"); });
        } catch (const std::runtime_error&) {
        }
        Team::parallelFor(10, [&](std::int64_t b, std::int64_t e) { after += int(e - b); });
    });
    EXPECT_EQ(after.load(), 10);
    // The pool is still usable afterwards.
    std::atomic<int> n{0};
    parallelFor(0, 64, 1, [&](std::int64_t b, std::int64_t e) { n += int(e - b); });
    EXPECT_EQ(n.load(), 64);
}

// Each step announces the memory of the next, so the standing members copy announcements while the
// driver writes the following ones. Built with -fsanitize=thread this shows any unsynchronised copy.
TEST(Team, StepsAnnouncingTheNextStepsMemoryRunEveryUnitOnce)
{
    ThreadCount count(4);
    std::vector<char> memory(1 << 20);
    constexpr int kSteps = 2000;
    std::vector<Team::Prefetch> plans(kSteps);
    for (int s = 0; s < kSteps; ++s) {
        Team::Prefetch::Entry e;
        e.rows = 1 + s % 64;
        e.streams = 1 + s % 6;
        for (int k = 0; k < e.streams; ++k)
            e.stream[k] = {memory.data() + std::size_t(k) * 4096, 64 + 64 * (s % 8)};
        plans[std::size_t(s)].key = &plans[std::size_t(s)];
        for (int i = 0; i < 1 + s % Team::Prefetch::kMaxEntries; ++i)
            ASSERT_TRUE(plans[std::size_t(s)].add(e));
    }
    std::atomic<std::int64_t> units{0};
    Team::run([&] {
        for (int s = 0; s < kSteps; ++s) {
            const Team::Prefetch* next = s + 1 < kSteps ? &plans[std::size_t(s + 1)] : nullptr;
            Team::parallelFor(
                1 + s % 5, [&](std::int64_t b, std::int64_t e) { units += e - b; }, &plans[std::size_t(s)], next);
        }
    });
    std::int64_t want = 0;
    for (int s = 0; s < kSteps; ++s)
        want += 1 + s % 5;
    EXPECT_EQ(units.load(), want);
}

} // namespace
} // namespace parlune::tensor::kernels
