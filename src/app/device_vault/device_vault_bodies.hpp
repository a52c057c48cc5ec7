// The device vault's entries in the command table: device_vault_status, prepare_device_vault,
// unlock_device_vault, migrate_device_vault and protect_device_vault, each reaching the key
// store, the data directory and DeviceVault through the App handle. Set at start-up.
#pragma once

#include "app/commands/command_bodies.hpp"
#include "app/device_vault/device_key_store.hpp"

namespace ruded::app {

class App;

// What the device vault works on, from the application handle (which outlives it).
[[nodiscard]] DeviceStorage device_storage(const App& app);

void register_device_vault_commands(commands::CommandBodies& bodies);

}  // namespace ruded::app
