/*
 * Exercises an executor that runs its jobs one by one on a thread of its own. submit() returns a
 * future that carries the job's result or exception, while post() returns nothing to wait on. The
 * tests use promises to hold the thread at a known point, so that cancelling, queueing and
 * destruction meet the queue in a chosen state.
 */
#include "core/SerialExecutor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "core/Cancellation.h"

using parlune::CancellationToken;
using parlune::CancelledError;
using parlune::SerialExecutor;

TEST(SerialExecutor, RunsJobsOneAtATimeInSubmissionOrderOnItsThread)
{
    SerialExecutor executor;
    EXPECT_FALSE(executor.isCurrent());
    std::vector<int> order; // touched only on the executor thread
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::future<bool>> onThread;
    for (int i = 0; i < 500; ++i) {
        onThread.push_back(executor.submit([&, i] {
            // fetch_add returns the value before the addition, so anything but 0 means another job
            // was still inside.
            if (running.fetch_add(1) != 0)
                overlapped = true;
            order.push_back(i);
            running.fetch_sub(1);
            return executor.isCurrent();
        }));
    }
    // Waiting on each future also makes the jobs' writes visible here, so order can then be read
    // without a lock.
    for (auto& f : onThread)
        EXPECT_TRUE(f.get());
    std::vector<int> expected(500);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
    EXPECT_FALSE(overlapped.load());
}

TEST(SerialExecutor, ExceptionsTravelThroughFuturesAndPostedFailuresDoNotStopTheQueue)
{
    SerialExecutor executor;
    auto failing = executor.submit([]() -> int { throw parlune::Error("The model folder is missing."); });
    try {
        failing.get();
        FAIL() << "the job's exception must reach the future";
    } catch (const parlune::Error& e) {
        EXPECT_STREQ(e.message(), "The model folder is missing.");
    }
    executor.post([] { throw std::runtime_error("posted failure"); });
    // The result arrives only if the thread survived the exception of the job posted before it.
    EXPECT_EQ(executor.submit([] { return 7; }).get(), 7);
}

TEST(SerialExecutor, CancelledJobsDoNotStartAndRunningJobsCanStop)
{
    SerialExecutor executor;
    std::promise<void> unblock;
    std::promise<void> started;
    auto blocker = executor.submit([&] {
        started.set_value();
        unblock.get_future().wait();
    });
    // From here on the blocker occupies the thread, so the jobs submitted next are certain to stay
    // queued until unblock is set.
    started.get_future().wait();

    CancellationToken token;
    std::atomic<bool> ran{false};
    auto skipped = executor.submit(token, [&] {
        ran = true;
        return 1;
    });
    auto kept = executor.submit(CancellationToken{}, [] { return 2; });
    // Cancelled while its job is still behind the blocker. The job submitted with a token of its
    // own is not affected.
    token.cancel();
    unblock.set_value();
    EXPECT_THROW(skipped.get(), CancelledError);
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(kept.get(), 2);

    // A long job checks its token between steps.
    CancellationToken longToken;
    std::atomic<int> steps{0};
    // Submitted without a token: the executor cannot stop this job, which ends only because it
    // polls longToken and lets CancelledError travel into the future.
    auto longJob = executor.submit([&] {
        for (;;) {
            longToken.throwIfCancelled();
            ++steps;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Three steps prove that the job was running, not queued, when it is cancelled.
    while (steps.load() < 3)
        std::this_thread::yield();
    longToken.cancel();
    EXPECT_THROW(longJob.get(), CancelledError);
    blocker.get();
}

TEST(SerialExecutor, DestructionFinishesQueuedJobsIncludingFollowUps)
{
    std::atomic<int> done{0};
    {
        SerialExecutor executor;
        // Keeps the thread busy for a moment so that jobs pile up before the destructor runs.
        executor.post([] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
        for (int i = 0; i < 50; ++i)
            executor.post([&] {
                ++done;
                // Jobs run one at a time, so exactly one of them sees 50. Its follow-up brings the
                // count to 51, possibly while the destructor is already draining the queue.
                if (done == 50)
                    executor.post([&] { ++done; });
            });
    }
    EXPECT_EQ(done.load(), 51);
}

TEST(SerialExecutor, LastOwnerMayLetGoFromInsideItsOwnJob)
{
    // An object that lives on its executor and is kept alive by the jobs it queued.
    struct Owner {
        SerialExecutor executor;
    };
    std::promise<void> finished;
    auto owner = std::make_shared<Owner>();
    std::promise<void> go;
    owner->executor.post([&go, keep = owner, &finished]() mutable {
        go.get_future().wait();
        keep.reset(); // may be the last reference: ~SerialExecutor runs on its own thread
        finished.set_value();
    });
    // The job is still waiting on go, so the references left are those it carries itself, and the
    // owner dies on the executor's thread.
    owner.reset();
    go.set_value();
    // The limit turns a destructor that waits for its own thread into a failed check.
    EXPECT_EQ(finished.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}
