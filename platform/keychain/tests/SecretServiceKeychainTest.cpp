// Runs inside tests/with-secret-service.sh: a private session bus with an unlocked gnome-keyring.

#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/keychain/SecretServiceKeychain.h"

using namespace parlune::keychain;

namespace {

// Has to equal the default service name of SecretServiceKeychain: the tests save through a
// keychain built without arguments and count the items under this name.
const char* const testService = "com.quorvane.credentials";

// Items of (service, account) as the Secret Service itself reports them (asked over D-Bus directly).
int itemCount(const char* account)
{
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    EXPECT_NE(bus, nullptr);
    // The EXPECT above does not return, and ASSERT cannot be used in a function that returns a
    // value, hence the explicit exit. -1 differs from every real count, so the caller's comparison
    // fails as well.
    if (!bus) {
        g_error_free(error);
        return -1;
    }
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "service", testService);
    g_variant_builder_add(&attributes, "{ss}", "account", account);
    // g_variant_new uses up the builder's contents and the call takes over the floating result, so
    // neither is freed here. The timeout of -1 means the D-Bus default.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SearchItems",
        g_variant_new("(a{ss})", &attributes), G_VARIANT_TYPE("(aoao)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    g_object_unref(bus);
    EXPECT_EQ(error, nullptr);
    if (!reply) {
        g_error_free(error);
        return -1;
    }
    // The reply holds two arrays of item paths, first the unlocked and then the locked ones. Both
    // are counted, so an item behind a lock still counts: 0 unlocked + 1 locked = 1.
    GVariant* unlocked = g_variant_get_child_value(reply, 0);
    GVariant* locked = g_variant_get_child_value(reply, 1);
    const int count = static_cast<int>(g_variant_n_children(unlocked) + g_variant_n_children(locked));
    g_variant_unref(unlocked);
    g_variant_unref(locked);
    g_variant_unref(reply);
    return count;
}

// Stores an item past the class under test, as another program would. The bytes go in with their
// length, so they need not be valid text. A failed ASSERT leaves only this helper, not the test
// that called it.
void storeRaw(const char* account, const std::string& bytes, const char* collection = SECRET_COLLECTION_DEFAULT)
{
    SecretSchema schema;
    // The zeroes also end the attribute list: libsecret stops at the first entry without a name,
    // here the third.
    std::memset(&schema, 0, sizeof schema);
    schema.name = "org.example.Other"; // another writer's schema name: matching goes by attributes
    schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream");
    GError* error = nullptr;
    ASSERT_TRUE(secret_password_store_binary_sync(&schema, collection, "raw", value, nullptr, &error, "service",
                                                  testService, "account", account, nullptr));
    secret_value_unref(value);
}

} // namespace

// Takes one account through its whole life. Each change is checked through the class and, by
// itemCount, in the service itself, so a duplicate item that a read would hide is noticed.
TEST(SecretServiceKeychain, SaveReadUpdateDelete)
{
    SecretServiceKeychain keychain;
    const char* account = "openAIAPIKey";
    EXPECT_EQ(keychain.readString(account), std::nullopt);

    // The line feed at the end would be lost if the value were trimmed or treated as a line.
    keychain.saveString("sk-first-value\n", account);
    EXPECT_EQ(keychain.readString(account), "sk-first-value\n") << "values are stored as given";
    EXPECT_EQ(itemCount(account), 1);

    keychain.saveString("sk-second-välue", account);
    EXPECT_EQ(keychain.readString(account), "sk-second-välue");
    EXPECT_EQ(itemCount(account), 1) << "an update replaces the value of the same item";

    EXPECT_EQ(keychain.readString("someOtherAccount"), std::nullopt);

    keychain.deleteItem(account);
    EXPECT_EQ(keychain.readString(account), std::nullopt);
    EXPECT_EQ(itemCount(account), 0);
    EXPECT_NO_THROW(keychain.deleteItem(account)) << "deleting a missing item succeeds";
}

TEST(SecretServiceKeychain, AccountsAndServicesAreSeparate)
{
    // The same account name is used under two services, so a lookup or delete that matched only
    // one of the two attributes would return or remove the wrong value.
    SecretServiceKeychain keychain;
    SecretServiceKeychain otherService("org.example.elsewhere");
    keychain.saveString("value-a", "accountA");
    keychain.saveString("value-b", "accountB");
    otherService.saveString("value-c", "accountA");
    EXPECT_EQ(keychain.readString("accountA"), "value-a");
    EXPECT_EQ(keychain.readString("accountB"), "value-b");
    EXPECT_EQ(otherService.readString("accountA"), "value-c");
    keychain.deleteItem("accountA");
    EXPECT_EQ(keychain.readString("accountB"), "value-b");
    EXPECT_EQ(otherService.readString("accountA"), "value-c");
    // The keyring is shared by all tests of the run, so what is left is removed here.
    keychain.deleteItem("accountB");
    otherService.deleteItem("accountA");
}

