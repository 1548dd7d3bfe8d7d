/*
 * Checks that the gate lets one operation in at a time, in arrival order, and is free again after
 * a failure. No thread is started: the tests expect a callback to have run by the time the
 * acquiring or releasing call returns.
 */
#include "Parlune/models/TranslationOperationGate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using parlune::models::TranslationOperationGate;

TEST(TranslationOperationGate, WaitersAreAdmittedOneAtATimeInArrivalOrder)
{
    TranslationOperationGate gate;
    gate.acquireOperation();
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 3; ++i) {
        // The index is captured by value because the loop variable changes before the callbacks
        // run.
        gate.acquireOperationAsync([&, i] {
            if (inside.fetch_add(1) != 0)
                overlapped = true;
            {
                std::lock_guard lock(mutex);
                order.push_back(i);
            }
            inside.fetch_sub(1);
        });
    }
    EXPECT_TRUE(order.empty()) << "nobody enters while the gate is held";
    // One release for the operation held from the start and one for each waiter, since the
    // callbacks do not release.
    for (int i = 0; i < 4; ++i)
        gate.releaseOperation();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(overlapped);
}

TEST(TranslationOperationGate, AFailedOperationThatReleasesLetsTheNextOneIn)
{
    TranslationOperationGate gate;
    try {
        gate.acquireOperation();
        struct Release {
            TranslationOperationGate& gate;
            // Runs while the exception unwinds, before the handler is entered.
            ~Release() { gate.releaseOperation(); }
        } release{gate};
        throw std::runtime_error("load failed");
    } catch (const std::runtime_error&) {
    }
    bool admitted = false;
    gate.acquireOperationAsync([&] { admitted = true; });
    EXPECT_TRUE(admitted) << "the gate is free again, so the next operation enters at once";
    gate.releaseOperation();
}
