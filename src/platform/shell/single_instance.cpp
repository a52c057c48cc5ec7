#include "platform/shell/single_instance.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/context/app_identity.hpp"
#include "app/shell/start_up.hpp"
#include "native/crypto/sha256.hpp"
#include "native/encoding/hex.hpp"

namespace ruded::platform {

namespace {

using Clock = std::chrono::steady_clock;

// A first copy of this session that is starting (before its window exists) or ending (its
// window gone, its files being saved) is waited for this long; one that cannot be reached,
// about a second, in case it is only writing its record.
constexpr auto kWaitForThisSession = std::chrono::seconds(30);
constexpr auto kWaitForElsewhere = std::chrono::milliseconds(1000);
constexpr auto kRetryEvery = std::chrono::milliseconds(100);
constexpr int kActivateTimeoutMs = 10'000;

// The object path a GApplication exports for its id: "/" + the id, each "." a "/" and each
// "-" a "_" (an element starting with a digit gets a "_" in front).
std::string object_path_of(std::string_view id) {
  std::string path = "/";
  bool element_start = true;
  for (const char c : id) {
    if (c == '.') {
      path += '/';
      element_start = true;
      continue;
    }
    if (element_start && c >= '0' && c <= '9') path += '_';
    path += c == '-' ? '_' : c;
    element_start = false;
  }
  return path;
}

GDBusConnection* session_bus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  g_clear_error(&error);
  return bus;
}

// Asks the registered first copy to present its window; true once it answered.
bool present_first_copy(GDBusConnection* bus, const std::string& id) {
  GVariantBuilder platform_data;
  g_variant_builder_init(&platform_data, G_VARIANT_TYPE("a{sv}"));
  // What lets the window manager raise the first window for this launch.
  if (const char* startup = std::getenv("DESKTOP_STARTUP_ID"); startup != nullptr && startup[0] != '\0') {
    g_variant_builder_add(&platform_data, "{sv}", "desktop-startup-id", g_variant_new_string(startup));
  }
  if (const char* token = std::getenv("XDG_ACTIVATION_TOKEN"); token != nullptr && token[0] != '\0') {
    g_variant_builder_add(&platform_data, "{sv}", "activation-token", g_variant_new_string(token));
  }
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, id.c_str(), object_path_of(id).c_str(), "org.gtk.Application",
                                                "Activate", g_variant_new("(a{sv})", &platform_data), nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, kActivateTimeoutMs, nullptr, &error);
  g_clear_error(&error);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

// The folder as the file system names it: a symlink or a "//" on the way is one folder, so
// one id, whichever spelling a start was given. A canonical spelling comes back unchanged,
// which keeps the key (and so the cache) of folders made before. The part of the path that
// does not exist yet is only tidied.
std::filesystem::path resolved(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(path, error);
  if (error) return path.lexically_normal();
  return canonical;
}

}  // namespace

std::string application_id_for(const std::filesystem::path& data_dir) {
  const std::string base(app::kAppIdentifier);
  const std::filesystem::path folder = resolved(data_dir);
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    const std::filesystem::path standard = std::filesystem::path(home) / ".local" / "share" / base;
    if (data_dir == standard || folder == resolved(standard)) return base;
  }
  const Bytes32 digest = crypto::sha256(as_bytes(folder.string()));
  return base + ".f" + encoding::hex_encode(digest).substr(0, 16);
}

std::filesystem::path web_cache_directory(const std::filesystem::path& cache_root,
                                          const std::filesystem::path& data_dir) {
  const std::string id = application_id_for(data_dir);
  return cache_root / ("webview" + id.substr(app::kAppIdentifier.size()));
}

std::string session_bus_id() {
  GDBusConnection* bus = session_bus();
  if (bus == nullptr) return {};
  const gchar* guid = g_dbus_connection_get_guid(bus);
  std::string id = guid != nullptr ? guid : "";
  g_object_unref(bus);
  return id;
}

Result<FolderClaim> claim_data_folder(const std::filesystem::path& data_dir) {
  GDBusConnection* bus = session_bus();
  const gchar* guid = bus != nullptr ? g_dbus_connection_get_guid(bus) : nullptr;
  const std::string bus_id = guid != nullptr ? guid : "";
  const LockHolder me = this_process(bus_id);
  const std::string id = application_id_for(data_dir);
  const auto started = Clock::now();
  auto finish = [bus](Result<FolderClaim> claim) {
    if (bus != nullptr) g_object_unref(bus);
    return claim;
  };
  for (;;) {
    auto lock = try_lock_data_folder(data_dir, me);
    if (!lock) return finish(fail(lock.error()));
    if (std::optional<DataFolderLock>& held = *lock; held) return finish(FolderClaim(FolderClaimed{std::move(*held)}));
    if (bus != nullptr && present_first_copy(bus, id)) return finish(FolderClaim(FolderHandedOver{}));
    const auto holder = read_lock_holder(data_dir);
    const bool here = holder && holder_in_this_session(*holder, bus_id);
    // Without a session bus nothing can be handed over: only a moment's grace then, and the
    // holder, when it runs here, is one that cannot be asked.
    if (Clock::now() - started > (here && bus != nullptr ? kWaitForThisSession : kWaitForElsewhere)) {
      return finish(
          FolderClaim(FolderInUse{here ? app::folder_in_use_here(data_dir) : app::folder_in_use_elsewhere(data_dir)}));
    }
    std::this_thread::sleep_for(kRetryEvery);
  }
}

void show_folder_in_use(const std::string& sentence) {
  (void)std::fprintf(stderr, "%s\n", sentence.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_CLOSE, "%s", sentence.c_str());
  const std::string title(app::kProductName);
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  (void)gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace ruded::platform
