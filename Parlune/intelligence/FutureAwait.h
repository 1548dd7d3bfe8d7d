#pragma once

// Awaits a std::future from the context store on the main thread without blocking it: the coroutine
// looks at the future every few milliseconds through the event loop.

#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include <chrono>
#include <future>

namespace parlune::intelligence {

template <typename T>
QCoro::Task<T> awaitFuture(std::future<T> future)
{
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        auto pause = QCoro::sleepFor(std::chrono::milliseconds(2));
        co_await pause;
    }
    if constexpr (std::is_void_v<T>)
        future.get();
    else
        co_return future.get();
}

} // namespace parlune::intelligence
