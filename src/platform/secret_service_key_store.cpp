#include "platform/secret_service_key_store.hpp"

#include <libsecret/secret.h>

#include <string>

namespace ruded::platform {

namespace {

const SecretSchema* entry_schema() {
  static const SecretSchema schema = {
      kKeyStoreSchemaName.data(),
      // Items are matched by service and user alone: gnome-keyring cannot match the schema name
      // of an item in a locked keyring, which would make a locked entry look missing.
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  return &schema;
}

// Owns a GLib reference and drops it with the given function.
template <class T, void (*Release)(T*)>
struct GlibPtr {
  T* ptr = nullptr;
  GlibPtr() = default;
  explicit GlibPtr(T* p) : ptr(p) {}
  GlibPtr(const GlibPtr&) = delete;
  GlibPtr& operator=(const GlibPtr&) = delete;
  ~GlibPtr() {
    if (ptr != nullptr) Release(ptr);
  }
};

void release_object(void* object) { g_object_unref(object); }
void release_error(GError* error) { g_error_free(error); }
void release_table(GHashTable* table) { g_hash_table_unref(table); }
void release_value(SecretValue* value) { secret_value_unref(value); }
void release_items(GList* items) { g_list_free_full(items, release_object); }
void release_service(SecretService* service) { g_object_unref(service); }
void release_bus(GDBusConnection* bus) { g_object_unref(bus); }

using ErrorPtr = GlibPtr<GError, release_error>;
using TablePtr = GlibPtr<GHashTable, release_table>;
using ValuePtr = GlibPtr<SecretValue, release_value>;
using ItemsPtr = GlibPtr<GList, release_items>;

std::string error_text(std::string_view context, const GError* error) {
  std::string text(context);
  text += error != nullptr && error->message != nullptr ? error->message : "unknown error";
  return text;
}

app::KeyStoreError failure(std::string_view context, const GError* error) {
  return app::KeyStoreError::failure(error_text(context, error));
}

// The service's own text, then on a line of its own what the system lacks and what to install:
// a user who meets this has no key store yet, and the bare D-Bus text does not tell them how
// to get one.
app::KeyStoreError unreachable(const GError* error, std::string_view hint) {
  std::string text = error_text(kUnreachablePrefix, error);
  text += '\n';
  text += hint;
  return app::KeyStoreError::failure(std::move(text));
}

// Nothing on the bus owns the Secret Service's name, and nothing can be started for it.
bool no_secret_service(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

// The one item of a search, or among several (another client stored the same attributes
// under a schema of its own) the one item of our schema; nullptr when that is not unique.
SecretItem* pick_item(GList* items) {
  if (items->next == nullptr) return static_cast<SecretItem*>(items->data);
  SecretItem* ours = nullptr;
  for (GList* link = items; link != nullptr; link = link->next) {
    auto* item = static_cast<SecretItem*>(link->data);
    gchar* schema = secret_item_get_schema_name(item);
    const bool matches = schema != nullptr && kKeyStoreSchemaName == schema;
    g_free(schema);
    if (!matches) continue;
    if (ours != nullptr) return nullptr;
    ours = item;
  }
  return ours;
}

class SecretServiceEntry final : public app::KeyStoreEntry {
 public:
  SecretServiceEntry(SecretService* service, std::string service_name, std::string user)
      : service_(service), service_name_(std::move(service_name)), user_(std::move(user)) {}
  ~SecretServiceEntry() override { release_service(service_); }
  SecretServiceEntry(const SecretServiceEntry&) = delete;
  SecretServiceEntry& operator=(const SecretServiceEntry&) = delete;

  app::KeyStoreResult<crypto::SecureString> read() override {
    ErrorPtr error;
    // SEARCH_UNLOCK lets the service prompt for a locked keyring; SEARCH_ALL keeps items that
    // stay locked in the answer, so a locked keyring is never mistaken for a missing entry.
    const auto flags =
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
    ItemsPtr items(secret_service_search_sync(service_, entry_schema(), attributes().ptr, flags, nullptr, &error.ptr));
    if (error.ptr != nullptr) return std::unexpected(failure("", error.ptr));
    if (items.ptr == nullptr) return std::unexpected(app::KeyStoreError::no_entry());
    SecretItem* item = pick_item(items.ptr);
    if (item == nullptr) {
      // Several secrets for one entry and none clearly ours: guessing could lock the user out.
      return std::unexpected(app::KeyStoreError::failure("Secure storage holds " +
                                                         std::to_string(g_list_length(items.ptr)) + " entries for " +
                                                         user_));
    }
    if (secret_item_get_locked(item)) {
      return std::unexpected(app::KeyStoreError::failure("The keyring holding the entry is locked"));
    }
    ValuePtr value(secret_item_get_secret(item));
    if (value.ptr == nullptr) {
      // Not loaded with the search (an item unlocked by it, say): ask for it on its own.
      if (!secret_item_load_secret_sync(item, nullptr, &error.ptr)) return std::unexpected(failure("", error.ptr));
      value.ptr = secret_item_get_secret(item);
    }
    if (value.ptr == nullptr) {
      return std::unexpected(app::KeyStoreError::failure("The entry's secret could not be loaded"));
    }
    gsize length = 0;
    const gchar* data = secret_value_get(value.ptr, &length);
    if (!g_utf8_validate(data, static_cast<gssize>(length), nullptr)) {
      return std::unexpected(app::KeyStoreError::failure("The stored secret is not UTF-8 text"));
    }
    return crypto::SecureString(std::string_view(data, length));  // the value wipes its own copy
  }

  app::KeyStoreResult<void> write(std::string_view secret) override {
    ErrorPtr error;
    ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    const std::string label = service_name_ + ": " + user_;
    if (!secret_service_store_sync(service_, entry_schema(), attributes().ptr, SECRET_COLLECTION_DEFAULT,
                                   label.c_str(), value.ptr, nullptr, &error.ptr)) {
      // libsecret has already asked the service to unlock the collection; still locked means
      // the prompt ended without an unlock.
      if (g_error_matches(error.ptr, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
        return std::unexpected(app::KeyStoreError::failure(std::string(kPromptCancelledText)));
      }
      return std::unexpected(failure("", error.ptr));
    }
    return {};
  }

 private:
  [[nodiscard]] TablePtr attributes() const {
    return TablePtr(secret_attributes_build(entry_schema(), "service", service_name_.c_str(), "user", user_.c_str(),
                                            nullptr));
  }

  SecretService* service_;
  std::string service_name_;
  std::string user_;
};

}  // namespace

app::KeyStoreResult<std::unique_ptr<app::KeyStoreEntry>> SecretServiceKeyStore::open(std::string_view user) {
  ErrorPtr error;
  // The bus first, so that a system without one is told apart from one without a provider.
  // GIO keeps this connection as the process's session bus, which libsecret then uses.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error.ptr);
  if (bus == nullptr) return std::unexpected(unreachable(error.ptr, kNoSessionBusHint));
  GlibPtr<GDBusConnection, release_bus> held_bus(bus);
  // A proxy of its own rather than libsecret's process-wide one, whose session would go stale
  // if the keyring daemon restarted.
  SecretService* service =
      secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &error.ptr);
  if (service == nullptr) {
    if (no_secret_service(error.ptr)) return std::unexpected(unreachable(error.ptr, kNoSecretServiceHint));
    return std::unexpected(failure(kUnreachablePrefix, error.ptr));
  }
  return std::make_unique<SecretServiceEntry>(service, service_, std::string(user));
}

}  // namespace ruded::platform
