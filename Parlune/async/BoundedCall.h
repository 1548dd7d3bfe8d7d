#pragma once

// The one awaiter with a time bound: awaits a job on an executor that may outlive the caller (a
// recognizer's thread, say), optionally within a time bound, and resumes on the calling thread. `co_await call` yields true when the job ended (its exception is
// rethrown) and false when the bound passed first; the job then still runs to its end on its thread.

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/SerialExecutor.h"

class QTimer;

namespace parlune::async {

struct BoundedCall {
    std::shared_ptr<SerialExecutor> executor;
    std::function<void()> job;
    std::optional<std::chrono::milliseconds> bound;
};

class BoundedCallAwaiter {
public:
    explicit BoundedCallAwaiter(BoundedCall& call);
    ~BoundedCallAwaiter();
    BoundedCallAwaiter(const BoundedCallAwaiter&) = delete;
    BoundedCallAwaiter& operator=(const BoundedCallAwaiter&) = delete;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> awaiting);
    bool await_resume();

private:
    struct Outcome {
        std::exception_ptr error;
        bool completed = false; // the rest only on the awaiting thread
        bool resumed = false;
        bool abandoned = false;
    };
    std::shared_ptr<SerialExecutor> m_executor;
    std::function<void()> m_job;
    std::optional<std::chrono::milliseconds> m_bound;
    std::shared_ptr<Outcome> m_outcome;
    std::unique_ptr<QTimer> m_timer;
};

} // namespace parlune::async

namespace QCoro::detail {
template <>
struct awaiter_type<parlune::async::BoundedCall> {
    using type = parlune::async::BoundedCallAwaiter;
};
} // namespace QCoro::detail
