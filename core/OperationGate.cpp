/*
 * Passes one gate from holder to holder in arrival order. The gate and its tickets share a State,
 * so a ticket still works after the gate is destroyed, while a PendingAcquire refers to it weakly.
 * Each acquisition takes a number under the mutex, and the ticket whose number equals holder has
 * the gate. A release gives the gate straight to the front waiter, waking a blocked thread under
 * the lock or running a callback after the lock is dropped.
 */
#include "core/OperationGate.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

namespace parlune {

// A queued waiter: either a blocked thread (no callback; woken through `admitted`) or an
// asynchronous acquisition (callback).
struct OperationGate::Waiter {
    std::uint64_t number = 0;
    bool admitted = false;  // guarded by State::mutex
    bool withdrawn = false; // cancelled, or dropped with the gate; guarded by State::mutex
    std::function<void(Ticket)> callback;
};

// Shared ownership from within lets handOver build a Ticket that keeps this state alive.
struct OperationGate::State : std::enable_shared_from_this<OperationGate::State> {
    mutable std::mutex mutex;
    // The _any variant is needed because only it has a wait that takes a stop_token.
    std::condition_variable_any admittedChanged;
    std::deque<std::shared_ptr<Waiter>> waiters;
    bool held = false;
    std::uint64_t holder = 0;
    // Starts at 1, since 0 stands for no holder and for an empty ticket.
    std::uint64_t nextNumber = 1;

    // Called with the lock held when the holder lets go. Blocked waiters are admitted right here;
    // an asynchronous waiter is returned so that its callback runs after the lock is dropped.
    std::shared_ptr<Waiter> admitNextLocked()
    {
        if (waiters.empty()) {
            held = false;
            holder = 0;
            return nullptr;
        }
        auto next = std::move(waiters.front());
        waiters.pop_front();
        // held stays true across the change of holder, so a newcomer cannot take the gate between
        // release and the waiter's wake-up.
        holder = next->number;
        next->admitted = true;
        if (!next->callback) {
            // Blocked threads share this condition variable. notify_one could wake one that was
            // not admitted, which would sleep again while the chosen one is never woken.
            admittedChanged.notify_all();
            return nullptr;
        }
        return next;
    }

    // Call without the lock: the callback may drop its ticket at once, and that release locks the
    // same mutex. The next waiter's callback then runs nested inside this one. If the callback
    // throws, destroying the ticket argument likewise frees the gate.
    void handOver(const std::shared_ptr<Waiter>& waiter)
    {
        auto callback = std::move(waiter->callback);
        waiter->callback = nullptr;
        try {
            callback(Ticket(shared_from_this(), waiter->number));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "OperationGate: an acquisition callback failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "OperationGate: an acquisition callback failed\n");
        }
    }

    void release(std::uint64_t number) noexcept
    {
        std::shared_ptr<Waiter> next;
        {
            std::lock_guard lock(mutex);
            // A number that is not the current holder's changes nothing: with holder 5, release(3)
            // returns here.
            if (!held || holder != number)
                return;
            next = admitNextLocked();
        }
        if (next)
            handOver(next);
    }

