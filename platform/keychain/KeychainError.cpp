#include "platform/keychain/Keychain.h"

namespace parlune::keychain {

KeychainError KeychainError::unhandledStatus(std::int32_t status)
{
    return KeychainError(status, "Keychain error " + std::to_string(status));
}

} // namespace parlune::keychain
