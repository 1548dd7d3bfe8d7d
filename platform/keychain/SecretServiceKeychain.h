#pragma once

// The Secret Service (gnome-keyring, KWallet's bridge, KeePassXC …) as the credential store, through
// libsecret. Items use the generic schema with the attributes "service" and "account", so other
// tools (secret-tool, Seahorse) see and manage them too. New items go to the default collection,
// which the desktop unlocks at login.

#include <chrono>
#include <optional>
#include <string>

#include "platform/keychain/Keychain.h"

using GCancellable = struct _GCancellable;

namespace parlune::keychain {

// Every call is bounded: a service that does not answer within the bound (a stopped daemon) is given
// up on. A save or delete given up on is read back before it is reported, so that what the caller
// hears is what the service holds: success when the change was made after all, noAnswer when the
// service does not answer the read either.
class SecretServiceKeychain final : public Keychain {
public:
    static constexpr std::chrono::milliseconds defaultCallBound{5000};

    explicit SecretServiceKeychain(std::string service = std::string(credentialService),
                                   std::chrono::milliseconds callBound = defaultCallBound);

    std::optional<std::string> readString(std::string_view account) override;
    void saveString(std::string_view value, std::string_view account) override;
    void deleteItem(std::string_view account) override;

private:
    struct Lookup {
        bool answered = false;                  // false: the bound passed first
        std::int32_t failure = status::success; // what the service reported instead of the item
        std::optional<std::string> bytes;       // nothing: no such item
    };
    Lookup lookup(const std::string& account) const;
    // Whether an item of the account is there behind a lock. Throws KeychainError.
    bool hasLockedItem(const std::string& account, GCancellable* cancellable) const;
    // Returns when the account holds `intended` (nothing: no item), else throws KeychainError.
    void reportAfterTimeOut(const std::string& account, const std::optional<std::string>& intended) const;
    void deleteItemNow(const std::string& account, GCancellable* cancellable) const;

    std::string m_service;
    std::chrono::milliseconds m_callBound;
};

} // namespace parlune::keychain