    // Call with the lock held. False means the waiter has already left the queue.
    bool remove(const std::shared_ptr<Waiter>& waiter)
    {
        for (auto it = waiters.begin(); it != waiters.end(); ++it) {
            if (*it == waiter) {
                waiters.erase(it);
                return true;
            }
        }
        return false;
    }
};

OperationGate::Ticket::Ticket(Ticket&& other) noexcept
    : m_state(std::move(other.m_state)), m_number(std::exchange(other.m_number, 0))
{
}

OperationGate::Ticket& OperationGate::Ticket::operator=(Ticket&& other) noexcept
{
    if (this != &other) {
        // The gate this ticket may already hold is given up before it is overwritten; otherwise
        // nobody could release it.
        release();
        m_state = std::move(other.m_state);
        m_number = std::exchange(other.m_number, 0);
    }
    return *this;
}

OperationGate::Ticket::~Ticket()
{
    release();
}

void OperationGate::Ticket::release() noexcept
{
    // Clear this ticket before handing over: the next holder's callback may assign into it.
    auto state = std::move(m_state);
    const std::uint64_t number = std::exchange(m_number, 0);
    if (state)
        state->release(number);
}

bool OperationGate::Ticket::holds() const noexcept
{
    if (!m_state)
        return false;
    std::lock_guard lock(m_state->mutex);
    return m_state->held && m_state->holder == m_number;
}

bool OperationGate::PendingAcquire::cancel() noexcept
{
    auto state = m_state.lock();
    if (!state || !m_waiter)
        return false;
    // Declared outside the locked block because the captured objects may include a ticket of this
    // gate, whose destructor locks the same mutex.
    std::function<void(Ticket)> dropped;
    {
        std::lock_guard lock(state->mutex);
        // Decided under the lock, so a cancel racing with a release has one outcome: the waiter
        // was admitted, or it is removed here and its callback will not run.
        if (m_waiter->admitted || !state->remove(m_waiter))
            return false;
        m_waiter->withdrawn = true;
        dropped = std::move(m_waiter->callback); // destroyed outside the lock
        m_waiter->callback = nullptr;
    }
    return true;
}

bool OperationGate::PendingAcquire::isWaiting() const noexcept
{
    auto state = m_state.lock();
    if (!state || !m_waiter)
        return false;
    std::lock_guard lock(state->mutex);
    return !m_waiter->admitted && !m_waiter->withdrawn;
}

OperationGate::OperationGate() : m_state(std::make_shared<State>()) {}

OperationGate::~OperationGate()
{
    // Callbacks may own tickets or other gate users: destroy them after the lock is dropped.
    std::vector<std::function<void(Ticket)>> dropped;
    // Declared after dropped, so it is destroyed, and the mutex unlocked, before the callbacks
    // are.
    std::lock_guard lock(m_state->mutex);
    for (auto& waiter : m_state->waiters) {
        waiter->withdrawn = true;
        dropped.push_back(std::move(waiter->callback));
        waiter->callback = nullptr;
    }
    m_state->waiters.clear();
}

OperationGate::Ticket OperationGate::acquire(const CancellationToken& token)
{
    token.throwIfCancelled();
    std::unique_lock lock(m_state->mutex);
    const std::uint64_t number = m_state->nextNumber++;
    if (!m_state->held && m_state->waiters.empty()) {
        m_state->held = true;
        m_state->holder = number;
        return Ticket(m_state, number);
    }
    auto waiter = std::make_shared<Waiter>();
    waiter->number = number;
    m_state->waiters.push_back(waiter);
    // The wait returns the value of the predicate, not whether a stop was requested. If admission
    // and cancellation coincide, the result is true and the caller gets its ticket, so the gate is
    // not left held by nobody.
    const bool admitted = m_state->admittedChanged.wait(lock, token.stopToken(), [&] { return waiter->admitted; });
    if (!admitted) {
        m_state->remove(waiter);
        throw CancelledError();
    }
    return Ticket(m_state, number);
}

OperationGate::PendingAcquire OperationGate::acquireAsync(std::function<void(Ticket)> onAcquired)
{
    auto waiter = std::make_shared<Waiter>();
    waiter->callback = std::move(onAcquired);
    PendingAcquire pending;
    pending.m_state = m_state;
    pending.m_waiter = waiter;
    {
        std::lock_guard lock(m_state->mutex);
        // Numbered under the same lock that guards the queue, so numbers rise in queue order.
        waiter->number = m_state->nextNumber++;
        if (m_state->held || !m_state->waiters.empty()) {
            m_state->waiters.push_back(waiter);
            return pending;
        }
        m_state->held = true;
        m_state->holder = waiter->number;
        // Marks the waiter as served before the callback runs, so cancel() on the handle returns
        // false.
        waiter->admitted = true;
    }
    // The callback finishes before this function returns, so on this path it cannot rely on the
    // caller having stored the handle.
    m_state->handOver(waiter);
    return pending;
}

std::size_t OperationGate::waitingCount() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->waiters.size();
}

bool OperationGate::isHeld() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->held;
}

} // namespace parlune
