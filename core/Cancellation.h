#pragma once

#include <atomic>
#include <memory>

#include "core/Error.h"

namespace parlune {

enum class CancelledKind { cancelled };
// Thrown by operations that observe a cancelled token.
class CancelledError : public TypedError<CancelledKind> {
public:
    CancelledError() : TypedError(CancelledKind::cancelled, "The operation was cancelled.") {}
};

// A shareable cancellation flag. Copies share one state; a default token is never cancelled.
class CancellationToken {
public:
    CancellationToken();
    void cancel() const noexcept;
    bool isCancelled() const noexcept;
    void throwIfCancelled() const; // throws CancelledError

private:
    std::shared_ptr<std::atomic<bool>> m_flag;
};

} // namespace parlune