TEST(SecretServiceKeychain, ItemsOfOtherWritersAreReadAndInvalidTextIsNothing)
{
    SecretServiceKeychain keychain;
    storeRaw("fromSecretTool", "sk-from-elsewhere");
    EXPECT_EQ(keychain.readString("fromSecretTool"), "sk-from-elsewhere");
    // The delete has to find an item whose schema name is not the one the class uses.
    keychain.deleteItem("fromSecretTool");
    EXPECT_EQ(itemCount("fromSecretTool"), 0);

    // 0xc3 opens a two-byte sequence, but 0x28 is not a continuation byte, and 0xff is never
    // valid. The item is there and still reads as nothing.
    storeRaw("binary", std::string("\xc3\x28\xff", 3));
    EXPECT_EQ(keychain.readString("binary"), std::nullopt);
    keychain.deleteItem("binary");
}

// The same service and account stored twice, in two collections: deleting the key removes both, so
// nothing is read back afterwards.
TEST(SecretServiceKeychain, DeleteRemovesEveryMatchingItem)
{
    SecretServiceKeychain keychain;
    storeRaw("twice", "sk-in-login");
    // A second collection is needed, since storing the same attributes again in the first one
    // would replace the item there.
    storeRaw("twice", "sk-in-session", SECRET_COLLECTION_SESSION);
    // Without this check the test would also pass with a single item, which proves nothing about
    // removing both.
    ASSERT_EQ(itemCount("twice"), 2);
    keychain.deleteItem("twice");
    EXPECT_EQ(itemCount("twice"), 0);
    EXPECT_EQ(keychain.readString("twice"), std::nullopt);
}

