#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/keychain/FakeKeychain.h"
#include "platform/keychain/SecretServiceKeychain.h"

using namespace parlune::keychain;

TEST(KeychainError, MessageNamesTheStatusInDecimal)
{
    struct Case {
        std::int32_t status;
        const char* message;
    };
    for (const Case& c : {Case{-25300, "Keyring error -25300"}, Case{0, "Keyring error 0"},
                          Case{42, "Keyring error 42"}, Case{INT32_MIN, "Keyring error -2147483648"}}) {
        const auto error = KeychainError::unhandledStatus(c.status);
        EXPECT_STREQ(error.what(), c.message);
        EXPECT_EQ(error.status(), c.status);
        EXPECT_EQ(error.kind(), KeychainErrorKind::unhandledStatus);
    }
}

TEST(FakeKeychain, BehavesLikeTheStore)
{
    FakeKeychain keychain;
    EXPECT_EQ(keychain.readString("a"), std::nullopt);
    EXPECT_NO_THROW(keychain.deleteItem("a"));

    keychain.saveString("one", "a");
    keychain.saveString("two", "a");
    EXPECT_EQ(keychain.readString("a"), "two");
    EXPECT_EQ(keychain.readString("b"), std::nullopt);

    keychain.putRaw("bad", std::string("\xff\xfe", 2));
    EXPECT_EQ(keychain.readString("bad"), std::nullopt);

    keychain.failNextSave(-34);
    try {
        keychain.saveString("three", "a");
        FAIL() << "save should have failed";
    } catch (const KeychainError& e) {
        EXPECT_EQ(e.status(), -34);
    }
    EXPECT_EQ(keychain.readString("a"), "two");
    keychain.saveString("three", "a"); // the failure was for one call only
    EXPECT_EQ(keychain.readString("a"), "three");

    keychain.setLocked(true);
    EXPECT_EQ(keychain.readString("a"), std::nullopt);
    EXPECT_THROW(keychain.deleteItem("a"), KeychainError);
    keychain.setLocked(false);
    keychain.deleteItem("a");
    EXPECT_EQ(keychain.rawValue("a"), std::nullopt);
}

// Without any session bus the Secret Service is simply absent: reads give nothing and writes report
// that no store is available, rather than hanging or crashing.
TEST(SecretServiceKeychain, WithoutAServiceReadsNothingAndWritesFail)
{
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/parlune-no-bus", 1);
    ::unsetenv("DISPLAY");
    SecretServiceKeychain keychain;
    EXPECT_EQ(keychain.readString("openAIAPIKey"), std::nullopt);
    try {
        keychain.saveString("sk-unsaved-secret", "openAIAPIKey");
        FAIL() << "save should have failed";
    } catch (const KeychainError& e) {
        EXPECT_EQ(e.status(), status::notAvailable);
        EXPECT_EQ(std::string(e.what()).find("sk-unsaved-secret"), std::string::npos);
    }
    EXPECT_THROW(keychain.deleteItem("openAIAPIKey"), KeychainError);
}
