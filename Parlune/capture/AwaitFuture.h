#pragma once

// Awaits a std::future from a main-thread coroutine without blocking the event loop: a waiter thread
// blocks on the future instead, and the coroutine resumes on its own thread with the value or the
// error. Futures handed to one waiter are awaited in turn, which suits callees that complete their
// operations in arrival order.

#include <future>
#include <memory>

#include "Parlune/async/Await.h"
#include "core/SerialExecutor.h"

namespace parlune::capture {

template <typename T>
QCoro::Task<T> awaitFuture(std::shared_ptr<SerialExecutor> waiter, std::future<T> future)
{
    std::shared_future<T> shared = future.share();
    auto job = [shared]() -> T {
        if constexpr (std::is_void_v<T>)
            shared.get();
        else
            return shared.get();
    };
    if constexpr (std::is_void_v<T>)
        co_await async::onExecutor(*waiter, job);
    else
        co_return co_await async::onExecutor(*waiter, job);
}

} // namespace parlune::capture
