// The five device vault commands (device_vault_contract.hpp), registered here:
//
//   device_vault_status   ()            -> DeviceVaultStatus (to_json gives its page form)
//   prepare_device_vault  ()            -> nothing (null)
//   unlock_device_vault   ()            -> nothing (null)
//   migrate_device_vault  (passphrase)  -> nothing (null)
//   protect_device_vault  ()            -> nothing (null)
//
// A failure is the one sentence the page shows. The onboarding page drives them: the status
// first; then unlock when device storage is configured, migrate (with the passphrase the user
// types) when only a passphrase-protected vault exists, prepare on a new device.
//
// Coroutines on the runtime. Every command but the status holds the DeviceVault writer lock
// for its whole run, so the key store entry and the session always end up naming the same
// secret, whatever runs at the same time. Every secret a command holds and does not make the
// session is wiped before it returns.
#pragma once

#include <expected>
#include <string>

#include "app/commands/command_bodies.hpp"
#include "app/device_vault/device_key_store.hpp"
#include "app/device_vault/device_vault_contract.hpp"
#include "native/async/awaitable.hpp"
#include "native/crypto/secure_buffer.hpp"

namespace ruded::app {

class App;

// What exists: the key store entry and the role's vault file. Reads, changes nothing.
[[nodiscard]] async::awaitable<std::expected<DeviceVaultStatus, std::string>> device_vault_status(
    const DeviceStorage& storage);

// On a new device (no entry, no vault): a new device secret (64 lower-case hex digits from 32
// random bytes) into the key store and the session. With an entry: unlocks as
// unlock_device_vault does, the stored value unchanged. With a vault but no entry: "Unlock
// your existing vault once to enable device storage.".
[[nodiscard]] async::awaitable<std::expected<void, std::string>> prepare_device_vault(const DeviceStorage& storage);

// The stored secret, checked against the vault file, becomes the session.
[[nodiscard]] async::awaitable<std::expected<void, std::string>> unlock_device_vault(const DeviceStorage& storage);

// Moves the passphrase of an existing vault into device storage: checked against the vault
// file, written unchanged into the key store, made the session. "Device storage is already
// configured. Unlock it instead." with an entry; "Create or import a vault first." without a
// vault file.
[[nodiscard]] async::awaitable<std::expected<void, std::string>> migrate_device_vault(const DeviceStorage& storage,
                                                                                      crypto::SecureString passphrase);

// Biometric protection of the stored secret, which this platform does not offer: "Unlock your
// vault first." without a session, otherwise always the biometric text; nothing changes.
[[nodiscard]] async::awaitable<std::expected<void, std::string>> protect_device_vault(const DeviceStorage& storage);

// What the device vault works on, from the application handle (which outlives it).
[[nodiscard]] DeviceStorage device_storage(const App& app);

// Registers the five commands, each reaching the key store, the data directory and
// DeviceVault through the App handle. Set at start-up.
void register_device_vault_commands(commands::CommandBodies& bodies);

}  // namespace ruded::app
