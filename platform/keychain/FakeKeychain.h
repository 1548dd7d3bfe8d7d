#pragma once

// An in-memory credential store for tests, with failures that a test can queue per operation.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/keychain/Keychain.h"

namespace parlune::keychain {

class FakeKeychain final : public Keychain {
public:
    std::optional<std::string> readString(std::string_view account) override;
    void saveString(std::string_view value, std::string_view account) override;
    void deleteItem(std::string_view account) override;

    // The stored bytes of an item, without the UTF-8 check of readString.
    std::optional<std::string> rawValue(std::string_view account) const;
    // Places bytes directly, as another program might have stored them.
    void putRaw(std::string_view account, std::string bytes);

    // The next save or delete fails with this status (once).
    void failNextSave(std::int32_t status);
    void failNextDelete(std::int32_t status);
    // While locked, every call fails with interactionNotAllowed.
    void setLocked(bool locked);
    // While silent, every call fails as a store that did not answer in time does.
    void setSilent(bool silent);

    int saveCount() const;
    int deleteCount() const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::string, std::less<>> m_items;
    std::optional<std::int32_t> m_saveFailure;
    std::optional<std::int32_t> m_deleteFailure;
    bool m_locked = false;
    bool m_silent = false;
    int m_saves = 0;
    int m_deletes = 0;
};

} // namespace parlune::keychain
