#pragma once

// The credential store: generic-password items addressed by a service and an account, holding text.
// Every call blocks (the Secret Service is a D-Bus round trip and may wait for an unlock prompt), so
// application code makes these calls off the main thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/Error.h"

namespace parlune::keychain {

// The service every credential of the application is stored under.
inline constexpr std::string_view credentialService = "com.quorvane.credentials";

// Status codes reported by `KeychainError`, in the numbering the credential store has always used.
namespace status {
inline constexpr std::int32_t success = 0;
inline constexpr std::int32_t param = -50;           // the request itself was malformed
inline constexpr std::int32_t allocate = -108;       // out of memory
inline constexpr std::int32_t notAvailable = -25291; // no credential store is running
inline constexpr std::int32_t authFailed = -25293;   // the unlock was refused or cancelled
inline constexpr std::int32_t itemNotFound = -25300;
inline constexpr std::int32_t interactionNotAllowed = -25308; // the store is locked and cannot prompt
inline constexpr std::int32_t decode = -26275;                // the store answered something unreadable
inline constexpr std::int32_t ioError = -36;                  // the store failed to save
} // namespace status

// unhandledStatus: the store refused or failed (the status says how); noAnswer: it did not answer in time.
enum class KeychainErrorKind { unhandledStatus, noAnswer };

// A failed read, save or delete. The message names the status only, never the value.
class KeychainError : public TypedError<KeychainErrorKind> {
public:
    static KeychainError unhandledStatus(std::int32_t status);
    // The store did not answer in time, not even when asked what it holds afterwards (status
    // notAvailable): whether the change was made is not known.
    static KeychainError noAnswer();
    // A read the store could not answer: locked (interactionNotAllowed, authFailed), no store
    // running (notAvailable), or another failure; the message says which in words.
    static KeychainError unreadable(std::int32_t status);
    // A read the store did not answer in time (status notAvailable).
    static KeychainError readNoAnswer();
    std::int32_t status() const noexcept { return m_status; }

private:
    KeychainError(KeychainErrorKind kind, std::int32_t status, const std::string& message)
        : TypedError(kind, message), m_status(status)
    {
    }
    std::int32_t m_status;
};

class Keychain {
public:
    virtual ~Keychain() = default;

    // The item's value as text, or nothing when the store holds no such item or its value is not valid
    // UTF-8. A store that cannot say (locked, not running, not answering in time, failing) throws
    // KeychainError: that is never "no item", and callers must not treat it as an empty key.
    virtual std::optional<std::string> readString(std::string_view account) = 0;

    // Stores `value` in the account's item, replacing the value of an existing item or adding a new one.
    // Throws KeychainError.
    virtual void saveString(std::string_view value, std::string_view account) = 0;

    // Removes the account's item. A missing item is success; a locked one is not (status
    // interactionNotAllowed). Throws KeychainError.
    virtual void deleteItem(std::string_view account) = 0;
};

} // namespace parlune::keychain
