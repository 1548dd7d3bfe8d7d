#pragma once

// One thread with a FIFO queue: the home of an object's state. Jobs run one at a time in the order
// they were submitted. Results come back as std::future (exceptions travel with them); Qt code
// awaits them with the helpers in Parlune/async.

#include <functional>
#include <future>
#include <memory>
#include <type_traits>

#include "core/Cancellation.h"

namespace parlune {

class SerialExecutor {
public:
    SerialExecutor();
    // Finishes every queued job (including jobs those jobs queue), then joins. When the last owner
    // lets go from inside one of its own jobs, the thread finishes the queue and ends on its own.
    ~SerialExecutor();
    SerialExecutor(const SerialExecutor&) = delete;
    SerialExecutor& operator=(const SerialExecutor&) = delete;

    // Queues a job; never throws from the job itself (an exception ends up in the future).
    template <typename F>
    auto submit(F&& job) -> std::future<std::invoke_result_t<F>>
    {
        using R = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(job));
        auto future = task->get_future();
        post([task] { (*task)(); });
        return future;
    }

    // Like submit, but a job whose token is cancelled before it starts does not run: its future
    // holds CancelledError. A running job checks the token itself where it can stop.
    template <typename F>
    auto submit(const CancellationToken& token, F&& job) -> std::future<std::invoke_result_t<F>>
    {
        return submit([token, job = std::forward<F>(job)]() mutable {
            token.throwIfCancelled();
            return job();
        });
    }

    // Queues a job whose result nobody waits for. Exceptions are caught and written to stderr.
    void post(std::function<void()> job);

    // True when called from this executor's thread.
    bool isCurrent() const noexcept;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace parlune
