/*
 * Protects data with a random wrapping key kept in the desktop's Secret Service, reached through
 * libsecret. Both directions connect, look the key up by application name and hand it to the blob
 * functions; only protecting may create a key, and only when the search finds none. The key lives
 * in a local object that wipes itself on return. Service and keyring trouble is reported as busy,
 * whereas a missing or damaged key has a fixed message that is later matched to choose the text
 * shown to the user. The libsecret calls are synchronous and block the calling thread.
 */
#include "platform/linux/secret_protection.hpp"

#include <libsecret/secret.h>

#include <array>
#include <cstring>
#include <memory>

#include "platform/linux/sealed_blob.hpp"
#include "quorvel/support/crypto.hpp"

namespace quorvel::linux_desktop {

namespace {

const SecretSchema* key_schema() {
    // Static because libsecret receives a pointer to it. With no flags set, the schema name takes
    // part in matching, so renaming it would hide keys already stored. The null entry ends the
    // attribute list.
    static const SecretSchema schema = {
        "com.quorvel.desktop.WrappingKey",
        SECRET_SCHEMA_NONE,
        {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr};
    return &schema;
}

// Starts with a semicolon because it is appended to another message.
constexpr std::string_view no_service_hint =
    "; Quorvel keeps its key in the Secret Service: start a keyring such as GNOME Keyring or KWallet's "
    "Secret Service in this session";
// What unprotect() says when the keyring has no usable key; unlock_failure_text() tells these apart.
constexpr std::string_view missing_key_text = "The Secret Service holds no key of Quorvel for this user";
// Must reach unlock_failure_text() unaltered: the whole message is compared, so adding a prefix or
// detail would break the match.
constexpr std::string_view damaged_key_text = "The key of Quorvel in the Secret Service is damaged";
constexpr std::string_view locked_text =
    "The keyring that holds Quorvel's key is locked; unlock it (for example by logging in to the desktop "
    "again) and start Quorvel again";

// Wiped when it goes, on every path.
class WrappingKey {
  public:
    WrappingKey() = default;
    ~WrappingKey() { secure_wipe(bytes_.data(), bytes_.size()); }
    // A copy would be a second place holding the key, so copying is ruled out.
    WrappingKey(const WrappingKey&) = delete;
    WrappingKey& operator=(const WrappingKey&) = delete;
    std::array<std::uint8_t, wrapping_key_size>& bytes() { return bytes_; }
    WrappingKeyView view() const { return WrappingKeyView(bytes_); }

  private:
    std::array<std::uint8_t, wrapping_key_size> bytes_{};
};

template <class T>
struct GObjectFree {
    void operator()(T* object) const {
        if (object) g_object_unref(object);
    }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectFree<T>>;

// Takes ownership of the error and frees it; the caller's pointer must not be used afterwards.
// Null gives a generic text.
std::string message_of(GError* error) {
    std::string text = error ? error->message : "unknown failure";
    g_clear_error(&error);
    return text;
}

Result<GObjectPtr<SecretService>> connect_service() {
    GError* error = nullptr;
    // Asks for the session, over which secrets are transferred, and the collections to be ready
    // before the service is returned.
    auto flags =
        static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION | SECRET_SERVICE_LOAD_COLLECTIONS);
    SecretService* service = secret_service_get_sync(flags, nullptr, &error);
    if (!service)
        return fail(
            "The Secret Service is not available (" + message_of(error) + ")" + std::string(no_service_hint),
            ErrorKind::busy);
    return GObjectPtr<SecretService>(service);
}

// The table owns its duplicated strings; the caller releases everything with one unref.
GHashTable* key_attributes(const std::string& application) {
    GHashTable* attributes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(attributes, g_strdup("application"), g_strdup(application.c_str()));
    return attributes;
}

enum class Lookup { found, absent };

// Finds the wrapping key without unlocking anything (unlocking would show a prompt).
Result<Lookup> find_key(SecretService* service, const std::string& application, WrappingKey& key) {
    GError* error = nullptr;
    GHashTable* attributes = key_attributes(application);
    // ALL returns every match instead of the first, so a locked item cannot hide a readable one.
    // The unlock flag is deliberately left out.
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS);
    GList* items = secret_service_search_sync(service, key_schema(), attributes, flags, nullptr, &error);
    g_hash_table_unref(attributes);
    if (error)
        return fail("The Secret Service could not be searched (" + message_of(error) + ")", ErrorKind::busy);
    // Absent means no matching item at all. A locked match must not count as absent, or protect()
    // would create a second key beside the one that earlier blobs need.
    if (!items) return Lookup::absent;
    // Stands unless the loop meets a readable item. One locked item gives this failure; a locked
    // item followed by an unlocked 32-byte one gives found.
    Result<Lookup> result = fail(std::string(locked_text), ErrorKind::busy);
    for (GList* at = items; at; at = at->next) {
        auto* item = SECRET_ITEM(at->data);
        if (secret_item_get_locked(item)) continue;
        SecretValue* value = secret_item_get_secret(item);
        if (!value) continue;
        gsize size = 0;
        const gchar* bytes = secret_value_get(value, &size);
        // The first readable item decides. A secret of any other length, say 16 bytes, is reported
        // as damaged, and later items are not tried.
        if (size == wrapping_key_size) {
            std::memcpy(key.bytes().data(), bytes, size);
            result = Lookup::found;
        } else {
            result = fail(std::string(damaged_key_text));
        }
        secret_value_unref(value);
        break;
    }
    g_list_free_full(items, g_object_unref);
    return result;
}

// Draws a new key and stores it in the default keyring, which must exist and be unlocked.
Status create_key(SecretService* service, const std::string& application, WrappingKey& key) {
    GError* error = nullptr;
    SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, nullptr, &error);
    if (!collection) {
        // The lookup can return null without an error when the alias points to no keyring, so both
        // cases need a text.
        std::string why = error ? message_of(error) : "it has no default keyring";
        return fail("The Secret Service has no keyring for Quorvel's key (" + why + ")" +
                        std::string(no_service_hint),
                    ErrorKind::busy);
    }
    GObjectPtr<SecretCollection> owned(collection);
    // Checked before the key is drawn, so that storing it does not have to unlock the keyring.
    if (secret_collection_get_locked(collection)) return fail(std::string(locked_text), ErrorKind::busy);
    // The key is filled in before it is stored; on a later failure protect() returns without using
    // it.
    random_bytes(key.bytes());
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(key.bytes().data()),
                                          wrapping_key_size, "application/octet-stream");
    GHashTable* attributes = key_attributes(application);
    // CREATE_NONE does not ask for an existing item to be replaced; callers must have searched
    // first.
    SecretItem* item =
        secret_item_create_sync(collection, key_schema(), attributes, "Quorvel data protection key", value,
                                SECRET_ITEM_CREATE_NONE, nullptr, &error);
    g_hash_table_unref(attributes);
    secret_value_unref(value);
    if (!item)
        return fail("Quorvel's key could not be stored in the Secret Service (" + message_of(error) + ")",
                    ErrorKind::busy);
    g_object_unref(item);
    return {};
}

}  // namespace

