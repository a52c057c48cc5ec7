#include "app/device_vault/device_key_store.hpp"

#include <optional>
#include <system_error>
#include <utility>

#include "app/device_vault/vault_check.hpp"
#include "native/files/blocking_io.hpp"
#include "native/files/optional_file.hpp"

namespace ruded::app {

namespace {

// How a failed read of the entry is worded: the probe (and the restore, which probes) asks
// the user to unlock the keyring; unlocking passes the key store's text on as it stands.
enum class ReadWording { Probe, Unlock };

// The stored secret, or nullopt for a missing entry. Blocking.
std::expected<std::optional<crypto::SecureString>, std::string> read_stored_secret(KeyStore& key_store,
                                                                                   ReadWording wording) {
  auto entry = key_store.open(kVaultUnlockEntry);
  if (!entry) return std::unexpected(entry.error().text());
  auto secret = (*entry)->read();
  if (secret) return std::optional<crypto::SecureString>(std::move(*secret));
  if (secret.error().is_no_entry()) return std::optional<crypto::SecureString>();
  if (wording == ReadWording::Probe) return std::unexpected(std::string(kUnlockKeyringPrefix) + secret.error().text());
  return std::unexpected(secret.error().text());
}

// "Exists" means the file's metadata can be read, whatever kind of file it is. Blocking.
bool metadata_readable(const std::filesystem::path& path) {
  std::error_code error;
  (void)std::filesystem::status(path, error);
  return !error;
}

}  // namespace

async::awaitable<std::expected<DeviceVaultStatus, std::string>> probe_device_storage(const DeviceStorage& storage) {
  auto step = [&storage]() -> std::expected<DeviceVaultStatus, std::string> {
    auto stored = read_stored_secret(storage.key_store, ReadWording::Probe);
    if (!stored) return std::unexpected(std::move(stored.error()));
    DeviceVaultStatus status;
    status.configured = stored->has_value();
    stored->reset();  // only its presence counts; the secret is wiped here
    status.vault_exists = metadata_readable(storage.vault_path());
    return status;
  };
  co_return co_await files::run_blocking_io(std::move(step));
}

async::awaitable<std::expected<void, std::string>> verify_device_secret(const DeviceStorage& storage,
                                                                        std::string_view secret) {
  auto step = [&storage, secret]() -> std::expected<void, std::string> {
    const std::filesystem::path path = storage.vault_path();
    if (!metadata_readable(path)) return {};  // nothing to verify on a device without a vault
    auto bytes = files::read_state_file(files::system_file_ops(), path, files::kVaultFileReadLimit);
    if (!bytes) return std::unexpected(bytes.error().display());
    if (!*bytes) return {};  // removed since the look-up: again nothing to verify
    auto verified = verify_vault_passphrase(storage.vault.reader_role(), **bytes, secret);
    crypto::wipe_bytes(**bytes);  // the vault is ciphertext, but leave nothing of it behind
    return verified;
  };
  co_return co_await files::run_blocking_io(std::move(step));
}

async::awaitable<std::expected<void, std::string>> store_unlock_secret(const DeviceStorage& storage,
                                                                       const DeviceVault::WriterLock& held,
                                                                       std::string_view secret, bool biometric) {
  (void)held;
  if (biometric) co_return std::unexpected(std::string(kBiometricUnavailable));
  auto step = [&storage, secret]() -> std::expected<void, std::string> {
    auto entry = storage.key_store.open(kVaultUnlockEntry);
    if (!entry) return std::unexpected(entry.error().text());
    if (auto written = (*entry)->write(secret); !written) return std::unexpected(written.error().text());
    return {};
  };
  co_return co_await files::run_blocking_io(std::move(step));
}

async::awaitable<std::expected<void, std::string>> unlock_with_key_store(const DeviceStorage& storage,
                                                                         const DeviceVault::WriterLock& held) {
  auto read = [&storage]() { return read_stored_secret(storage.key_store, ReadWording::Unlock); };
  auto stored = co_await files::run_blocking_io(std::move(read));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!stored->has_value()) co_return std::unexpected(std::string(kNoEntryText));
  crypto::SecureString secret = std::move(**stored);
  if (auto verified = co_await verify_device_secret(storage, secret.view()); !verified) co_return verified;
  storage.vault.replace_session(held, std::move(secret));
  co_return std::expected<void, std::string>();
}

}  // namespace ruded::app
