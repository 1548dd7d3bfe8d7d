// The QCoro forms of the manager: the model runs off the calling thread, the result and errors come
// back on it, and the gate is the one the blocking callers use.

#include <QCoreApplication>
#include <QTest>
#include <QThread>

#include <qcoro/qcorotask.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Parlune/speech/LocalTranslationManager.h"

using namespace parlune::speech;
using parlune::CancellationToken;
using parlune::models::LocalTranslationModel;

// Drives translateAsync from the main thread with small injected loaders in place of a real model.
// The first test checks which thread runs the operation, where the coroutine resumes, and how
// results and errors travel back. The second holds the operation gate through the blocking calls
// and checks that an asynchronous translation waits for it. QCoro::waitFor runs an event loop
// until the task ends, which lets the coroutine resume on the main thread.
class LocalTranslationManagerAsyncTest : public QObject {
    Q_OBJECT

private slots:
    void translatesOffTheCallingThreadAndResumesOnIt()
    {
        // Atomic because the operation writes it on another thread while the test reads it on the
        // main one.
        std::atomic<QThread*> ranOn = nullptr;
        std::atomic<int> loads = 0;
        LocalTranslationManager manager([&](LocalTranslationModel, const std::optional<std::filesystem::path>&,
                                            const CancellationToken&, const auto&) -> TranslateOperation {
            ++loads;
            return [&](const LocalTranslationRequest& request, const CancellationToken&) {
                ranOn = QThread::currentThread();
                if (request.text == "fail")
                    throw LocalTranslationError::of(LocalTranslationErrorKind::invalidOutput);
                return request.text + "!";
            };
        });
        // The strings are taken by value so that they live in the coroutine's frame across the
        // suspension. The captures live in the lambda object, which therefore has to outlast each
        // task.
        auto run = [&](std::string text, std::string target) -> QCoro::Task<QString> {
            try {
                const std::string out = co_await manager.translateAsync(text, "de", target);
                if (QThread::currentThread() != qApp->thread())
                    co_return QStringLiteral("resumed off the main thread");
                co_return QString::fromStdString(out);
            } catch (const LocalTranslationError& e) {
                co_return QString::fromUtf8(e.what());
            }
        };
        // German to Austrian German counts as the same language, so the text keeps its spaces and
        // no model is loaded.
        QCOMPARE(QCoro::waitFor(run(" gleich ", "de-AT")), QStringLiteral(" gleich "));
        QCOMPARE(loads.load(), 0);
        QCOMPARE(QCoro::waitFor(run("Hallo", "en")), QStringLiteral("Hallo!"));
        QVERIFY(ranOn.load() != nullptr && ranOn.load() != qApp->thread());
        // The error is thrown on the model's thread and caught around co_await, so its message
        // arrives as the result.
        QCOMPARE(QCoro::waitFor(run("fail", "en")),
                 QStringLiteral("TranslateGemma did not produce a complete translation."));
        // One load serves both translations, and the failed run does not cause another.
        QCOMPARE(loads.load(), 1);
    }

    void waitsForABlockingHolderOfTheGate()
    {
        std::atomic<bool> released = false;
        LocalTranslationManager manager([&](LocalTranslationModel, const std::optional<std::filesystem::path>&,
                                            const CancellationToken&, const auto&) -> TranslateOperation {
            return [&](const LocalTranslationRequest&, const CancellationToken&) {
                return std::string(released ? "after release" : "while held");
            };
        });
        // The main thread takes the gate and another thread gives it back, so the gate is not tied
        // to a thread as a mutex would be.
        manager.acquireOperation();
        std::thread holder([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // Set before the gate opens, so an operation that really waited must see true.
            released = true;
            manager.releaseOperation();
        });
        const std::string out = QCoro::waitFor(manager.translateAsync("Hallo", "de", "en"));
        holder.join();
        QCOMPARE(QString::fromStdString(out), QStringLiteral("after release"));
    }
};

QTEST_GUILESS_MAIN(LocalTranslationManagerAsyncTest)
#include "LocalTranslationManagerAsyncTest.moc"
