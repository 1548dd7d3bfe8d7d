#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace parlune {

// Base of every error the system throws. The message is the fixed, user-facing text of the case.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
    const char* message() const noexcept { return what(); }
};

// An error enumeration turned into an exception: the case plus its message.
// Each subsystem defines `enum class FooErrorKind` and `using FooError = TypedError<FooErrorKind>`
// (or derives from it to add factory functions that build the message from one table).
template <typename Kind>
class TypedError : public Error {
public:
    TypedError(Kind kind, const std::string& message) : Error(message), m_kind(kind) {}
    Kind kind() const noexcept { return m_kind; }

private:
    Kind m_kind;
};

// What a caught exception says, for status lines and logs: its what(), or "Unknown error." for one that
// is not a std::exception.
std::string describeException(const std::exception_ptr& error);

// Whether a caught exception is a CancelledError (core/Cancellation.h): a cancelled operation, not a
// failure. An empty pointer is no cancellation.
bool isCancellation(const std::exception_ptr& error);

} // namespace parlune
