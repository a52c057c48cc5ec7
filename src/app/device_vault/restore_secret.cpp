/*
 * Supplies the secret for sealing a restored vault, either by copying the session or by creating,
 * storing and adopting a new one. The writer lock spans the probe and the writes, so no other
 * holder of it can set up the device in between.
 */
#include "app/device_vault/restore_secret.hpp"

#include <string_view>
#include <utility>

#include "native/crypto/random.hpp"

namespace ruded::app {

namespace {
constexpr std::string_view kUnlockBeforeRestore = "Unlock device storage before restoring a backup.";
constexpr std::string_view kUnlockExistingBeforeRestore = "Unlock your existing vault once before restoring a backup.";
}  // namespace

async::awaitable<std::expected<crypto::SecureString, std::string>> prepare_device_secret_for_restore(
    const DeviceStorage& storage) {
  using Outcome = std::expected<crypto::SecureString, std::string>;
  const auto writers = co_await storage.vault.lock_writers();
  auto status = co_await probe_device_storage(storage);
  if (!status) co_return std::unexpected(std::move(status.error()));
  if (status->configured) {
    auto session = storage.vault.copy_session();
    if (!session) co_return std::unexpected(std::string(kUnlockBeforeRestore));
    // Returned without being compared with the entry, whose presence is all the probe reports.
    co_return Outcome(std::move(*session));
  }
  if (status->vault_exists) co_return std::unexpected(std::string(kUnlockExistingBeforeRestore));

  auto secret = crypto::random_hex_secret();
  if (!secret) co_return std::unexpected(secret.error().display());
  if (auto stored = co_await store_unlock_secret(storage, writers, secret->view(), false); !stored) {
    co_return std::unexpected(std::move(stored.error()));
  }
  // Copied here because the same secret is moved out to the caller next; moving it into the
  // session would leave nothing to return.
  storage.vault.replace_session(writers, *secret);
  co_return Outcome(std::move(*secret));
}

}  // namespace ruded::app
