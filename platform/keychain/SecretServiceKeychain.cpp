#include "platform/keychain/SecretServiceKeychain.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "core/Text.h"

namespace parlune::keychain {
namespace {

// The schema secret-tool writes; matching by attributes alone keeps items from other writers usable.
const SecretSchema* genericSchema()
{
    static const SecretSchema schema = [] {
        SecretSchema s;
        std::memset(&s, 0, sizeof s);
        s.name = "org.freedesktop.Secret.Generic";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

struct ErrorGuard {
    GError* error = nullptr;
    ~ErrorGuard()
    {
        if (error)
            g_error_free(error);
    }
};

// GLib reports failures by domain and code; callers see one status number per kind of failure.
// The GError's message is never passed on: it is free text from the service.
std::int32_t statusOf(const GError* error)
{
    if (error->domain == SECRET_ERROR) {
        switch (error->code) {
        case SECRET_ERROR_IS_LOCKED: return status::interactionNotAllowed;
        case SECRET_ERROR_NO_SUCH_OBJECT: return status::itemNotFound;
        case SECRET_ERROR_PROTOCOL: return status::decode;
        default: return status::ioError;
        }
    }
    if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED)
        return status::authFailed;
    if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR || error->domain == G_SPAWN_ERROR)
        return status::notAvailable;
    return status::ioError;
}

// The items a search found, released with the list.
struct ItemList {
    GList* items = nullptr;
    ItemList() = default;
    ItemList(ItemList&& other) noexcept : items(std::exchange(other.items, nullptr)) {}
    ItemList& operator=(ItemList&&) = delete;
    ~ItemList() { g_list_free_full(items, g_object_unref); }
};

// Every item of the service and account, locked ones included, without asking for an unlock.
// Throws KeychainError.
ItemList matchingItems(const std::string& serviceName, const std::string& account, GCancellable* cancellable)
{
    ErrorGuard guard;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, cancellable, &guard.error);
    if (!service)
        throw KeychainError::unhandledStatus(guard.error ? statusOf(guard.error) : status::notAvailable);
    GHashTable* attributes =
        secret_attributes_build(genericSchema(), "service", serviceName.c_str(), "account", account.c_str(), nullptr);
    ItemList list;
    list.items =
        secret_service_search_sync(service, genericSchema(), attributes, SECRET_SEARCH_ALL, cancellable, &guard.error);
    g_hash_table_unref(attributes);
    g_object_unref(service);
    if (guard.error)
        throw KeychainError::unhandledStatus(statusOf(guard.error));
    return list;
}

// Cancels the calls given its cancellable once the bound passed, from a thread of its own: libsecret's
// synchronous calls run a main loop of their own that no timer of ours reaches, and a service that
// hangs would otherwise hold them for D-Bus's 25 s.
class CallDeadline {
public:
    explicit CallDeadline(std::chrono::milliseconds bound) : m_cancellable(g_cancellable_new())
    {
        m_watch = std::thread([this, bound] {
            std::unique_lock lock(m_mutex);
            if (!m_ended.wait_for(lock, bound, [this] { return m_finished; })) {
                m_passed = true;
                g_cancellable_cancel(m_cancellable);
            }
        });
    }
    ~CallDeadline()
    {
        {
            std::lock_guard lock(m_mutex);
            m_finished = true;
        }
        m_ended.notify_one();
        m_watch.join();
        g_object_unref(m_cancellable);
    }
    CallDeadline(const CallDeadline&) = delete;
    CallDeadline& operator=(const CallDeadline&) = delete;

    GCancellable* cancellable() const { return m_cancellable; }
    bool passed()
    {
        std::lock_guard lock(m_mutex);
        return m_passed;
    }

private:
    GCancellable* m_cancellable;
    std::mutex m_mutex;
    std::condition_variable m_ended;
    bool m_finished = false;
    bool m_passed = false;
    std::thread m_watch; // last: it uses the fields above
};

} // namespace

SecretServiceKeychain::SecretServiceKeychain(std::string service, std::chrono::milliseconds callBound)
    : m_service(std::move(service)), m_callBound(callBound)
{
}

