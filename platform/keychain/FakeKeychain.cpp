/*
 * Keeps credentials in an in-memory map and fails on demand, so code that uses a Keychain can be
 * tested without a real store. A test sets the state first; a read, save or delete then checks
 * silent, then locked, then (save and delete only) a queued failure, before it touches the map.
 * All methods take the same mutex, so a test may change the state while another thread makes
 * calls.
 */
#include "platform/keychain/FakeKeychain.h"

#include "core/Text.h"

namespace parlune::keychain {

std::optional<std::string> FakeKeychain::readString(std::string_view account)
{
    std::lock_guard lock(m_mutex);
    if (m_silent)
        throw KeychainError::readNoAnswer();
    if (m_locked)
        throw KeychainError::unreadable(status::interactionNotAllowed);
    auto it = m_items.find(account);
    // Bytes that are not valid UTF-8 read as no item here, though rawValue still returns them.
    if (it == m_items.end() || !text::isValidUtf8(it->second))
        return std::nullopt;
    return it->second;
}

void FakeKeychain::saveString(std::string_view value, std::string_view account)
{
    std::lock_guard lock(m_mutex);
    // Counted before the failure checks, so this counts attempts: one save refused while locked
    // and one stored give 2.
    ++m_saves;
    if (m_silent)
        throw KeychainError::noAnswer();
    if (m_locked)
        throw KeychainError::unhandledStatus(status::interactionNotAllowed);
    // The exchange empties the queued status before the throw, so the following save goes through.
    // A silent or locked store throws earlier and leaves it queued.
    if (auto failure = std::exchange(m_saveFailure, std::nullopt))
        throw KeychainError::unhandledStatus(*failure);
    m_items[std::string(account)] = std::string(value);
}

void FakeKeychain::deleteItem(std::string_view account)
{
    std::lock_guard lock(m_mutex);
    ++m_deletes;
    if (m_silent)
        throw KeychainError::noAnswer();
    if (m_locked)
        throw KeychainError::unhandledStatus(status::interactionNotAllowed);
    if (auto failure = std::exchange(m_deleteFailure, std::nullopt))
        throw KeychainError::unhandledStatus(*failure);
    if (auto it = m_items.find(account); it != m_items.end())
        m_items.erase(it);
}

std::optional<std::string> FakeKeychain::rawValue(std::string_view account) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_items.find(account);
    if (it == m_items.end())
        return std::nullopt;
    return it->second;
}

void FakeKeychain::putRaw(std::string_view account, std::string bytes)
{
    std::lock_guard lock(m_mutex);
    m_items[std::string(account)] = std::move(bytes);
}

void FakeKeychain::failNextSave(std::int32_t status)
{
    std::lock_guard lock(m_mutex);
    m_saveFailure = status;
}

void FakeKeychain::failNextDelete(std::int32_t status)
{
    std::lock_guard lock(m_mutex);
    m_deleteFailure = status;
}

void FakeKeychain::setLocked(bool locked)
{
    std::lock_guard lock(m_mutex);
    m_locked = locked;
}

void FakeKeychain::setSilent(bool silent)
{
    std::lock_guard lock(m_mutex);
    m_silent = silent;
}

int FakeKeychain::saveCount() const
{
    std::lock_guard lock(m_mutex);
    return m_saves;
}

int FakeKeychain::deleteCount() const
{
    std::lock_guard lock(m_mutex);
    return m_deletes;
}

} // namespace parlune::keychain
