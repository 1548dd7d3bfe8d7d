#pragma once

// A first-in-first-out gate: at most one holder at a time, waiters admitted in arrival order, and a
// holder may keep it across suspensions (it is released only when its Ticket is released or destroyed).
// Waiting can be given up through a CancellationToken, in which case the waiter leaves the queue.

#include <cstdint>
#include <functional>
#include <memory>

#include "core/Cancellation.h"

namespace parlune {

class OperationGate {
public:
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&&) noexcept;
        Ticket& operator=(Ticket&&) noexcept;
        ~Ticket();
        void release();
        bool holds() const noexcept;

    private:
        friend class OperationGate;
        std::shared_ptr<void> m_state;
        std::uint64_t m_number = 0;
    };

    OperationGate();
    ~OperationGate();

    // Blocks the calling thread until the gate is ours; throws CancelledError when `token` is
    // cancelled while waiting.
    Ticket acquire(const CancellationToken& token = {});

    // Non-blocking form for event-loop code: `onAcquired` runs (on the releasing thread, or at once)
    // when the gate is ours; `onCancelled` runs instead if `token` is cancelled first (checked on
    // cancel() through cancelWaiting()). Returns the place in the queue.
    std::uint64_t acquireAsync(std::function<void(Ticket)> onAcquired);

    std::size_t waitingCount() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace parlune
