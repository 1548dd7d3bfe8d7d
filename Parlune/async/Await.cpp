#include "Parlune/async/Await.h"

#include <QMetaObject>
#include <QThread>

namespace parlune::async {

namespace detail {

QObject* resumeContext()
{
    // One per thread, created there so that queued calls land in that thread's event loop. It lives
    // as long as the thread, which outlives every coroutine suspended on it.
    thread_local std::unique_ptr<QObject> context = std::make_unique<QObject>();
    return context.get();
}

void resumeOn(QObject* context, std::function<void()> resume)
{
    QMetaObject::invokeMethod(context, std::move(resume), Qt::QueuedConnection);
}

GateAwaiter::~GateAwaiter()
{
    m_pending.cancel();
    m_outcome->abandoned = true;
}

bool GateAwaiter::await_suspend(std::coroutine_handle<> awaiting)
{
    QObject* context = resumeContext();
    // The callback runs at once when the gate is free; otherwise on whichever thread releases it,
    // and the ticket then travels to the awaiting thread inside the queued call (released if the call
    // is dropped).
    m_pending = m_gate.acquireAsync([outcome = m_outcome, context, awaiting](OperationGate::Ticket ticket) {
        {
            std::lock_guard lock(outcome->mutex);
            if (outcome->suspending) {
                outcome->ticket = std::move(ticket);
                return;
            }
        }
        auto held = std::make_shared<OperationGate::Ticket>(std::move(ticket));
        resumeOn(context, [outcome, awaiting, held] {
            if (outcome->abandoned)
                return;
            outcome->ticket = std::move(*held);
            awaiting.resume();
        });
    });
    std::lock_guard lock(m_outcome->mutex);
    m_outcome->suspending = false;
    return !m_outcome->ticket.has_value();
}

OperationGate::Ticket GateAwaiter::await_resume()
{
    return std::move(*m_outcome->ticket);
}

} // namespace detail

QCoro::Task<OperationGate::Ticket> acquire(OperationGate& gate)
{
    detail::GateRequest request{&gate};
    co_return co_await request;
}

} // namespace parlune::async
