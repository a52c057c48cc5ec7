/*
 * Carries out the device vault commands on top of the key store routines, and registers them.
 * Apart from the status, each routine takes the writer lock first, then looks at the key store
 * entry, the vault file or the session, and replaces the session last, once the checks and writes
 * before it have succeeded. A failure returns at once with its text, leaving later steps undone
 * but not reversing earlier ones, so an entry already written stays.
 */
#include "app/device_vault/device_vault_commands.hpp"

#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/shell/app.hpp"
#include "app/vaults/reader_vault_access.hpp"
#include "native/crypto/random.hpp"

namespace ruded::app {

namespace {

constexpr std::string_view kAlreadyConfigured = "Device storage is already configured. Unlock it instead.";
constexpr std::string_view kCreateOrImportFirst = "Create or import a vault first.";
constexpr std::string_view kUnlockExistingVaultOnce = "Unlock your existing vault once to enable device storage.";
constexpr std::string_view kUnlockVaultFirst = "Unlock your vault first.";
constexpr std::string_view kUnlockFirst = "Unlock first.";

using Outcome = std::expected<void, std::string>;

Outcome failure(std::string_view text) { return std::unexpected(std::string(text)); }

// The reader role keeps its library in "reader.vault", created sealed with the device secret
// when device storage is set up on a device that has none.
async::awaitable<Outcome> create_reader_vault(const DeviceStorage& storage, std::string_view secret) {
  // Opening is done for its effect and its error; the library it returns is dropped when this
  // routine ends.
  auto library = co_await open_reader_vault(storage.data_directory, secret);
  if (!library) co_return std::unexpected(std::move(library.error()));
  co_return Outcome();
}

commands::CommandResult null_or_error(Outcome outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return commands::JsonValue();
}

}  // namespace

namespace contract {

// An ordered_json object keeps keys in the order of insertion, so the order of these assignments
// is the order the page receives; a plain nlohmann::json would sort them by name.
nlohmann::ordered_json to_json(const DeviceVaultStatus& status) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["configured"] = status.configured;
  json["protected"] = status.is_protected;
  json["canProtect"] = status.can_protect;
  json["vaultExists"] = status.vault_exists;
  return json;
}

}  // namespace contract

// The key store and the DeviceVault are held by reference, the data directory as a path of its
// own, so the result must not outlive the application handle.
DeviceStorage device_storage(const App& app) {
  return {app.key_store(), *app.states().device_vault, app.data_directory()};
}

async::awaitable<std::expected<DeviceVaultStatus, std::string>> device_vault_status(const DeviceStorage& storage) {
  co_return co_await probe_device_storage(storage);
}

async::awaitable<Outcome> unlock_device_vault(const DeviceStorage& storage) {
  // Taken before the entry is read: without it another command could replace the entry between the
  // read and the change of session, and the two would hold different secrets.
  const auto writers = co_await storage.vault.lock_writers();
  co_return co_await unlock_with_key_store(storage, writers);
}

// Branches on the probe: an entry leads to an unlock, a vault without an entry is refused, and
// neither leads to a new secret. It can be called again after a partial failure, since an entry
// left by the earlier run takes the first branch.
async::awaitable<Outcome> prepare_device_vault(const DeviceStorage& storage) {
  const auto writers = co_await storage.vault.lock_writers();
  auto status = co_await probe_device_storage(storage);
  if (!status) co_return std::unexpected(std::move(status.error()));
  if (status->configured) {
    if (auto unlocked = co_await unlock_with_key_store(storage, writers); !unlocked) co_return unlocked;
    // A reader device can have an entry and no vault file, for example when an earlier run stored
    // the secret and then failed to create the vault. With configured true and vault_exists false,
    // the unlock above passes because there is no file to check, and the missing vault is created
    // below.
    if (!storage.vault.reader_role() || status->vault_exists) co_return Outcome();
    // The unlock moved the secret it read into the session, so a copy is fetched from there to
    // seal the vault.
    auto session = storage.vault.copy_session();
    if (!session) co_return failure(kUnlockFirst);
    co_return co_await create_reader_vault(storage, session->view());
  }
  // Refused before anything is written: a freshly drawn random secret would not open the existing
  // vault, and storing it would make later runs see the device as configured.
  if (status->vault_exists) co_return failure(kUnlockExistingVaultOnce);

  auto secret = crypto::random_hex_secret();
  if (!secret) co_return std::unexpected(secret.error().display());
  // The entry is written before the vault is created, so that a vault file is not left sealed with
  // a secret that was never stored.
  if (auto stored = co_await store_unlock_secret(storage, writers, secret->view(), false); !stored) co_return stored;
  // Passes unless a vault file appeared since the probe; the entry then keeps the new value.
  if (auto verified = co_await verify_device_secret(storage, secret->view()); !verified) co_return verified;
  if (storage.vault.reader_role()) {
    if (auto created = co_await create_reader_vault(storage, secret->view()); !created) co_return created;
  }
  // Comes last because the move gives the secret away, while the steps above still need views of
  // it.
  storage.vault.replace_session(writers, std::move(*secret));
  co_return Outcome();
}

async::awaitable<Outcome> migrate_device_vault(const DeviceStorage& storage, crypto::SecureString passphrase) {
  const auto writers = co_await storage.vault.lock_writers();
  auto status = co_await probe_device_storage(storage);
  if (!status) co_return std::unexpected(std::move(status.error()));
  if (status->configured) co_return failure(kAlreadyConfigured);
  if (!status->vault_exists) co_return failure(kCreateOrImportFirst);
  // No length or form check: whatever opens the existing vault is the user's passphrase.
  if (auto verified = co_await verify_device_secret(storage, passphrase.view()); !verified) co_return verified;
  // Stored after the check above, never before: a mistyped passphrase would otherwise stay in the
  // entry, and the next attempt would be turned away as already configured.
  if (auto stored = co_await store_unlock_secret(storage, writers, passphrase.view(), false); !stored) co_return stored;
  storage.vault.replace_session(writers, std::move(passphrase));
  co_return Outcome();
}

async::awaitable<Outcome> protect_device_vault(const DeviceStorage& storage) {
  const auto writers = co_await storage.vault.lock_writers();
  auto secret = storage.vault.copy_session();
  if (!secret) co_return failure(kUnlockVaultFirst);
  // The last argument asks for biometric protection, which store_unlock_secret refuses before it
  // opens the entry, so the stored value and the session stay as they are.
  co_return co_await store_unlock_secret(storage, writers, secret->view(), true);
}

void register_device_vault_commands(commands::CommandBodies& bodies) {
  using boost::asio::awaitable;
  using commands::CommandResult;
  bodies.set<commands::DeviceVaultStatus>([](App& app, commands::DeviceVaultStatus::Args) -> awaitable<CommandResult> {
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
        // Lives in the coroutine's frame until the await ends, as the routine and its blocking
        // steps refer to it rather than to a copy.
        const DeviceStorage storage = device_storage(app);
        co_return null_or_error(co_await migrate_device_vault(storage, std::move(args.passphrase)));
      });
  bodies.set<commands::ProtectDeviceVault>(
      [](App& app, commands::ProtectDeviceVault::Args) -> awaitable<CommandResult> {
        const DeviceStorage storage = device_storage(app);
        co_return null_or_error(co_await protect_device_vault(storage));
      });
}

}  // namespace ruded::app
