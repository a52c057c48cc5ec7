/*
 * Asks NetworkManager for two properties over the system bus and combines them into one yes-or-no
 * answer. property() makes one blocking Get call per value, and the caller checks both variant
 * types before it reads them. A failure on the way, from finding the bus address to an unexpected
 * type, comes back as error text, so false is left to mean a real answer.
 */
#include "platform/network_manager_wifi.hpp"

#include <gio/gio.h>

#include <memory>
#include <string_view>

namespace ruded::platform {
namespace {

constexpr const char* kBusName = "org.freedesktop.NetworkManager";
constexpr const char* kObjectPath = "/org/freedesktop/NetworkManager";
// Limits each Get call on its own, so the two reads together can block for about ten seconds.
// Connecting to the bus is not covered.
constexpr int kCallTimeoutMs = 5'000;

struct ObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};
struct VariantUnref {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using Connection = std::unique_ptr<GDBusConnection, ObjectUnref>;
using Variant = std::unique_ptr<GVariant, VariantUnref>;
using Error = std::unique_ptr<GError, ErrorFree>;

// Takes ownership of raw and frees it once its message is copied; a null error gives "unknown
// error".
std::string failure(std::string_view what, GError* raw) {
  const Error error(raw);
  return std::string(what) + (error ? error->message : "unknown error");
}

std::expected<Variant, std::string> property(GDBusConnection* bus, const char* name) {
  GError* error = nullptr;
  // The expected reply type "(v)" makes GIO report any other shape as an error, so the unpacking
  // below can rely on it.
  Variant reply(g_dbus_connection_call_sync(bus, kBusName, kObjectPath, "org.freedesktop.DBus.Properties", "Get",
                                            g_variant_new("(ss)", kBusName, name), G_VARIANT_TYPE("(v)"),
                                            G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error));
  if (!reply) return std::unexpected(failure("NetworkManager did not answer: ", error));
  GVariant* boxed = nullptr;
  // "v" hands out a new reference to the inner value, so it outlives reply and must be released by
  // the returned Variant.
  g_variant_get(reply.get(), "(v)", &boxed);
  return Variant(boxed);
}

}  // namespace

std::expected<bool, std::string> NetworkManagerWifiCheck::is_unmetered_wifi() {
  GError* error = nullptr;
  char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (address == nullptr) return std::unexpected(failure("Couldn't reach the system bus: ", error));
  const Connection bus(g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  g_free(address);
  if (!bus) return std::unexpected(failure("Couldn't reach the system bus: ", error));

  auto type = property(bus.get(), "PrimaryConnectionType");
  if (!type) return std::unexpected(std::move(type.error()));
  auto metered = property(bus.get(), "Metered");
  if (!metered) return std::unexpected(std::move(metered.error()));
  // The typed getters below require a matching type, so this check has to come first.
  if (!g_variant_is_of_type(type->get(), G_VARIANT_TYPE_STRING) ||
      !g_variant_is_of_type(metered->get(), G_VARIANT_TYPE_UINT32)) {
    return std::unexpected(std::string("NetworkManager answered with unexpected types"));
  }
  const std::string_view connection_type = g_variant_get_string(type->get(), nullptr);
  const std::uint32_t rating = g_variant_get_uint32(metered->get());
  // Wi-Fi with rating 4 gives true; Wi-Fi with rating 1, or another connection type with rating 2,
  // gives false.
  return connection_type == "802-11-wireless" &&
         (rating == kNetworkManagerMeteredNo || rating == kNetworkManagerMeteredGuessNo);
}

}  // namespace ruded::platform
