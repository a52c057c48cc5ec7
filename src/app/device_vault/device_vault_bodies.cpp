/*
 * Connects the five device vault commands to the coroutines that carry them out. Each body builds
 * a DeviceStorage from the App handle, awaits the matching routine and turns its outcome into a
 * command result: the status as JSON, the other four as null, a failure as its text. Locking and
 * the order of steps are left to the awaited routines.
 */
#include "app/device_vault/device_vault_bodies.hpp"

#include <nlohmann/json.hpp>

#include "app/device_vault/device_vault_commands.hpp"
#include "app/shell/app.hpp"

namespace ruded::app {

namespace {

commands::CommandResult null_or_error(std::expected<void, std::string> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return commands::JsonValue();
}

}  // namespace

DeviceStorage device_storage(const App& app) {
  return {app.key_store(), *app.states().device_vault, app.data_directory()};
}

void register_device_vault_commands(commands::CommandBodies& bodies) {
  using boost::asio::awaitable;
  using commands::CommandResult;
  bodies.set<commands::DeviceVaultStatus>([](App& app, commands::DeviceVaultStatus::Args) -> awaitable<CommandResult> {
    // A local of this coroutine, because the routine awaited below takes it by reference and its
    // step on the blocking pool captures that reference; it has to live until the await is over.
    const DeviceStorage storage = device_storage(app);
    auto status = co_await device_vault_status(storage);
    if (!status) co_return std::unexpected(std::move(status.error()));
    co_return to_json(*status);
  });
  bodies.set<commands::PrepareDeviceVault>(
      [](App& app, commands::PrepareDeviceVault::Args) -> awaitable<CommandResult> {
        const DeviceStorage storage = device_storage(app);
        co_return null_or_error(co_await prepare_device_vault(storage));
      });
  bodies.set<commands::UnlockDeviceVault>([](App& app, commands::UnlockDeviceVault::Args) -> awaitable<CommandResult> {
    const DeviceStorage storage = device_storage(app);
    co_return null_or_error(co_await unlock_device_vault(storage));
  });
  bodies.set<commands::MigrateDeviceVault>(
      [](App& app, commands::MigrateDeviceVault::Args args) -> awaitable<CommandResult> {
        const DeviceStorage storage = device_storage(app);
        // The passphrase is moved into the routine's by-value parameter, which can then hand it on
        // to the session.
        co_return null_or_error(co_await migrate_device_vault(storage, std::move(args.passphrase)));
      });
  bodies.set<commands::ProtectDeviceVault>(
      [](App& app, commands::ProtectDeviceVault::Args) -> awaitable<CommandResult> {
        const DeviceStorage storage = device_storage(app);
        co_return null_or_error(co_await protect_device_vault(storage));
      });
}

}  // namespace ruded::app
