/*
 * Checks how KeychainCredential settles on an API key, using a fake keychain and a made-up
 * environment lookup in place of the machine's own. The tests put a raw item in the fake or make
 * it fail, then compare the resolved key, the raw item left behind or the error thrown. A stored
 * item with text in it wins over the environment, and a keychain that cannot be read is kept apart
 * from one that holds nothing. Writes go through the same object, where blank text means deletion.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "platform/keychain/FakeKeychain.h"
#include "Parlune/settings/KeychainCredential.h"

using namespace parlune;

namespace {

// The lambda holds its own copy of the key, so the lookup may outlive this call. Other variable
// names give nullopt, so asking for the wrong one fails the environment rows.
KeychainCredential::EnvironmentLookup environmentWith(std::optional<std::string> apiKey)
{
    return [apiKey](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "OPENAI_API_KEY")
            return apiKey;
        return std::nullopt;
    };
}

} // namespace

TEST(KeychainCredential, KeyFromTheKeychainElseTheEnvironment)
{
    struct Case {
        std::optional<std::string> item;
        std::optional<std::string> environment;
        std::string expected;
    };
    // Trimming covers U+2028 as well as ASCII blanks. An item that trims to nothing falls through
    // to the environment, and two blank sources give an empty string, not an error.
    const Case cases[] = {
        {std::nullopt, std::nullopt, ""},
        {"sk-stored\n", std::nullopt, "sk-stored"},
        {"\t sk-stored \u2028", "sk-env", "sk-stored"},
        {"   ", "  sk-env\n", "sk-env"},
        {"", "sk-env", "sk-env"},
        {std::nullopt, " \n ", ""},
        {std::string("\xff\xfe", 2), "sk-env", "sk-env"}, // unreadable data is no key
    };
    for (const Case& c : cases) {
        auto keychain = std::make_shared<keychain::FakeKeychain>();
        // Skipping the put keeps a missing item distinct from the stored empty string in the fifth
        // row.
        if (c.item)
            keychain->putRaw("openAIAPIKey", *c.item);
        KeychainCredential credential(keychain, environmentWith(c.environment));
        EXPECT_EQ(credential.apiKey(), c.expected)
            << "item " << c.item.value_or("<none>") << ", env " << c.environment.value_or("<none>");
    }
}

// A keychain that could not say whether it holds a key: the environment's key is used, and without
// one the caller is told why there is no key rather than that none is stored.
TEST(KeychainCredential, AnUnreadableKeychainIsNotAMissingKey)
{
    struct Case {
        const char* name;
        std::function<void(keychain::FakeKeychain&)> spoil;
        const char* reason;
    };
    const Case cases[] = {
        {"locked", [](keychain::FakeKeychain& k) { k.setLocked(true); }, "The keyring is locked"},
        {"silent", [](keychain::FakeKeychain& k) { k.setSilent(true); }, "The keyring did not answer in time"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto keychain = std::make_shared<keychain::FakeKeychain>();
        // Stored before the fake is spoiled, so the "sk-env" result below shows that the item was
        // there but could not be read.
        keychain->putRaw("openAIAPIKey", "sk-stored");
        c.spoil(*keychain);
        EXPECT_EQ(KeychainCredential(keychain, environmentWith(" sk-env\n")).apiKey(), "sk-env");
        // A blank variable has to act like an absent one: " " trims to nothing and must not hide
        // the keychain's error.
        for (const std::optional<std::string>& environment :
             {std::optional<std::string>(), std::optional<std::string>(" ")}) {
            try {
                KeychainCredential(keychain, environmentWith(environment)).apiKey();
                ADD_FAILURE() << "an unread key was handed on as empty";
            } catch (const Error& error) {
                // Compares just the opening words, leaving the message free to add detail after
                // the reason.
                EXPECT_EQ(std::string_view(error.what()).substr(0, std::strlen(c.reason)), c.reason) << error.what();
            }
        }
        // storedAPIKey() reports on the keychain alone, so the failure comes through as a
        // KeychainError.
        EXPECT_THROW(KeychainCredential(keychain).storedAPIKey(), keychain::KeychainError);
        EXPECT_EQ(keychain->rawValue("openAIAPIKey"), "sk-stored");
    }
}

TEST(KeychainCredential, SavingKeepsTheTextAndBlankDeletes)
{
    auto keychain = std::make_shared<keychain::FakeKeychain>();
    KeychainCredential credential(keychain, environmentWith(std::nullopt));

    credential.setAPIKey(" sk-new\n");
    EXPECT_EQ(keychain->rawValue("openAIAPIKey"), " sk-new\n") << "stored as given";
    EXPECT_EQ(credential.storedAPIKey(), " sk-new\n");
    // Trimming belongs to apiKey(); the stored text and storedAPIKey() keep the blank and newline.
    EXPECT_EQ(credential.apiKey(), "sk-new");

    credential.setAPIKey(" \t\n");
    EXPECT_EQ(keychain->rawValue("openAIAPIKey"), std::nullopt);
    // A count of one shows that blank text removed the item through a delete instead of saving
    // blanks.
    EXPECT_EQ(keychain->deleteCount(), 1);
    EXPECT_NO_THROW(credential.setAPIKey("")) << "deleting a missing item succeeds";
}

TEST(KeychainCredential, KeychainFailuresReachTheCaller)
{
    auto keychain = std::make_shared<keychain::FakeKeychain>();
    keychain->putRaw("openAIAPIKey", "sk-old");
    KeychainCredential credential(keychain, environmentWith(std::nullopt));

    keychain->failNextSave(-25308);
    try {
        credential.setAPIKey("sk-secret-value");
        FAIL() << "the failed save was not reported";
    } catch (const keychain::KeychainError& error) {
        EXPECT_EQ(error.status(), -25308);
        // The text being saved must not turn up in the error, which callers may show or log.
        EXPECT_EQ(std::string(error.what()).find("sk-secret-value"), std::string::npos);
    }
    EXPECT_EQ(credential.apiKey(), "sk-old");

    keychain->failNextDelete(-25293);
    EXPECT_THROW(credential.setAPIKey(""), keychain::KeychainError);
    // A failed delete, like the failed save above, leaves the old key in use.
    EXPECT_EQ(credential.apiKey(), "sk-old");
}
