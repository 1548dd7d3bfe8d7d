#include "Parlune/async/Await.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>

#include <deque>

namespace parlune::async {

namespace detail {

namespace {

// The resumptions queued for one thread, oldest first. Each event posted to the thread's context runs
// the oldest one; they live here rather than inside Qt's events so that the application's end can
// still run them (Qt deletes the events it has not delivered by then, and with them the only way to
// resume those coroutines).
class ResumeContext : public QObject {
public:
    static QEvent::Type resumeEvent()
    {
        static const auto type = QEvent::Type(QEvent::registerEventType());
        return type;
    }

    // Queues `resume` and posts `wake`, made beforehand, to run it. The queue's lock orders the event's
    // making before its reads on this context's thread, and orders threads that post here at the same
    // time in Qt's list of posted events, whose own lock the thread sanitizer cannot see.
    void push(std::function<void()> resume, QEvent* wake)
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(resume));
        QCoreApplication::postEvent(this, wake);
    }

    // False when nothing was queued.
    bool runOldest()
    {
        std::function<void()> resume;
        {
            std::lock_guard lock(m_mutex);
            if (m_queue.empty())
                return false;
            resume = std::move(m_queue.front());
            m_queue.pop_front();
        }
        resume();
        return true;
    }

    bool event(QEvent* event) override
    {
        bool wake = false;
        {
            // The queue's lock before the event is read: it orders the event's making, on the posting
            // thread, before this thread's reads of it (Qt's own hand-over is invisible to the thread
            // sanitizer).
            std::lock_guard lock(m_mutex);
            wake = event->type() == resumeEvent();
        }
        if (!wake)
            return QObject::event(event);
        runOldest();
        return true;
    }

private:
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_queue;
};

// Read and written on the main thread only.
QCoreApplication* drainRegisteredFor = nullptr;

void drainAtApplicationEnd()
{
    drainRegisteredFor = nullptr;
    runQueuedResumptions();
}

ResumeContext& threadContext()
{
    // One per thread, created there so that queued calls land in that thread's event loop. It lives
    // as long as the thread, which outlives every coroutine suspended on it.
    thread_local std::unique_ptr<ResumeContext> context = std::make_unique<ResumeContext>();
    return *context;
}

} // namespace

QObject* resumeContext()
{
    // Post routines run once, at the start of the application object's destruction, while its event
    // queue still exists; a later application object needs its own.
    QCoreApplication* application = QCoreApplication::instance();
    if (application && QThread::currentThread() == application->thread() && drainRegisteredFor != application) {
        drainRegisteredFor = application;
        qAddPostRoutine(drainAtApplicationEnd);
    }
    return &threadContext();
}

void resumeOn(QObject* context, std::function<void()> resume)
{
    // A posted event rather than a queued call of a functor: the posting thread keeps no share of a
    // plain event, while a functor's last reference may be dropped here after the context's thread
    // ran it, a hand-over through Qt's atomics that the thread sanitizer cannot see.
    auto* target = static_cast<ResumeContext*>(context);
    target->push(std::move(resume), new QEvent(ResumeContext::resumeEvent()));
}

void runQueuedResumptions()
{
    ResumeContext& context = threadContext();
    while (context.runOldest()) {}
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
