// The application handle that every command body receives: the data directory, the
// managed state objects, the runtime's executor, the event broadcast and the save dialog
// of the desktop shell, and the device-secret copy of the device vault session.
//
// Built once at start-up (build_app) and alive until the process ends; every accessor may
// be called from any thread. The handle owns the states; the shell services and the
// runtime are owned by the caller of build_app and outlive it.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "app/shell/state_registry.hpp"
#include "app/shell/shell_services.hpp"
#include "native/crypto/secure_buffer.hpp"

namespace ruded::app {

// The device secret of the unlocked device vault session, copied out (the session lock is
// held only for the copy), or "Unlock your device vault first." / "Vault session unavailable.".
using DeviceSecretSource = std::function<std::expected<crypto::SecureString, std::string>()>;

inline constexpr std::string_view kDeviceVaultLocked = "Unlock your device vault first.";
inline constexpr std::string_view kVaultSessionUnavailable = "Vault session unavailable.";

struct AppServices {
  std::filesystem::path data_directory;
  EventSink* events = nullptr;
  SaveDialog* save_dialog = nullptr;
  boost::asio::any_io_executor executor;
};

class App {
 public:
  explicit App(AppServices services) : services_(std::move(services)) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  [[nodiscard]] const std::filesystem::path& data_directory() const { return services_.data_directory; }
  [[nodiscard]] StateRegistry& states() { return states_; }
  [[nodiscard]] const StateRegistry& states() const { return states_; }
  template <class T>
  [[nodiscard]] std::shared_ptr<T> state() const {
    return states_.get<T>();
  }
  [[nodiscard]] boost::asio::any_io_executor executor() const { return services_.executor; }
  [[nodiscard]] EventSink& events() const { return *services_.events; }
  [[nodiscard]] SaveDialog& save_dialog() const { return *services_.save_dialog; }

  // The device secret for the commands that take it (decoded before their JSON arguments).
  [[nodiscard]] std::expected<crypto::SecureString, std::string> device_secret() const {
    if (!device_secret_) return std::unexpected(std::string(kDeviceVaultLocked));
    return device_secret_();
  }
  void set_device_secret_source(DeviceSecretSource source) { device_secret_ = std::move(source); }

 private:
  AppServices services_;
  StateRegistry states_;
  DeviceSecretSource device_secret_;
};

}  // namespace ruded::app
