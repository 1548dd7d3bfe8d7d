#pragma once

// The Secret Service (gnome-keyring, KWallet's bridge, KeePassXC …) as the credential store, through
// libsecret. Items use the generic schema with the attributes "service" and "account", so other
// tools (secret-tool, Seahorse) see and manage them too. New items go to the default collection,
// which the desktop unlocks at login.

#include <string>

#include "platform/keychain/Keychain.h"

namespace parlune::keychain {

class SecretServiceKeychain final : public Keychain {
public:
    explicit SecretServiceKeychain(std::string service = std::string(credentialService));

    std::optional<std::string> readString(std::string_view account) override;
    void saveString(std::string_view value, std::string_view account) override;
    void deleteItem(std::string_view account) override;

private:
    std::string m_service;
};

} // namespace parlune::keychain
