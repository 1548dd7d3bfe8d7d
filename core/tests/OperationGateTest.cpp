/*
 * Exercises a gate that admits one holder at a time and queues the rest. Acquiring yields a
 * ticket, and releasing, destroying or overwriting that ticket passes the gate to the next in
 * line, whether a blocked thread or a callback. The tests fix the arrival order by watching
 * waitingCount() before the next step, then check order, exclusion, withdrawal from the queue and
 * stale tickets.
 */
#include "core/OperationGate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using parlune::CancellationToken;
using parlune::CancelledError;
using parlune::OperationGate;

namespace {

// Polls the condition for at most ten seconds, so a broken gate gives a failure here and not an
// endless spin. ASSERT_LT returns only from this helper: after a timeout the calling test goes on
// with the failure recorded.
void waitUntil(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "condition not reached";
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

} // namespace

TEST(OperationGate, AdmitsWaitingThreadsInArrivalOrder)
{
    OperationGate gate;
    auto first = gate.acquire();
    EXPECT_TRUE(first.holds());

    constexpr int waiters = 6;
    std::mutex orderMutex;
    std::vector<int> order;
    std::vector<std::thread> threads;
    for (int i = 0; i < waiters; ++i) {
        // The index is captured by value because the loop changes it while the thread runs. The
        // other captures are references, valid because the threads are joined before the test
        // ends.
        threads.emplace_back([&, i] {
            auto ticket = gate.acquire();
            std::this_thread::sleep_for(std::chrono::milliseconds(1)); // held across a pause
            // Taken while the ticket is still held, so the order of the pushes is the order of
            // admission.
            std::lock_guard lock(orderMutex);
            order.push_back(i);
        });
        // Each thread is queued before the next one starts, which fixes the arrival order.
        waitUntil([&] { return gate.waitingCount() == static_cast<std::size_t>(i + 1); });
    }
    first.release();
    EXPECT_FALSE(first.holds());
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_FALSE(gate.isHeld());
}

TEST(OperationGate, HoldersNeverOverlap)
{
    OperationGate gate;
    std::atomic<int> inside{0};
    std::atomic<int> maxInside{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                auto ticket = gate.acquire();
                const int now = ++inside;
                int seen = maxInside.load();
                // Raises the maximum to now unless a value at least as high is stored. A failed
                // exchange reloads seen, so the loop ends by itself when another thread got there
                // first. Two holders at once would leave 2 here.
                while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {}
                --inside;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(maxInside.load(), 1);
}

TEST(OperationGate, CancelledWaiterLeavesTheQueue)
{
    OperationGate gate;
    auto holder = gate.acquire();

    CancellationToken token;
    std::atomic<bool> cancelled{false};
    std::thread quitter([&] {
        try {
            auto ticket = gate.acquire(token);
        } catch (const CancelledError&) {
            cancelled = true;
        }
    });
    // Waiting for a count of one before starting the second thread puts the quitter ahead of the
    // stayer, so the cancellation takes out the front of the queue.
    waitUntil([&] { return gate.waitingCount() == 1; });
    std::atomic<bool> admitted{false};
    std::thread stayer([&] {
        auto ticket = gate.acquire();
        admitted = true;
    });
    waitUntil([&] { return gate.waitingCount() == 2; });

    token.cancel();
    quitter.join();
    EXPECT_TRUE(cancelled.load());
    // Only the stayer is left, and it is still waiting: cancelling a waiter must not admit the
    // next one while the holder has the gate.
    EXPECT_EQ(gate.waitingCount(), 1u);
    EXPECT_TRUE(holder.holds());

    holder.release();
    stayer.join();
    EXPECT_TRUE(admitted.load());

    // An already cancelled token is refused even when the gate is free.
    EXPECT_THROW(gate.acquire(token), CancelledError);
    EXPECT_FALSE(gate.isHeld());
}

TEST(OperationGate, AsynchronousAcquisitionQueuesWithBlockingOnes)
{
    OperationGate gate;
    std::vector<std::string> events;
    // Keeps a ticket alive beyond its callback; one left in the callback's parameter would free
    // the gate on return.
    OperationGate::Ticket kept;

    auto immediate = gate.acquireAsync([&](OperationGate::Ticket t) {
        events.push_back("a");
        kept = std::move(t);
    });
    ASSERT_EQ(events, std::vector<std::string>{"a"}); // free gate: at once
    EXPECT_FALSE(immediate.isWaiting());
    EXPECT_FALSE(immediate.cancel());

    auto withdrawn = gate.acquireAsync([&](OperationGate::Ticket) { events.push_back("never"); });
    auto queued = gate.acquireAsync([&](OperationGate::Ticket t) {
        events.push_back("c");
        kept = std::move(t);
    });
    EXPECT_EQ(gate.waitingCount(), 2u);
    EXPECT_TRUE(withdrawn.isWaiting());
    EXPECT_TRUE(withdrawn.cancel());
    EXPECT_FALSE(withdrawn.isWaiting());
    EXPECT_EQ(gate.waitingCount(), 1u);

    std::thread blocking([&] {
        auto ticket = gate.acquire();
        events.push_back("d"); // after "c" released: no other thread touches events then
    });
    waitUntil([&] { return gate.waitingCount() == 2; });

    // The callback assigns its new ticket to kept while this release is still running on the same
    // object. The release must therefore be done with its own state before it hands over, or it
    // would wipe the new ticket.
    kept.release(); // hands over to "c" on this thread
    EXPECT_EQ(events, (std::vector<std::string>{"a", "c"}));
    EXPECT_FALSE(queued.isWaiting());
    kept.release(); // then to the blocked thread
    blocking.join();
    EXPECT_EQ(events, (std::vector<std::string>{"a", "c", "d"}));
    EXPECT_FALSE(gate.isHeld());
}

TEST(OperationGate, StaleTicketsCannotReleaseAnotherHolder)
{
    OperationGate gate;
    auto first = gate.acquire();
    OperationGate::Ticket moved = std::move(first);
    EXPECT_FALSE(first.holds());
    first.release(); // moved-from: no effect
    EXPECT_TRUE(moved.holds());

    OperationGate::Ticket second;
    auto pending = gate.acquireAsync([&](OperationGate::Ticket t) { second = std::move(t); });
    // Runs the pending callback, which moves the new ticket into second before this call returns.
    moved.release();
    EXPECT_TRUE(second.holds());
    moved.release(); // twice: still no effect on the new holder
    EXPECT_TRUE(second.holds());

    // Assigning over a held ticket releases it.
    second = OperationGate::Ticket();
    EXPECT_FALSE(gate.isHeld());
}

TEST(OperationGate, ThrowingCallbackDoesNotKeepTheGate)
{
    OperationGate gate;
    auto holder = gate.acquire();
    // The ticket is destroyed as the exception unwinds, which frees the gate for the next in line.
    // The exception must not come out of holder.release(), as that would fail the test.
    auto failing = gate.acquireAsync([](OperationGate::Ticket) { throw std::runtime_error("callback failed"); });
    bool next = false;
    auto following = gate.acquireAsync([&](OperationGate::Ticket) { next = true; });
    holder.release();
    EXPECT_TRUE(next);
    EXPECT_FALSE(gate.isHeld());
}
