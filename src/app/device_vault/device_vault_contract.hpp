// The device vault's contract with the pages: its five commands (name, how each runs, its
// decoded arguments and their order) and the state the status answers:
//
//   device_vault_status   ()            DeviceVaultStatus, as to_json writes it
//   prepare_device_vault  ()            null
//   unlock_device_vault   ()            null
//   migrate_device_vault  (passphrase)  null
//   protect_device_vault  ()            null
//
// The bodies are registered by device_vault_commands.cpp. Plain values; any thread.
#pragma once

#include <string_view>
#include <tuple>

#include <nlohmann/json_fwd.hpp>

#include "app/commands/argument_decoding.hpp"
#include "native/crypto/secure_buffer.hpp"

namespace ruded::app::contract {

// The state of device storage, as `device_vault_status` answers it.
struct DeviceVaultStatus {
  bool configured = false;    // the key store entry holds a value
  bool is_protected = false;  // biometric protection: never on this platform
  bool can_protect = false;   // never on this platform
  bool vault_exists = false;  // the role's vault file's metadata can be read
  friend bool operator==(const DeviceVaultStatus&, const DeviceVaultStatus&) = default;
};
// {"configured", "protected", "canProtect", "vaultExists"}, in this order.
[[nodiscard]] nlohmann::ordered_json to_json(const DeviceVaultStatus& status);

}  // namespace ruded::app::contract

namespace ruded::app {

using contract::DeviceVaultStatus;

}  // namespace ruded::app

namespace ruded::app::commands {

struct DeviceVaultStatus {
  static constexpr std::string_view kName = "device_vault_status";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {};
  static constexpr std::tuple<> kParams{};
};

struct PrepareDeviceVault {
  static constexpr std::string_view kName = "prepare_device_vault";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {};
  static constexpr std::tuple<> kParams{};
};

struct UnlockDeviceVault {
  static constexpr std::string_view kName = "unlock_device_vault";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {};
  static constexpr std::tuple<> kParams{};
};

struct MigrateDeviceVault {
  static constexpr std::string_view kName = "migrate_device_vault";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    crypto::SecureString passphrase;  // the existing vault's, typed on the page
  };
  static constexpr auto kParams = std::make_tuple(arg("passphrase", &Args::passphrase));
};

struct ProtectDeviceVault {
  static constexpr std::string_view kName = "protect_device_vault";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {};
  static constexpr std::tuple<> kParams{};
};

}  // namespace ruded::app::commands
