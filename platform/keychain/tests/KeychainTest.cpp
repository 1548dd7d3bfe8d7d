/*
 * Needs no running Secret Service: error texts are compared as literals, the fake store is taken
 * through one sequence of saves, failures, locking and silence, and the real store is pointed at a
 * bus address that does not exist. The steps of the fake store's test build on the value the step
 * before left, so their order matters. The tests hold one rule together: a store that cannot say
 * what it holds throws, while nullopt is kept for a missing item or for bytes that are not valid
 * UTF-8.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <initializer_list>

#include "platform/keychain/FakeKeychain.h"
#include "platform/keychain/SecretServiceKeychain.h"

using namespace parlune::keychain;

TEST(KeychainError, MessageNamesTheStatusInDecimal)
{
    struct Case {
        std::int32_t status;
        const char* message;
    };
    // INT32_MIN has no positive counterpart in 32 bits, so it catches formatting that negates the
    // number first. 0 shows that even the success code gets the plain wording here.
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
    // Deleting what is not there counts as success, so callers need not read first.
    EXPECT_NO_THROW(keychain.deleteItem("a"));

    keychain.saveString("one", "a");
    keychain.saveString("two", "a");
    EXPECT_EQ(keychain.readString("a"), "two");
    EXPECT_EQ(keychain.readString("b"), std::nullopt);

    // Neither 0xff nor 0xfe can occur in UTF-8. The item exists, yet readString gives nullopt for
    // it.
    keychain.putRaw("bad", std::string("\xff\xfe", 2));
    EXPECT_EQ(keychain.readString("bad"), std::nullopt);

    keychain.failNextSave(-34);
    try {
        keychain.saveString("three", "a");
        FAIL() << "save should have failed";
    } catch (const KeychainError& e) {
        EXPECT_EQ(e.status(), -34);
    }
    // A failed save must leave the earlier value in place.
    EXPECT_EQ(keychain.readString("a"), "two");
    keychain.saveString("three", "a"); // the failure was for one call only
    EXPECT_EQ(keychain.readString("a"), "three");

    // A store that cannot say what it holds is never read as holding nothing.
    keychain.setLocked(true);
    EXPECT_THROW(keychain.readString("a"), KeychainError);
    EXPECT_THROW(keychain.deleteItem("a"), KeychainError);
    keychain.setLocked(false);
    keychain.setSilent(true);
    // ADD_FAILURE does not leave the test, so a call that wrongly answers does not keep the others
    // from being tried.
    for (const auto& call : std::initializer_list<std::function<void()>>{[&] { keychain.readString("a"); },
                                                                         [&] { keychain.saveString("x", "a"); },
                                                                         [&] { keychain.deleteItem("a"); }}) {
        try {
            call();
            ADD_FAILURE() << "a silent store answered";
        } catch (const KeychainError& e) {
            EXPECT_EQ(e.kind(), KeychainErrorKind::noAnswer);
        }
    }
    keychain.setSilent(false);
    // Still "three" and not "x": the save tried while the store was silent changed nothing.
    EXPECT_EQ(keychain.readString("a"), "three");
    keychain.deleteItem("a");
    // Asks for the raw value because readString would also give nullopt for an item it cannot
    // decode.
    EXPECT_EQ(keychain.rawValue("a"), std::nullopt);
}

TEST(KeychainError, AReadThatFailedSaysWhyInWords)
{
    struct Case {
        KeychainError error;
        const char* message;
    };
    for (const Case& c :
         {Case{KeychainError::unreadable(status::interactionNotAllowed), "The keyring is locked"},
          Case{KeychainError::unreadable(status::authFailed), "The keyring is locked"},
          Case{KeychainError::unreadable(status::notAvailable), "No keyring is available"},
          Case{KeychainError::unreadable(status::decode), "The keyring could not be read (keyring error -26275)"},
          Case{KeychainError::readNoAnswer(), "The keyring did not answer in time"}})
        EXPECT_STREQ(c.error.what(), c.message);
}

// Without any session bus the Secret Service is simply absent: reads and writes report that no store
// is available (a read is not "no item"), rather than hanging or crashing.
TEST(SecretServiceKeychain, WithoutAServiceReadsAndWritesSayNoneIsAvailable)
{
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/parlune-no-bus", 1);
    ::unsetenv("DISPLAY");
    // The bus address is replaced before the first call, as GLib reads it when it connects. It is
    // not put back, so later tests in the same process see it too.
    SecretServiceKeychain keychain;
    try {
        keychain.readString("openAIAPIKey");
        FAIL() << "an absent store was read as holding no item";
    } catch (const KeychainError& e) {
        EXPECT_EQ(e.status(), status::notAvailable);
        EXPECT_STREQ(e.what(), "No keyring is available");
    }
    try {
        keychain.saveString("sk-unsaved-secret", "openAIAPIKey");
        FAIL() << "save should have failed";
    } catch (const KeychainError& e) {
        EXPECT_EQ(e.status(), status::notAvailable);
        // The value being saved must not turn up in the error text, which may end up in logs or on
        // screen.
        EXPECT_EQ(std::string(e.what()).find("sk-unsaved-secret"), std::string::npos);
    }
    EXPECT_THROW(keychain.deleteItem("openAIAPIKey"), KeychainError);
}
