// The device key store: the routines through which the device vault reaches the key store
// entry that keeps the device secret between runs (service = the application identifier,
// user "vault-unlock-v1") and checks a secret against the role's vault file in the data
// directory. The device vault commands and the restore's secret preparation are built from
// them.
//
// Coroutines on the runtime; every key store call and file read runs as one step on the
// blocking pool (a locked keyring may keep a call waiting on its unlock prompt). The entry is
// written, never deleted. Routines that write the entry or the session take the writer lock
// of DeviceVault as a parameter: their caller holds it for its whole run.
//
// Failures are the user-facing texts listed with each routine; key store texts are passed on
// as the key store gave them.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/device_vault/device_vault_contract.hpp"
#include "app/key_store/key_store.hpp"
#include "app/state/device_vault.hpp"
#include "native/async/awaitable.hpp"
#include "native/crypto/secure_buffer.hpp"

namespace ruded::app {

// What the device vault works on. All three outlive every call given them.
struct DeviceStorage {
  KeyStore& key_store;
  DeviceVault& vault;
  std::filesystem::path data_directory;

  [[nodiscard]] std::filesystem::path vault_path() const { return data_directory / vault.vault_file_name(); }
};

inline constexpr std::string_view kUnlockKeyringPrefix = "Unlock your system keyring and try again: ";
inline constexpr std::string_view kBiometricUnavailable =
    "Biometric unlock is not available on this platform. Your system keyring protects the vault.";

// The probe: whether the entry holds a value (the value read is wiped at once) and whether the
// role's vault file exists. A failure to open the entry gives the key store's text; a read
// that fails for another reason than a missing entry gives "Unlock your system keyring and
// try again: " and the key store's text.
[[nodiscard]] async::awaitable<std::expected<DeviceVaultStatus, std::string>> probe_device_storage(
    const DeviceStorage& storage);

// Succeeds when the role's vault file does not exist or when `secret` opens it; "The publisher
// passphrase is incorrect." / "The reader passphrase is incorrect.", or the read's I/O text.
[[nodiscard]] async::awaitable<std::expected<void, std::string>> verify_device_secret(const DeviceStorage& storage,
                                                                                      std::string_view secret);

// Writes `secret` into the entry, replacing any earlier value. With `biometric` set it writes
// nothing and fails with the biometric text (this platform has no biometric protection).
[[nodiscard]] async::awaitable<std::expected<void, std::string>> store_unlock_secret(
    const DeviceStorage& storage, const DeviceVault::WriterLock& held, std::string_view secret, bool biometric);

// Reads the stored secret (a missing entry: "No matching entry found in secure storage"; any
// other failure: the key store's text, unprefixed), verifies it and makes it the session. On
// failure the session stays as it was and the secret read is wiped.
[[nodiscard]] async::awaitable<std::expected<void, std::string>> unlock_with_key_store(
    const DeviceStorage& storage, const DeviceVault::WriterLock& held);

}  // namespace ruded::app
