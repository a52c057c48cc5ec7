/*
 * Guards the session with two locks: the awaitable writer lock spans a caller's whole sequence of
 * changes, while the session mutex covers a single copy, test or replacement. Replacing needs the
 * writer lock's proof; reading needs only the mutex.
 */
#include "app/state/device_vault.hpp"

#include <cassert>

#include "app/errors/error_texts.hpp"

namespace ruded::app {

// The lock carries this vault's address, so owns() rejects one taken on another vault.
async::awaitable<DeviceVault::WriterLock> DeviceVault::lock_writers() {
  auto guard = co_await writers_.lock();
  co_return WriterLock(this, std::move(guard));
}

void DeviceVault::replace_session(const WriterLock& held, crypto::SecureString secret) {
  assert(held.owns(*this) && "the session is replaced only under the writer lock");
  (void)held;
  std::lock_guard lock(session_mutex_);
  // Move-assigning a SecureString wipes the buffer it replaces before taking the new one.
  session_ = std::move(secret);
}

std::optional<crypto::SecureString> DeviceVault::copy_session() const {
  std::lock_guard lock(session_mutex_);
  return session_;
}

bool DeviceVault::has_session() const {
  std::lock_guard lock(session_mutex_);
  return session_.has_value();
}

std::expected<crypto::SecureString, std::string> device_vault_passphrase(const DeviceVault& vault) {
  auto secret = vault.copy_session();
  if (!secret) return std::unexpected(std::string(kUnlockDeviceVaultFirst));
  // Moves the local copy out, so no further copy of the secret is made.
  return std::move(*secret);
}

std::expected<void, std::string> require_device_vault_unlocked(const DeviceVault& vault) {
  if (!vault.has_session()) return std::unexpected(std::string(kUnlockDeviceVaultFirst));
  return {};
}

}  // namespace ruded::app
