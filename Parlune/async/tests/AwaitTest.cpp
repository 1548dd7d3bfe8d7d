#include <QCoreApplication>
#include <QString>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "Parlune/async/Await.h"
#include "core/Error.h"

using parlune::OperationGate;
using parlune::SerialExecutor;
namespace async = parlune::async;

namespace {

// Lets the event loop run for a moment inside a coroutine.
QCoro::Task<> pause(std::chrono::milliseconds duration)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(duration);
    co_await timer;
}

} // namespace

class AwaitTest : public QObject {
    Q_OBJECT

private slots:
    void resultComesBackOnTheCallingThread()
    {
        SerialExecutor executor;
        QThread* const mainThread = QThread::currentThread();
        auto task = [&]() -> QCoro::Task<QString> {
            const auto [value, ranOnExecutor] = co_await async::onExecutor(executor, [&] {
                return std::pair{42, executor.isCurrent()};
            });
            if (QThread::currentThread() != mainThread)
                co_return QStringLiteral("resumed on the wrong thread");
            if (!ranOnExecutor)
                co_return QStringLiteral("job did not run on the executor");
            co_await async::onExecutor(executor, [] {}); // void jobs too
            co_return QString::number(value);
        };
        QCOMPARE(QCoro::waitFor(task()), QStringLiteral("42"));
    }

    void jobExceptionsAreRethrownInTheCoroutine()
    {
        SerialExecutor executor;
        auto task = [&]() -> QCoro::Task<QString> {
            QString caught = QStringLiteral("no exception");
            try {
                co_await async::onExecutor(executor, []() -> int { throw parlune::Error("The folder is missing."); });
            } catch (const parlune::Error& e) {
                caught = QString::fromUtf8(e.message());
            }
            co_return caught;
        };
        QCOMPARE(QCoro::waitFor(task()), QStringLiteral("The folder is missing."));

        auto cancelled = [&]() -> QCoro::Task<bool> {
            parlune::CancellationToken token;
            token.cancel();
            bool wasCancelled = false;
            try {
                auto job = [token] { token.throwIfCancelled(); }; // named: see onExecutor
                co_await async::onExecutor(executor, job);
            } catch (const parlune::CancelledError&) {
                wasCancelled = true;
            }
            co_return wasCancelled;
        };
        QVERIFY(QCoro::waitFor(cancelled()));
    }

    // Jobs that finish while no event loop runs, as when the application quits, leave their
    // coroutines queued; running the queue (as the application's end does) resumes them in order and
    // their frames go. A later pass of the event loop does not resume them again.
    void queuedResumptionsRunWithoutTheEventLoop()
    {
        std::vector<int> resumed;
        auto frames = std::make_shared<int>(0); // each waiting frame holds a copy
        auto wait = [&resumed](SerialExecutor& executor, int id,
                               [[maybe_unused]] std::shared_ptr<int> held) -> QCoro::Task<> {
            co_await async::onExecutor(executor, [] {});
            resumed.push_back(id);
        };
        {
            SerialExecutor executor;
            wait(executor, 1, frames); // started and let go, as a view model starts its reads
            wait(executor, 2, frames);
        } // both jobs have run by now
        QVERIFY(resumed.empty());
        QCOMPARE(frames.use_count(), 3);

        async::detail::runQueuedResumptions();
        QCOMPARE(resumed, (std::vector<int>{1, 2}));
        QCOMPARE(frames.use_count(), 1);
        QCoreApplication::processEvents();
        QCOMPARE(resumed, (std::vector<int>{1, 2}));
    }

    void gateAdmitsCoroutinesInOrderAndIsHeldAcrossSuspensions()
    {
        OperationGate gate;
        SerialExecutor executor;
        std::vector<QString> events;
        auto worker = [&](int id) -> QCoro::Task<> {
            auto ticket = co_await async::acquire(gate);
            events.push_back(QStringLiteral("start %1").arg(id));
            co_await pause(std::chrono::milliseconds(5));
            co_await async::onExecutor(executor, [] {});
            events.push_back(QStringLiteral("end %1").arg(id));
        };
        std::vector<QCoro::Task<>> tasks;
        for (int id = 1; id <= 3; ++id)
            tasks.push_back(worker(id));
        // A blocking user on another thread queues behind the coroutines.
        std::atomic<bool> threadAdmitted{false};
        std::thread other([&] {
            while (gate.waitingCount() < 2)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            auto ticket = gate.acquire();
            threadAdmitted = true;
        });
        // Coroutines 2 and 3 queued as they were created; the event loop runs only once the thread has
        // queued too, or the coroutines could all finish before it looks and leave it waiting.
        while (gate.waitingCount() < 3)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (auto& t : tasks)
            QCoro::waitFor(t);
        other.join();
        QVERIFY(threadAdmitted.load());
        const std::vector<QString> expected{"start 1", "end 1", "start 2", "end 2", "start 3", "end 3"};
        QCOMPARE(events, expected);
        QVERIFY(!gate.isHeld());
    }

    // A free gate is taken without a trip through the event loop, so a caller that blocks right after
    // starting the task (waiting for what the task sets off) still sees it run.
    void aFreeGateIsTakenAtOnce()
    {
        OperationGate gate;
        bool admitted = false;
        auto task = [&]() -> QCoro::Task<> {
            auto ticket = co_await async::acquire(gate);
            admitted = true;
        };
        auto running = task();
        QVERIFY(admitted);
        QVERIFY(running.isReady());
        QVERIFY(!gate.isHeld());

        auto holder = gate.acquire();
        admitted = false;
        auto waiting = task();
        QVERIFY(!admitted);
        holder.release();
        QVERIFY(!admitted); // a held gate still resumes through the event loop
        QCoro::waitFor(std::move(waiting));
        QVERIFY(admitted);
    }

    void abandonedAwaiterLeavesTheGateQueue()
    {
        OperationGate gate;
        auto holder = gate.acquire();
        {
            async::detail::GateRequest request{&gate};
            async::detail::GateAwaiter awaiter(request);
            awaiter.await_suspend(std::noop_coroutine());
            QCOMPARE(gate.waitingCount(), std::size_t{1});
        }
        QCOMPARE(gate.waitingCount(), std::size_t{0});
        holder.release();
        QVERIFY(!gate.isHeld());

        // A ticket already on its way to a coroutine that is gone is released when it arrives.
        auto second = gate.acquire();
        {
            async::detail::GateRequest request{&gate};
            async::detail::GateAwaiter awaiter(request);
            awaiter.await_suspend(std::noop_coroutine());
            second.release(); // admitted now; the resumption is still queued
            QVERIFY(gate.isHeld());
        }
        QTRY_VERIFY(!gate.isHeld());
    }
};

QTEST_GUILESS_MAIN(AwaitTest)
#include "AwaitTest.moc"
