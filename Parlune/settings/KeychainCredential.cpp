/*
 * Resolves the cloud API key from two sources in a fixed order: the keychain item first, then an
 * environment lookup handed in at construction. Nothing is cached, so every request for the key
 * reads the sources again. Saving and deleting touch the keychain item alone, so after a delete a
 * key from the environment can still be returned.
 */
#include "Parlune/settings/KeychainCredential.h"

#include <cstdlib>

#include "core/Text.h"
#include "platform/keychain/Keychain.h"

namespace parlune {

KeychainCredential::EnvironmentLookup KeychainCredential::processEnvironment()
{
    return [](const char* name) -> std::optional<std::string> {
        // The text is copied because the pointer from getenv refers to the environment itself,
        // which a later setenv may change.
        if (const char* value = std::getenv(name))
            return std::string(value);
        return std::nullopt;
    };
}

KeychainCredential::KeychainCredential(std::shared_ptr<keychain::Keychain> keychain, EnvironmentLookup environment)
    : m_keychain(std::move(keychain)), m_environment(std::move(environment))
{
}

std::string KeychainCredential::apiKey() const
{
    // Held back rather than rethrown at once, so that the environment is still consulted after a
    // failed read.
    std::optional<keychain::KeychainError> unread;
    try {
        if (auto stored = m_keychain->readString(apiKeyAccount)) {
            std::string key = text::trimmed(*stored);
            // An item of only whitespace, such as a lone newline, trims to nothing and falls
            // through to the environment.
            if (!key.empty())
                return key;
        }
    } catch (const keychain::KeychainError& error) {
        unread = error;
    }
    std::string fromEnvironment;
    // An empty lookup means no fallback; calling it would throw std::bad_function_call.
    if (m_environment)
        fromEnvironment = text::trimmed(m_environment(apiKeyEnvironmentVariable).value_or(""));
    // A keyring that could not say whether it holds a key is not "no key": without a key of the
    // environment's to use instead, the caller hears why there is none.
    if (unread && fromEnvironment.empty())
        throw Error(unreadableKeyMessage(*unread));
    return fromEnvironment;
}

std::string KeychainCredential::unreadableKeyMessage(const keychain::KeychainError& error)
{
    // The kind is tested before the status, so a timeout gets its own message whatever status it
    // carries.
    if (error.kind() == keychain::KeychainErrorKind::noAnswer)
        return "The keyring did not answer in time, so the OpenAI API key stored there could not be read";
    switch (error.status()) {
    case keychain::status::interactionNotAllowed:
    case keychain::status::authFailed:
        return "The keyring is locked, so the OpenAI API key stored there cannot be read: unlock it, then try again";
    case keychain::status::notAvailable:
        return "No keyring is available to read the OpenAI API key from: start the desktop's keyring, or set " +
               std::string(apiKeyEnvironmentVariable);
    default: return std::string(error.what()) + ", so the OpenAI API key stored there cannot be read";
    }
}

void KeychainCredential::setAPIKey(std::string_view value) const
{
    if (text::isBlank(value))
        m_keychain->deleteItem(apiKeyAccount);
    else
        m_keychain->saveString(value, apiKeyAccount);
}

std::optional<std::string> KeychainCredential::storedAPIKey() const
{
    return m_keychain->readString(apiKeyAccount);
}

} // namespace parlune