namespace {

// Locks the collection by asking the service over D-Bus. The tests that use it rely on new items
// landing in this login collection.
void lockLoginCollection()
{
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_NE(bus, nullptr);
    // The "^ao" format reads object paths up to the closing nullptr.
    const char* collections[] = {"/org/freedesktop/secrets/collection/login", nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
        g_variant_new("(^ao)", collections), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    g_object_unref(bus);
    ASSERT_NE(reply, nullptr) << (error ? error->message : "");
    g_variant_unref(reply);
}

} // namespace

// The private service's daemon, stopped below as a hung service would be.
pid_t keyringDaemon()
{
    // 0 stands for no daemon, and atoi also gives 0 for text that is not a number. Callers must
    // check for that before they send a signal.
    const char* pid = std::getenv("PARLUNE_TEST_KEYRING_PID");
    return pid ? static_cast<pid_t>(std::atoi(pid)) : 0;
}

TEST(SecretServiceKeychainHung, CallsEndWithinTheirBoundAndReportWhatTheServiceHolds)
{
    using namespace std::chrono_literals;
    const pid_t daemon = keyringDaemon();
    // Has to end the test: kill with pid 0 would stop the whole process group, this test included.
    ASSERT_GT(daemon, 0) << "runs inside with-secret-service.sh";
    // With one bound for the read and two each for the save and the delete (the attempt and the
    // read-back), the three calls take about 5 × 400 ms = 2 s, well within the 8 s of the stop.
    SecretServiceKeychain keychain(testService, 400ms);
    keychain.saveString("sk-before", "hungAccount");

    // Stopped for far longer than the bound: every call ends before the service resumes.
    std::atomic<bool> resumed = false;
    ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
    // The daemon is woken from another thread because this one is busy in the calls. The flag is
    // set before the signal, so a flag still false proves that the service was stopped all along.
    std::thread resume([&] {
        std::this_thread::sleep_for(8s);
        resumed = true;
        ::kill(daemon, SIGCONT);
    });
    try {
        keychain.readString("hungAccount");
        ADD_FAILURE() << "a read the service never answered was reported as an answer";
    } catch (const KeychainError& error) {
        EXPECT_EQ(error.kind(), KeychainErrorKind::noAnswer);
        EXPECT_STREQ(error.what(), "The keyring did not answer in time");
    }
    // Neither the change nor the read-back gets an answer, so the error has to say that the
    // outcome is not known: a request already sent may still be carried out once the daemon runs
    // again.
    for (const bool saving : {true, false}) {
        try {
            if (saving)
                keychain.saveString("sk-during", "hungAccount");
            else
                keychain.deleteItem("hungAccount");
            ADD_FAILURE() << "a change to a stopped service was reported as made";
        } catch (const KeychainError& error) {
            EXPECT_EQ(error.status(), status::notAvailable);
            EXPECT_NE(std::string(error.what()).find("not known"), std::string::npos) << error.what();
        }
    }
    EXPECT_FALSE(resumed);
    // Joined before the next stage, or the late SIGCONT would undo the next stop.
    resume.join();

    // Resumed while the save is read back: what the caller hears is what the service holds.
    SecretServiceKeychain patient(testService, 1000ms);
    // Stored anew, since the save and delete given up on above may have taken effect after the
    // daemon woke.
    patient.saveString("sk-before", "hungAccount");
    ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
    std::thread resumeSoon([&] {
        // 1100 ms lies after the save's own bound of 1000 ms and before a read-back started then
        // would run out at about 2000 ms.
        std::this_thread::sleep_for(1100ms);
        ::kill(daemon, SIGCONT);
    });
    // Timing decides whether the save succeeds, so both outcomes are accepted. Success must mean
    // that the new value is held, and a failure must carry notAvailable.
    std::optional<std::int32_t> failure;
    try {
        patient.saveString("sk-after", "hungAccount");
    } catch (const KeychainError& error) {
        failure = error.status();
    }
    resumeSoon.join();
    // Read after the join and with the default bound, so a running service answers.
    const auto held = SecretServiceKeychain().readString("hungAccount");
    if (!failure)
        EXPECT_EQ(held, "sk-after");
    else
        EXPECT_EQ(*failure, status::notAvailable);
    SecretServiceKeychain().deleteItem("hungAccount");

    // No item before, and a save given up on before it reached the service (it was still setting up
    // its session): the service answers the read-back with no item, and the save is not reported as
    // made.
    secret_service_disconnect();
    // libsecret keeps one service connection per process. With that dropped, this save has to set
    // up a session first, which the stopped daemon cannot answer.
    SecretServiceKeychain hurried(testService, 1000ms);
    ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
    std::thread resumeAfterTheBound([&] {
        // Wakes the daemon 400 ms after the save is given up on, while the read-back still waits.
        std::this_thread::sleep_for(1400ms);
        ::kill(daemon, SIGCONT);
    });
    // Clears what the stage before may have left, which would otherwise pass for this save's
    // failure.
    failure.reset();
    try {
        hurried.saveString("sk-fresh", "freshAccount");
    } catch (const KeychainError& error) {
        failure = error.status();
    }
    resumeAfterTheBound.join();
    const auto fresh = SecretServiceKeychain().readString("freshAccount");
    EXPECT_EQ(fresh, std::nullopt) << "the save was sent after all";
    // An empty failure, meaning the save returned normally, fails this comparison too.
    EXPECT_EQ(failure, std::optional(status::notAvailable)) << "a save that never arrived was reported as made";
    SecretServiceKeychain().deleteItem("freshAccount");
}

// Runs last: the keyring stays locked (no one can type the password into a prompt here).
TEST(SecretServiceKeychainLocked, ReadsAndWritesReportTheLock)
{
    // gtest runs suites in the order they are defined, so this one has to stay at the end of the
    // file.
    SecretServiceKeychain keychain;
    // Saved while the keyring is still open, so that there is an item behind the lock.
    keychain.saveString("sk-before-lock", "lockedAccount");
    lockLoginCollection();
    // From here on as in a process that met the keyring already locked.
    secret_service_disconnect();

    // The locked item is not "no item"; an account with nothing behind the lock still is.
    try {
        keychain.readString("lockedAccount");
        FAIL() << "a locked item was read as no item";
    } catch (const KeychainError& error) {
        EXPECT_EQ(error.status(), status::interactionNotAllowed);
        EXPECT_STREQ(error.what(), "The keyring is locked");
    }
    // Attributes can be searched while the collection is locked, only the secrets cannot be read.
    // That is how a missing item is told from a locked one.
    EXPECT_EQ(keychain.readString("neverStored"), std::nullopt);
    try {
        keychain.saveString("sk-after-lock", "lockedAccount");
        FAIL() << "saving into a locked keyring should fail";
    } catch (const KeychainError& error) {
        EXPECT_EQ(error.status(), status::interactionNotAllowed);
        EXPECT_EQ(std::string(error.what()).find("sk-after-lock"), std::string::npos);
    }
    try {
        keychain.deleteItem("lockedAccount");
        FAIL() << "deleting from a locked keyring should fail";
    } catch (const KeychainError& error) {
        EXPECT_EQ(error.status(), status::interactionNotAllowed);
    }
    // One item shows both that the refused save added no second one and that the refused delete
    // removed nothing.
    EXPECT_EQ(itemCount("lockedAccount"), 1) << "the locked item is still there";
    EXPECT_NO_THROW(keychain.deleteItem("neverStored")) << "nothing to delete is still success";
}