Result<Bytes> SecretServiceProtection::protect(ByteView data, std::string_view description) {
    auto service = connect_service();
    if (!service) return std::unexpected(service.error());
    WrappingKey key;
    auto found = find_key(service->get(), application_, key);
    if (!found) return std::unexpected(found.error());
    // A new key is stored before anything is sealed under it, so no blob is returned whose key was
    // never saved.
    if (*found == Lookup::absent) {
        if (auto created = create_key(service->get(), application_, key); !created)
            return std::unexpected(created.error());
    }
    return seal_blob(key.view(), data, description);
}

Result<Bytes> SecretServiceProtection::unprotect(ByteView blob) {
    auto service = connect_service();
    if (!service) return std::unexpected(service.error());
    WrappingKey key;
    auto found = find_key(service->get(), application_, key);
    if (!found) return std::unexpected(found.error());
    // No key is created here: a fresh one could not open an existing blob.
    if (*found == Lookup::absent) return fail(std::string(missing_key_text));
    return open_sealed_blob(key.view(), blob);
}

std::string SecretServiceProtection::unlock_failure_text(const Error& cause) const {
    // Tells the causes apart by message text, so these comparisons depend on the constants that
    // find_key() and unprotect() put into their errors.
    if (cause.message == missing_key_text)
        return "Unable to unlock the database: the Secret Service holds no key of Quorvel for this user "
               "(the key was removed from the keyring, or the data folder comes from another account)";
    if (cause.message == damaged_key_text)
        return "Unable to unlock the database: the key of Quorvel in the Secret Service is damaged";
    // A refusal from open_sealed_blob() ends up here, since neither text matches it.
    return "Unable to unlock the database with this user's key in the Secret Service: the key file is "
           "damaged or was sealed under another key";
}

}  // namespace quorvel::linux_desktop
