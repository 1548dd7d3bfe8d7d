#include "platform/keychain/Keychain.h"

namespace parlune::keychain {

KeychainError KeychainError::unhandledStatus(std::int32_t status)
{
    return KeychainError(status, "Keyring error " + std::to_string(status));
}

KeychainError KeychainError::noAnswer()
{
    return KeychainError(status::notAvailable, "The Secret Service did not answer in time, so it is not known "
                                               "whether the change was stored");
}

} // namespace parlune::keychain
