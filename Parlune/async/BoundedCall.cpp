#include "Parlune/async/BoundedCall.h"

#include <QTimer>

#include "Parlune/async/Await.h"

namespace parlune::async {

BoundedCallAwaiter::BoundedCallAwaiter(BoundedCall& call)
    : m_executor(call.executor), m_job(call.job), m_bound(call.bound), m_outcome(std::make_shared<Outcome>())
{
}

BoundedCallAwaiter::~BoundedCallAwaiter()
{
    m_outcome->abandoned = true;
    if (m_timer) {
        // The awaiter may go inside the timer's own timeout signal; the timer is deleted later.
        m_timer->stop();
        m_timer.release()->deleteLater();
    }
}

void BoundedCallAwaiter::await_suspend(std::coroutine_handle<> awaiting)
{
    QObject* context = async::detail::resumeContext();
    auto outcome = m_outcome;
    // The error is written on the recognizer's thread before the queued resumption that reads it.
    auto error = std::make_shared<std::exception_ptr>();
    m_executor->post([job = m_job, error, outcome, context, awaiting] {
        try {
            job();
        } catch (...) {
            *error = std::current_exception();
        }
        async::detail::resumeOn(context, [error, outcome, awaiting] {
            if (outcome->abandoned || outcome->resumed)
                return;
            outcome->resumed = true;
            outcome->completed = true;
            outcome->error = *error;
            awaiting.resume();
        });
    });
    if (m_bound) {
        // Owned by the awaiter, so no timer outlives the wait.
        m_timer = std::make_unique<QTimer>();
        m_timer->setSingleShot(true);
        QObject::connect(m_timer.get(), &QTimer::timeout, [outcome, awaiting] {
            if (outcome->abandoned || outcome->resumed)
                return;
            outcome->resumed = true;
            awaiting.resume();
        });
        m_timer->start(*m_bound);
    }
}

bool BoundedCallAwaiter::await_resume()
{
    if (m_outcome->error)
        std::rethrow_exception(m_outcome->error);
    return m_outcome->completed;
}

} // namespace parlune::async
