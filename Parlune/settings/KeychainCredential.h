#pragma once

// The cloud API key: kept in the keychain, with the environment variable OPENAI_API_KEY as the
// fallback when the keychain holds none. These calls block on the keychain; AppSettings runs them on
// its own keychain thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace parlune {

namespace keychain {
class Keychain;
class KeychainError;
} // namespace keychain

class KeychainCredential {
public:
    using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

    static constexpr std::string_view apiKeyAccount = "openAIAPIKey";
    static constexpr const char* apiKeyEnvironmentVariable = "OPENAI_API_KEY";

    // The process environment.
    static EnvironmentLookup processEnvironment();

    explicit KeychainCredential(std::shared_ptr<keychain::Keychain> keychain,
                                EnvironmentLookup environment = processEnvironment());

    // The keychain's key trimmed of whitespace and newlines; when that is empty, OPENAI_API_KEY
    // trimmed the same way; else the empty text. When the keychain could not be read (locked, absent,
    // silent) the environment's key is used, and without one this throws parlune::Error saying why.
    std::string apiKey() const;
    // What a person is told when the key could not be read for `error`.
    static std::string unreadableKeyMessage(const keychain::KeychainError& error);

    // Saves `value` as given when it holds anything but whitespace, else deletes the item.
    // Throws keychain::KeychainError when the keychain refuses.
    void setAPIKey(std::string_view value) const;

    // The stored item exactly as it is (what the settings window shows), without the fallback;
    // nothing when there is none. Throws keychain::KeychainError when the keychain could not say.
    std::optional<std::string> storedAPIKey() const;

    keychain::Keychain& keychain() const { return *m_keychain; }

private:
    std::shared_ptr<keychain::Keychain> m_keychain;
    EnvironmentLookup m_environment;
};

} // namespace parlune
