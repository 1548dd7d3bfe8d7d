#pragma once

// A first-in-first-out gate: at most one holder at a time, waiters admitted in arrival order, and a
// holder may keep it across suspensions (it is released only when its Ticket is released or destroyed).
// Waiting can be given up, in which case the waiter leaves the queue and the next one moves up.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/Cancellation.h"

namespace parlune {

class OperationGate {
    struct State;
    struct Waiter;

public:
    // Proof of holding the gate. Move-only; releasing (or destroying) it admits the next waiter.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&&) noexcept;
        Ticket& operator=(Ticket&&) noexcept;
        ~Ticket();
        void release() noexcept;
        bool holds() const noexcept;

    private:
        friend class OperationGate;
        Ticket(std::shared_ptr<State> state, std::uint64_t number) : m_state(std::move(state)), m_number(number) {}
        std::shared_ptr<State> m_state;
        std::uint64_t m_number = 0;
    };

    // A queued asynchronous acquisition. Dropping the handle does not withdraw it; cancel() does.
    class PendingAcquire {
    public:
        PendingAcquire() = default;
        // Leaves the queue if still waiting, so the callback will never run; returns false when the
        // gate was already handed to the callback (it has run or is running).
        bool cancel() noexcept;
        bool isWaiting() const noexcept;

    private:
        friend class OperationGate;
        std::weak_ptr<State> m_state;
        std::shared_ptr<Waiter> m_waiter;
    };

    OperationGate();
    // Waiters still queued are dropped (their callbacks never run); outstanding tickets stay valid.
    ~OperationGate();
    OperationGate(const OperationGate&) = delete;
    OperationGate& operator=(const OperationGate&) = delete;

    // Blocks the calling thread until the gate is ours. Throws CancelledError when `token` is
    // already cancelled, or is cancelled while waiting (the waiter then leaves the queue).
    Ticket acquire(const CancellationToken& token = {});

    // Non-blocking form for event-loop code: `onAcquired` receives the ticket when the gate is ours,
    // at once on this thread when it is free, otherwise on the thread that releases it. Keep the
    // callback short (typically: post the ticket to the waiting thread). Exceptions it throws are
    // written to stderr and the ticket it dropped is released.
    [[nodiscard]] PendingAcquire acquireAsync(std::function<void(Ticket)> onAcquired);

    std::size_t waitingCount() const;
    bool isHeld() const;

private:
    std::shared_ptr<State> m_state;
};

} // namespace parlune
