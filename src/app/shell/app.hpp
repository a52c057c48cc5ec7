// The application handle that every command body receives: the data directory, the seven
// managed state objects, the file system of picked files, the runtime's executor, the
// background tasks that commands leave running, the event broadcast and save dialog of the
// desktop shell, and the system key store.
//
// Built once at start-up (build_app) and alive until the process ends; every accessor may
// be called from any thread (the states guard their own contents). The handle owns the
// states and the file system; the shell services, the key store and the runtime are owned by
// the caller of build_app and outlive it. The background tasks must be closed before the
// runtime is destroyed (start_up.cpp does).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "app/files/local_file_system.hpp"
#include "app/key_store/key_store.hpp"
#include "app/shell/background_tasks.hpp"
#include "app/shell/shell_services.hpp"
#include "app/state/managed_states.hpp"
#include "native/crypto/secure_buffer.hpp"

namespace ruded::app {

struct AppServices {
  std::filesystem::path data_directory;
  EventSink* events = nullptr;
  SaveDialog* save_dialog = nullptr;
  boost::asio::any_io_executor executor;
  // Required: the device vault's commands read and write their unlock secret through it.
  KeyStore& key_store;
};

class App {
 public:
  // The managed states are built empty here, in their order; `reader_role` goes into
  // DeviceVault and UpdaterState only.
  App(AppServices services, bool reader_role)
      : services_(std::move(services)),
        states_(build_managed_states(reader_role)),
        background_tasks_(services_.executor) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  [[nodiscard]] const std::filesystem::path& data_directory() const { return services_.data_directory; }
  [[nodiscard]] const ManagedStates& states() const { return states_; }
  [[nodiscard]] FileSystem& file_system() { return file_system_; }
  [[nodiscard]] boost::asio::any_io_executor executor() const { return services_.executor; }
  [[nodiscard]] BackgroundTasks& background_tasks() { return background_tasks_; }
  [[nodiscard]] EventSink& events() const { return *services_.events; }
  [[nodiscard]] SaveDialog& save_dialog() const { return *services_.save_dialog; }
  [[nodiscard]] KeyStore& key_store() const { return services_.key_store; }

  // The device secret for the commands that take it (decoded before their JSON arguments):
  // a copy of the unlocked device vault session, or "Unlock your device vault first.".
  [[nodiscard]] std::expected<crypto::SecureString, std::string> device_secret() const {
    return device_vault_passphrase(*states_.device_vault);
  }

 private:
  AppServices services_;
  ManagedStates states_;
  LocalFileSystem file_system_;
  BackgroundTasks background_tasks_;
};

}  // namespace ruded::app
