// DeviceVault: the device vault's managed state: the unlocked vault secret of this device
// (empty until the device vault is unlocked) behind a blocking mutex that is held only to set,
// clear or copy it, never across an await; and the role, which picks the vault file.
// Any thread may use it.
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "native/crypto/secure_buffer.hpp"

namespace ruded::app {

class DeviceVault {
 public:
  explicit DeviceVault(bool reader_role) : reader_role_(reader_role) {}
  DeviceVault(const DeviceVault&) = delete;
  DeviceVault& operator=(const DeviceVault&) = delete;

  [[nodiscard]] bool reader_role() const { return reader_role_; }
  // "author.vault", or "reader.vault" in the reader role.
  [[nodiscard]] std::string_view vault_file_name() const { return reader_role_ ? "reader.vault" : "author.vault"; }

  void set_session(crypto::SecureString secret);
  void clear_session();
  // A copy of the unlocked secret (the lock is released before this returns), or nullopt.
  [[nodiscard]] std::optional<crypto::SecureString> copy_session() const;

 private:
  const bool reader_role_;
  mutable std::mutex session_mutex_;
  std::optional<crypto::SecureString> session_;
};

// The device secret for a command that needs it, or "Unlock your device vault first.".
[[nodiscard]] std::expected<crypto::SecureString, std::string> device_vault_passphrase(const DeviceVault& vault);

}  // namespace ruded::app
