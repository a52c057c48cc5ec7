// DeviceVault: the device vault's managed state, one per process: the unlocked vault secret
// of this device (the session; empty until the device vault is unlocked, and never cleared
// afterwards), the role, which picks the vault file, and the one lock over every writer of
// the device secret.
//
// The session sits behind a blocking mutex held only to copy or replace it, never across an
// await; any thread may read it. Nothing done under that mutex can leave the session half
// changed (a copy either completes or throws before the session is touched, a replacement
// cannot fail), so the mutex has no poisoned state.
//
// Writers: the key store entry and the session must always name the same secret, or a vault
// sealed with the session's secret stops opening on the next start. Every command that
// writes either one (the device vault commands and the restore's secret preparation) holds
// the writer lock from its first look at the key store to its last change, so two of them
// never interleave. The writer lock is taken after any publisher lock, never before one.
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "native/async/async_mutex.hpp"
#include "native/async/awaitable.hpp"
#include "native/crypto/secure_buffer.hpp"

namespace ruded::app {

class DeviceVault {
 public:
  // Proof that the caller holds the writer lock; the session is replaced only with one.
  class WriterLock {
   public:
    WriterLock() = default;  // holds nothing
    [[nodiscard]] bool owns(const DeviceVault& vault) const { return vault_ == &vault && guard_.owns_lock(); }

   private:
    friend class DeviceVault;
    WriterLock(const DeviceVault* vault, async::AsyncMutex::Guard guard) : vault_(vault), guard_(std::move(guard)) {}
    const DeviceVault* vault_ = nullptr;
    async::AsyncMutex::Guard guard_;
  };

  explicit DeviceVault(bool reader_role) : reader_role_(reader_role) {}
  DeviceVault(const DeviceVault&) = delete;
  DeviceVault& operator=(const DeviceVault&) = delete;

  [[nodiscard]] bool reader_role() const { return reader_role_; }
  // "author.vault", or "reader.vault" in the reader role.
  [[nodiscard]] std::string_view vault_file_name() const { return reader_role_ ? "reader.vault" : "author.vault"; }

  // Waits (first in, first out) for the writer lock. The DeviceVault must outlive the lock.
  [[nodiscard]] async::awaitable<WriterLock> lock_writers();

  // Makes `secret` the session; the one it replaces is wiped over its whole capacity.
  void replace_session(const WriterLock& held, crypto::SecureString secret);
  // A copy of the unlocked secret (the mutex is released before this returns), or nullopt.
  [[nodiscard]] std::optional<crypto::SecureString> copy_session() const;
  [[nodiscard]] bool has_session() const;

 private:
  const bool reader_role_;
  async::AsyncMutex writers_;
  mutable std::mutex session_mutex_;
  std::optional<crypto::SecureString> session_;
};

// The device secret for a command that needs it (the provider of its "passphrase"
// parameter), or "Unlock your device vault first.".
[[nodiscard]] std::expected<crypto::SecureString, std::string> device_vault_passphrase(const DeviceVault& vault);

// The data plane's guard: nothing, or "Unlock your device vault first.". Copies nothing.
[[nodiscard]] std::expected<void, std::string> require_device_vault_unlocked(const DeviceVault& vault);

}  // namespace ruded::app
