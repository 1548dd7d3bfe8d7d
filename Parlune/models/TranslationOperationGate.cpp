/*
 * Stores the current operation's ticket in m_holder, so that acquiring and releasing can be
 * separate calls. The mutex guards that field alone; the waiting happens in m_gate.
 */
#include "Parlune/models/TranslationOperationGate.h"

#include <utility>

namespace parlune::models {

void TranslationOperationGate::acquireOperation()
{
    // Waits before locking: releaseOperation needs the mutex, so waiting with it held would block
    // the release being waited for.
    auto ticket = m_gate.acquire();
    std::lock_guard lock(m_mutex);
    m_holder = std::move(ticket);
}

void TranslationOperationGate::acquireOperationAsync(std::function<void()> onAcquired)
{
    (void)m_gate.acquireAsync([this, onAcquired = std::move(onAcquired)](OperationGate::Ticket ticket) {
        {
            std::lock_guard lock(m_mutex);
            m_holder = std::move(ticket);
        }
        // Runs after the lock has ended, so the callback may itself call releaseOperation.
        onAcquired();
    });
}

void TranslationOperationGate::releaseOperation()
{
    OperationGate::Ticket ticket;
    {
        std::lock_guard lock(m_mutex);
        ticket = std::move(m_holder);
    }
    // Released outside the lock: the next holder's callback may store its ticket right away.
    ticket.release();
}

} // namespace parlune::models
