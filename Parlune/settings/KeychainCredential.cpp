#include "Parlune/settings/KeychainCredential.h"

#include <cstdlib>

#include "core/Text.h"
#include "platform/keychain/Keychain.h"

namespace parlune {

KeychainCredential::EnvironmentLookup KeychainCredential::processEnvironment()
{
    return [](const char* name) -> std::optional<std::string> {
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
    if (auto stored = m_keychain->readString(apiKeyAccount)) {
        std::string key = text::trimmed(*stored);
        if (!key.empty())
            return key;
    }
    if (m_environment)
        if (auto fromEnvironment = m_environment(apiKeyEnvironmentVariable))
            return text::trimmed(*fromEnvironment);
    return {};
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
