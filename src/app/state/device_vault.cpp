#include "app/state/device_vault.hpp"

#include "app/errors/error_texts.hpp"

namespace ruded::app {

void DeviceVault::set_session(crypto::SecureString secret) {
  std::lock_guard lock(session_mutex_);
  session_ = std::move(secret);
}

void DeviceVault::clear_session() {
  std::lock_guard lock(session_mutex_);
  session_.reset();
}

std::optional<crypto::SecureString> DeviceVault::copy_session() const {
  std::lock_guard lock(session_mutex_);
  return session_;
}

std::expected<crypto::SecureString, std::string> device_vault_passphrase(const DeviceVault& vault) {
  auto secret = vault.copy_session();
  if (!secret) return std::unexpected(std::string(kUnlockDeviceVaultFirst));
  return std::move(*secret);
}

}  // namespace ruded::app
