#pragma once

// Blocking waits for tests: on coroutine tasks, and on a condition that the event loop brings about.
// QCoro::waitFor never returns when the task throws, so the task is first settled into the exception
// it ended with.

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

namespace parlune::testing {

struct Settled {
    std::exception_ptr error; // wrapped: a bare exception_ptr result clashes with QCoro's own storage
};

template <typename T>
QCoro::Task<Settled> settle(QCoro::Task<T> task)
{
    try {
        co_await task;
    } catch (...) {
        co_return Settled{std::current_exception()};
    }
    co_return Settled{};
}

// The error of type E the task failed with; nothing when it succeeded or failed otherwise.
template <typename E, typename T>
std::optional<E> errorOf(QCoro::Task<T> task)
{
    const std::exception_ptr error = QCoro::waitFor(settle(std::move(task))).error;
    if (!error)
        return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const E& typed) {
        return typed;
    } catch (...) {
        return std::nullopt;
    }
}

// Waits for the task on this thread's event loop; returns its value or rethrows its error.
template <typename T>
T wait(QCoro::Task<T> task)
{
    if constexpr (std::is_void_v<T>) {
        if (const std::exception_ptr error = QCoro::waitFor(settle(std::move(task))).error)
            std::rethrow_exception(error);
    } else {
        std::optional<T> value;
        auto keep = [](QCoro::Task<T> from, std::optional<T>& into) -> QCoro::Task<> { into = co_await from; };
        if (const std::exception_ptr error = QCoro::waitFor(settle(keep(std::move(task), value))).error)
            std::rethrow_exception(error);
        return std::move(*value);
    }
}

// Runs the event loop until `done` holds; false when `timeoutMs` passed first.
inline bool spinUntil(const std::function<bool()>& done, int timeoutMs = 20000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

} // namespace parlune::testing
