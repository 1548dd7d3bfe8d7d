#pragma once

// The translation model manager's operation gate: one operation at a time, waiters admitted in
// arrival order, and the gate handed straight to the first waiter on release (it never falls
// open in between). Every acquireOperation is paired with exactly one releaseOperation.

#include <functional>
#include <mutex>

#include "core/OperationGate.h"

namespace parlune::models {

class TranslationOperationGate {
public:
    // Returns once the gate is the caller's.
    void acquireOperation();
    // For event-loop callers: `onAcquired` runs once the gate is the caller's (at once when free,
    // otherwise on the thread of the releasing caller).
    void acquireOperationAsync(std::function<void()> onAcquired);
    // Hands the gate to the first waiter, or leaves it free when nobody waits.
    void releaseOperation();

private:
    OperationGate m_gate;
    std::mutex m_mutex;
    OperationGate::Ticket m_holder;
};

} // namespace parlune::models
