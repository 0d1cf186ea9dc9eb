// The Secret Service side of the secret store, built as a module of its own so that
// GLib and libsecret are loaded only when the session has a bus.
#include <libsecret/secret.h>

#include <memory>

#include "common/text.hpp"
#include "keychain.hpp"

namespace keychain {
namespace {

template <class T>
struct Unref {
    void operator()(T* p) const { g_object_unref(p); }
};
template <class T>
using Ref = std::unique_ptr<T, Unref<T>>;

struct UnrefTable {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct UnrefValue {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct FreeItems {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};

// Takes ownership of a GError a call may have set; the text is not shown anywhere,
// since every keychain failure falls back to the file.
class ErrorSlot {
public:
    GError** out() { return &raw_; }
    ~ErrorSlot() {
        if (raw_ != nullptr) g_error_free(raw_);
    }

private:
    GError* raw_ = nullptr;
};

const SecretSchema& schema() {
    static const SecretSchema s = [] {
        SecretSchema v{};
        v.name = "org.brackenfold.Tidewell.Secret";
        v.flags = SECRET_SCHEMA_NONE;
        v.attributes[0] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return v;
    }();
    return s;
}

// The helper runs without a user in front of it: any call that would need the user to
// unlock or confirm something fails at once instead of waiting for a prompt.
char prompt_tag;

GVariant* refuse_prompt_sync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*, GError** error) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "prompt refused");
    return nullptr;
}

void refuse_prompt_async(SecretService* self, SecretPrompt*, const GVariantType*, GCancellable*,
                         GAsyncReadyCallback callback, gpointer user_data) {
    g_task_report_new_error(self, callback, user_data, &prompt_tag, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                            "prompt refused");
}

GVariant* refuse_prompt_finish(SecretService*, GAsyncResult* result, GError** error) {
    return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

void no_prompt_class_init(gpointer klass, gpointer) {
    auto* c = static_cast<SecretServiceClass*>(klass);
    c->prompt_sync = refuse_prompt_sync;
    c->prompt_async = refuse_prompt_async;
    c->prompt_finish = refuse_prompt_finish;
}

GType no_prompt_service_type() {
    static const GType type =
        g_type_register_static_simple(SECRET_TYPE_SERVICE, "BkfNoPromptSecretService", sizeof(SecretServiceClass),
                                      no_prompt_class_init, sizeof(SecretService), nullptr, GTypeFlags{});
    return type;
}

// D-Bus strings must be valid UTF-8 without NUL; other keys live in the file only.
bool usable_key(std::string_view key) {
    return text::is_valid_utf8(key) && key.find('\0') == std::string_view::npos;
}

// A Secret Service proxy of our own, which refuses prompts; nothing when the session
// has no bus or the bus no Secret Service.
Ref<SecretService> open() {
    ErrorSlot error;
    Ref<SecretService> service(
        secret_service_open_sync(no_prompt_service_type(), nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, error.out()));
    if (!service) return nullptr;
    // GLib's shared session connection ends the process when the bus goes away.
    g_dbus_connection_set_exit_on_close(g_dbus_proxy_get_connection(G_DBUS_PROXY(service.get())), FALSE);
    return service;
}

std::unique_ptr<GHashTable, UnrefTable> attributes(const std::string& key) {
    return std::unique_ptr<GHashTable, UnrefTable>(secret_attributes_build(&schema(), "key", key.c_str(), nullptr));
}

std::unique_ptr<GList, FreeItems> search(SecretService* service, const std::string& key, int flags) {
    ErrorSlot error;
    auto attrs = attributes(key);
    return std::unique_ptr<GList, FreeItems>(secret_service_search_sync(
        service, &schema(), attrs.get(), static_cast<SecretSearchFlags>(flags), nullptr, error.out()));
}

// Deletes the key's items that can be deleted without unlocking anything, except the
// one at `keep`, so that no older item shadows the secret just stored.
void remove_unlocked(SecretService* service, const std::string& key, std::string_view keep = {}) {
    auto items = search(service, key, SECRET_SEARCH_ALL);
    for (GList* l = items.get(); l != nullptr; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        if (secret_item_get_locked(item) || g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)) == keep) continue;
        ErrorSlot error;
        secret_item_delete_sync(item, nullptr, error.out());
    }
}

// Stores into the default collection; false when it is missing or locked or the call fails.
bool store(SecretService* service, const std::string& key, std::string_view secret) {
    ErrorSlot collection_error;
    Ref<SecretCollection> collection(secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, collection_error.out()));
    if (!collection || secret_collection_get_locked(collection.get())) return false;

    auto attrs = attributes(key);
    std::unique_ptr<SecretValue, UnrefValue> value(
        secret_value_new(secret.empty() ? "" : secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    std::string label = "Brackenfold Tidewell (" + key + ")";
    ErrorSlot error;
    Ref<SecretItem> item(secret_item_create_sync(collection.get(), &schema(), attrs.get(), label.c_str(), value.get(),
                                                 SECRET_ITEM_CREATE_REPLACE, nullptr, error.out()));
    if (!item) return false;
    // Replacing works within one collection; copies in others (an earlier default) go.
    remove_unlocked(service, key, g_dbus_proxy_get_object_path(G_DBUS_PROXY(item.get())));
    return true;
}

Lookup lookup(SecretService* service, const std::string& key) {
    Lookup found;
    guint64 newest = 0;
    auto items = search(service, key, SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS);
    for (GList* l = items.get(); l != nullptr; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        if (secret_item_get_locked(item)) {
            found.locked = true;
            continue;
        }
        std::unique_ptr<SecretValue, UnrefValue> value(secret_item_get_secret(item));
        if (!value) continue;
        guint64 modified = secret_item_get_modified(item);
        if (found.secret && modified < newest) continue;
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        found.secret = std::string(bytes, length);
        found.modified = modified;
        newest = modified;
    }
    return found;
}

}  // namespace

}  // namespace keychain

extern "C" __attribute__((visibility("default"))) const keychain::Api* bkf_helper_keychain() {
    static const keychain::Api api{
        [](const std::string& key, std::string_view secret) {
            if (!keychain::usable_key(key)) return false;
            auto service = keychain::open();
            if (!service) return false;
            if (keychain::store(service.get(), key, secret)) return true;
            keychain::remove_unlocked(service.get(), key);
            return false;
        },
        [](const std::string& key) {
            if (!keychain::usable_key(key)) return keychain::Lookup{};
            auto service = keychain::open();
            if (!service) return keychain::Lookup{};
            return keychain::lookup(service.get(), key);
        },
        [](const std::string& key) {
            if (!keychain::usable_key(key)) return;
            if (auto service = keychain::open()) keychain::remove_unlocked(service.get(), key);
        },
    };
    return &api;
}
