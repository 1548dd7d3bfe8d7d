/*
 * Builds each credential store exception from a kind, a status and a message, with separate
 * wording for reads, where no change can be in doubt.
 */
#include "platform/keychain/Keychain.h"

namespace parlune::keychain {

KeychainError KeychainError::unhandledStatus(std::int32_t status)
{
    return KeychainError(KeychainErrorKind::unhandledStatus, status, "Keyring error " + std::to_string(status));
}

KeychainError KeychainError::noAnswer()
{
    return KeychainError(KeychainErrorKind::noAnswer, status::notAvailable,
                         "The Secret Service did not answer in time, so it is not known whether the change was stored");
}

KeychainError KeychainError::unreadable(std::int32_t status)
{
    switch (status) {
    // Both statuses share one message; status() still tells them apart.
    case status::interactionNotAllowed:
    case status::authFailed: return KeychainError(KeychainErrorKind::unhandledStatus, status, "The keyring is locked");
    case status::notAvailable:
        return KeychainError(KeychainErrorKind::unhandledStatus, status, "No keyring is available");
    default:
        // For example, ioError gives "The keyring could not be read (keyring error -36)".
        return KeychainError(KeychainErrorKind::unhandledStatus, status,
                             "The keyring could not be read (keyring error " + std::to_string(status) + ")");
    }
}

KeychainError KeychainError::readNoAnswer()
{
    // A missing store also carries notAvailable, so callers must check the kind to recognise a
    // timeout.
    return KeychainError(KeychainErrorKind::noAnswer, status::notAvailable, "The keyring did not answer in time");
}

} // namespace parlune::keychain