SecretServiceKeychain::Lookup SecretServiceKeychain::lookup(const std::string& account) const
{
    CallDeadline deadline(m_callBound);
    ErrorGuard guard;
    SecretValue* value =
        secret_password_lookup_binary_sync(genericSchema(), deadline.cancellable(), &guard.error, "service",
                                           m_service.c_str(), "account", account.c_str(), nullptr);
    if (guard.error) {
        if (deadline.passed())
            return {};
        const std::int32_t failure = statusOf(guard.error);
        if (failure == status::itemNotFound)
            return {true, status::success, std::nullopt};
        return {true, failure, std::nullopt};
    }
    if (!value) {
        // An item in a locked collection reads as no item at all (the unlock prompt was refused or
        // could not be shown): it is only "no key" when nothing is there behind the lock either.
        try {
            if (hasLockedItem(account, deadline.cancellable()))
                return {true, status::interactionNotAllowed, std::nullopt};
        } catch (const KeychainError& error) {
            if (deadline.passed())
                return {};
            return {true, error.status(), std::nullopt};
        }
        return {true, status::success, std::nullopt};
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string text(bytes ? bytes : "", bytes ? length : 0);
    secret_value_unref(value);
    return {true, status::success, std::move(text)};
}

void SecretServiceKeychain::reportAfterTimeOut(const std::string& account,
                                               const std::optional<std::string>& intended) const
{
    // The service answers in order: once it answers this read, the change sent before it was either
    // made or never arrived, and the caller hears which.
    const Lookup now = lookup(account);
    if (!now.answered)
        throw KeychainError::noAnswer();
    if (now.failure != status::success)
        throw KeychainError::unhandledStatus(now.failure);
    if (now.bytes != intended)
        throw KeychainError::unhandledStatus(status::notAvailable);
}

std::optional<std::string> SecretServiceKeychain::readString(std::string_view account)
{
    const Lookup found = lookup(std::string(account));
    if (!found.answered)
        throw KeychainError::readNoAnswer();
    if (found.failure != status::success)
        throw KeychainError::unreadable(found.failure);
    if (!found.bytes || !text::isValidUtf8(*found.bytes))
        return std::nullopt;
    return found.bytes;
}

void SecretServiceKeychain::saveString(std::string_view value, std::string_view account)
{
    const std::string accountName(account);
    const std::string label = "Parlune: " + accountName;
    SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    ErrorGuard guard;
    bool timedOut = false;
    gboolean stored = false;
    {
        CallDeadline deadline(m_callBound);
        // Storing with the same attributes replaces the value of the existing item.
        stored = secret_password_store_binary_sync(genericSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret,
                                                   deadline.cancellable(), &guard.error, "service", m_service.c_str(),
                                                   "account", accountName.c_str(), nullptr);
        timedOut = guard.error && deadline.passed();
    }
    secret_value_unref(secret);
    if (timedOut)
        return reportAfterTimeOut(accountName, std::string(value));
    if (guard.error)
        throw KeychainError::unhandledStatus(statusOf(guard.error));
    if (!stored)
        throw KeychainError::unhandledStatus(status::ioError);
}

void SecretServiceKeychain::deleteItem(std::string_view account)
{
    const std::string accountName(account);
    bool timedOut = false;
    {
        CallDeadline deadline(m_callBound);
        try {
            deleteItemNow(accountName, deadline.cancellable());
        } catch (const KeychainError&) {
            if (!deadline.passed())
                throw;
            timedOut = true;
        }
    }
    if (timedOut)
        reportAfterTimeOut(accountName, std::nullopt);
}

bool SecretServiceKeychain::hasLockedItem(const std::string& account, GCancellable* cancellable) const
{
    const ItemList list = matchingItems(m_service, account, cancellable);
    for (GList* at = list.items; at; at = at->next)
        if (secret_item_get_locked(SECRET_ITEM(at->data)))
            return true;
    return false;
}

void SecretServiceKeychain::deleteItemNow(const std::string& accountName, GCancellable* cancellable) const
{
    // Locked items too: clearing by attributes alone skips them silently, and the key would come
    // back at the next unlock.
    const ItemList list = matchingItems(m_service, accountName, cancellable);
    for (GList* at = list.items; at; at = at->next)
        if (secret_item_get_locked(SECRET_ITEM(at->data)))
            throw KeychainError::unhandledStatus(status::interactionNotAllowed);
    // No items means nothing matched, which counts as deleted.
    ErrorGuard guard;
    for (GList* at = list.items; at; at = at->next) {
        if (!secret_item_delete_sync(SECRET_ITEM(at->data), cancellable, &guard.error) && guard.error &&
            !(guard.error->domain == SECRET_ERROR && guard.error->code == SECRET_ERROR_NO_SUCH_OBJECT))
            throw KeychainError::unhandledStatus(statusOf(guard.error));
        if (guard.error) {
            g_error_free(guard.error);
            guard.error = nullptr;
        }
    }
}

} // namespace parlune::keychain
