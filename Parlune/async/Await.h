#pragma once

// Bridges from the Qt main thread to the Qt-free concurrency helpers: a QCoro coroutine awaits a job
// on a SerialExecutor or a place in an OperationGate, and always resumes on its own thread through
// that thread's event loop. Exceptions thrown by the job are rethrown at the co_await.
//
//     int n = co_await parlune::async::onExecutor(m_executor, [this] { return m_store.count(); });
//     (a job with captures that have destructors must be a named variable; see onExecutor)
//     auto ticket = co_await parlune::async::acquire(m_gate);

#include <QObject>

#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <qcoro/qcorotask.h>

#include "core/OperationGate.h"
#include "core/SerialExecutor.h"

namespace parlune::async {

namespace detail {

// An object living on the calling thread, through which queued resumptions reach that thread.
QObject* resumeContext();

// Queues `resume` to run on the thread that owns `context`, through that thread's event loop.
// Resumptions still queued for the main thread when the application object is destroyed run then, so
// a coroutine whose job finished during shutdown ends (and frees its frames) instead of waiting for
// an event loop that will never run again.
void resumeOn(QObject* context, std::function<void()> resume);

// Runs, on the calling thread, every resumption queued for it (and those they queue in turn) without
// waiting for jobs still running. The application object's destruction calls it for the main thread.
void runQueuedResumptions();

template <typename R>
struct Outcome {
    std::optional<R> value;
    std::exception_ptr error;
    bool abandoned = false; // the awaiting coroutine is gone; only touched on its thread
};

template <>
struct Outcome<void> {
    std::exception_ptr error;
    bool abandoned = false;
};

// What a coroutine co_awaits: QCoro turns it into an ExecutorAwaiter through awaiter_type below.
// Awaiters are created by value that way because GCC 12 mishandles custom awaiters given to
// co_await directly (named ones get copied, aggregate temporaries destroyed twice).
template <typename R, typename F>
struct ExecutorJob {
    SerialExecutor* executor;
    std::shared_ptr<F> job;
};

struct GateRequest {
    OperationGate* gate;
};

template <typename R, typename F>
class ExecutorAwaiter {
public:
    explicit ExecutorAwaiter(ExecutorJob<R, F>& request)
        : m_executor(*request.executor), m_job(request.job), m_outcome(std::make_shared<Outcome<R>>())
    {
    }
    ~ExecutorAwaiter() { m_outcome->abandoned = true; }
    ExecutorAwaiter(const ExecutorAwaiter&) = delete;
    ExecutorAwaiter& operator=(const ExecutorAwaiter&) = delete;

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> awaiting)
    {
        QObject* context = resumeContext();
        m_executor.post([job = m_job, outcome = m_outcome, context, awaiting] {
            try {
                if constexpr (std::is_void_v<R>)
                    (*job)();
                else
                    outcome->value.emplace((*job)());
            } catch (...) {
                outcome->error = std::current_exception();
            }
            resumeOn(context, [outcome, awaiting] {
                if (!outcome->abandoned)
                    awaiting.resume();
            });
        });
    }

    R await_resume()
    {
        if (m_outcome->error)
            std::rethrow_exception(m_outcome->error);
        if constexpr (!std::is_void_v<R>)
            return std::move(*m_outcome->value);
    }

private:
    SerialExecutor& m_executor;
    std::shared_ptr<F> m_job;
    std::shared_ptr<Outcome<R>> m_outcome;
};

// Waits for a place in the gate. A free gate is taken at once, without suspending; otherwise the
// coroutine resumes through its thread's event loop. Destroying a suspended awaiter withdraws it from
// the queue, and a ticket that arrives for a coroutine that is gone is released at once.
class GateAwaiter {
public:
    explicit GateAwaiter(GateRequest& request) : m_gate(*request.gate), m_outcome(std::make_shared<State>()) {}
    ~GateAwaiter();
    GateAwaiter(const GateAwaiter&) = delete;
    GateAwaiter& operator=(const GateAwaiter&) = delete;

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> awaiting); // false: the gate was free, carry on
    OperationGate::Ticket await_resume();

private:
    struct State {
        std::mutex mutex;       // guards `suspending` against a release on another thread
        bool suspending = true; // inside await_suspend: a ticket handed over now is kept, not queued
        std::optional<OperationGate::Ticket> ticket;
        bool abandoned = false;
    };
    OperationGate& m_gate;
    std::shared_ptr<State> m_outcome;
    OperationGate::PendingAcquire m_pending;
};

} // namespace detail

// Runs `job` on `executor` and resumes the coroutine on the calling thread with its result.
// The executor must outlive the job; a copy of `job` (or `job` itself, when moved in) runs there.
//
// GCC 12 destroys a temporary lambda twice when it is created inside a co_await expression and
// has captures with destructors (a QString, a shared_ptr…). Such a job must be named first:
//     auto job = [path] { return load(path); };
//     auto text = co_await onExecutor(m_executor, job);
// With that compiler, passing a temporary whose destruction matters is refused at compile time.
template <typename F>
auto onExecutor(SerialExecutor& executor, F&& job) -> QCoro::Task<std::invoke_result_t<std::decay_t<F>&>>
{
    using Job = std::decay_t<F>;
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
    static_assert(std::is_lvalue_reference_v<F> || std::is_trivially_destructible_v<Job>,
                  "name the job before co_await onExecutor(executor, job): GCC 12 destroys temporaries "
                  "with non-trivial destructors twice inside co_await");
#endif
    using R = std::invoke_result_t<Job&>;
    detail::ExecutorJob<R, Job> request{&executor, std::make_shared<Job>(std::forward<F>(job))};
    if constexpr (std::is_void_v<R>)
        co_await request;
    else
        co_return co_await request;
}

// Waits, without blocking the thread, until the gate is ours; the ticket holds it across later
// co_awaits until it is released or destroyed.
QCoro::Task<OperationGate::Ticket> acquire(OperationGate& gate);

} // namespace parlune::async

namespace QCoro::detail {

template <typename R, typename F>
struct awaiter_type<parlune::async::detail::ExecutorJob<R, F>> {
    using type = parlune::async::detail::ExecutorAwaiter<R, F>;
};

template <>
struct awaiter_type<parlune::async::detail::GateRequest> {
    using type = parlune::async::detail::GateAwaiter;
};

} // namespace QCoro::detail
