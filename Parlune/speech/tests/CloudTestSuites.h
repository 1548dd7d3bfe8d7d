#pragma once

#include <QObject>
#include <QTcpServer>

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <optional>
#include <memory>
#include <vector>

namespace parlune::speech::test {

using SuiteFactory = std::function<std::unique_ptr<QObject>()>;

std::vector<SuiteFactory>& cloudSuites();

// Registers a test class at static initialisation: `static RegisterSuite<FooTest> registered;`
template <typename T>
struct RegisterSuite {
    RegisterSuite()
    {
        cloudSuites().push_back([] { return std::make_unique<T>(); });
    }
};

// A loopback port that was free a moment ago, with nothing listening on it now.
inline quint16 unusedLoopbackPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost))
        return 0;
    return probe.serverPort();
}

// Runs `task` to its end in a nested event loop and rethrows what it threw (QCoro::waitFor would
// wait forever on a task that throws).
template <typename T>
QCoro::Task<> captureOutcome(QCoro::Task<T>& task, std::optional<T>& result, std::exception_ptr& error)
{
    try {
        result = co_await task;
    } catch (...) {
        error = std::current_exception();
    }
}
inline QCoro::Task<> captureOutcome(QCoro::Task<>& task, std::exception_ptr& error)
{
    try {
        co_await task;
    } catch (...) {
        error = std::current_exception();
    }
}

template <typename T>
T await(QCoro::Task<T>& task)
{
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        QCoro::waitFor(captureOutcome(task, error));
        if (error)
            std::rethrow_exception(error);
    } else {
        std::optional<T> result;
        QCoro::waitFor(captureOutcome(task, result, error));
        if (error)
            std::rethrow_exception(error);
        return std::move(*result);
    }
}
template <typename T>
T await(QCoro::Task<T>&& task)
{
    return await(task);
}

} // namespace parlune::speech::test
