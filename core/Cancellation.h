#pragma once

#include <stop_token>

#include "core/Error.h"

namespace parlune {

enum class CancelledKind { cancelled };
// Thrown by operations that observe a cancelled token.
class CancelledError : public TypedError<CancelledKind> {
public:
    CancelledError() : TypedError(CancelledKind::cancelled, "The operation was cancelled.") {}
};

// A shareable cancellation flag. Copies share one state; a freshly constructed token is not cancelled
// until someone calls cancel() on it or on a copy.
//
// Waiting code can react to cancellation without polling: stopToken() feeds std::stop_callback and
// std::condition_variable_any::wait.
class CancellationToken {
public:
    CancellationToken() = default;
    void cancel() const noexcept { m_source.request_stop(); }
    bool isCancelled() const noexcept { return m_source.stop_requested(); }
    void throwIfCancelled() const
    {
        if (isCancelled())
            throw CancelledError();
    }
    std::stop_token stopToken() const noexcept { return m_source.get_token(); }

private:
    mutable std::stop_source m_source;
};

} // namespace parlune
