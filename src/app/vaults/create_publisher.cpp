/*
 * Builds a publisher identity in memory and commits it with a single file write at the end.
 * create_publisher takes the publisher-state lock, draws the secret, checks the passphrase, and
 * has prepare_directory refuse a device where something_at finds an earlier identity or a pending
 * restore. The public view is then read from the new vault, the vault is sealed and the file is
 * written; a step that fails returns its text before the next begins.
 */
#include "app/vaults/create_publisher.hpp"

#include <system_error>
#include <utility>

#include "app/errors/error_texts.hpp"
#include "app/state/publisher_state_guard.hpp"
#include "app/vaults/author_vault_access.hpp"
#include "native/author/author_vault.hpp"
#include "native/crypto/random.hpp"
#include "native/encoding/hex.hpp"
#include "native/files/blocking_io.hpp"
#include "native/files/directories.hpp"
#include "native/files/state_file.hpp"
#include "native/identity/publisher_identity.hpp"
#include "native/payment/payment_verifier.hpp"
#include "native/vault/author_vault_file.hpp"
#include "native/vault/vault.hpp"
#include "native/wallet/wallet_key.hpp"

namespace ruded::app {

namespace {

constexpr std::string_view kWalletNotCreated = "The payment wallet was not created.";

// Whether anything is at `path` (a failing look-up other than "not found" is an error). Blocking.
std::expected<bool, std::string> something_at(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  // A missing path may come with this code set, and that is an answer, not a failure. Another
  // code, such as denied permission, leaves the question open, so it is returned instead of being
  // taken for an empty place.
  if (error && error != std::errc::no_such_file_or_directory) {
    return std::unexpected(NativeError::from_error_code(error).display());
  }
  return !error && status.type() != std::filesystem::file_type::not_found;
}

// Creates the data directory and refuses a device that already has an identity, or is in the
// middle of restoring one. Blocking.
std::expected<void, std::string> prepare_directory(const std::filesystem::path& data_directory) {
  if (auto created = files::create_directories_blocking(data_directory); !created) {
    return std::unexpected(created.error().display());
  }
  // Either name is enough to refuse: with just the restore directory present, the first look-up
  // gives false and the second gives true.
  for (const std::string_view name : {kAuthorVaultFileName, kRestorePendingDirectory}) {
    auto found = something_at(data_directory / name);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) return std::unexpected(std::string(kPublisherExists));
  }
  return {};
}

}  // namespace

async::awaitable<std::expected<contract::PublisherIdentityView, std::string>> create_publisher(
    AuthorNetworkState& author_network, std::filesystem::path data_directory, crypto::SecureString passphrase) {
  using Outcome = std::expected<contract::PublisherIdentityView, std::string>;
  // Stays in the coroutine frame to the end, so no other holder of this lock can add a vault
  // between the existence check and the write.
  auto publisher_lock = co_await require_author_service_stopped(author_network);
  if (!publisher_lock) co_return std::unexpected(std::move(publisher_lock.error()));

  crypto::SecretKey32 root_secret;
  if (auto drawn = crypto::random_bytes(root_secret.span()); !drawn) co_return std::unexpected(drawn.error().display());
  // Checked before prepare runs, so a short passphrase does not even create the directory.
  if (!vault::check_passphrase(passphrase.view())) co_return std::unexpected(std::string(kPassphraseTooShort));

  auto prepare = [&data_directory]() { return prepare_directory(data_directory); };
  if (auto prepared = co_await files::run_blocking_io(std::move(prepare)); !prepared) {
    co_return std::unexpected(std::move(prepared.error()));
  }

  auto created = author::create_author_vault(root_secret, payment::free_rail());
  root_secret.wipe_now();  // the vault holds the only copy from here on
  if (!created) co_return std::unexpected(created.error().display());
  // Refers into created, which lives in this frame, so the seal below can borrow it from the
  // blocking pool.
  const author::AuthorVault& vault = *created;

  // Filled before the write, so a missing wallet ends the call with no vault file. publisher_name
  // stays empty here, and its key is then omitted from the JSON.
  contract::PublisherIdentityView identity;
  identity.publisher_id = encoding::hex_encode(identity::vault_publisher_id(vault.payload));
  identity.root_public_key = encoding::hex_encode(identity::vault_root_public_key(vault.payload));
  if (!vault.payload.payment_wallet) co_return std::unexpected(std::string(kWalletNotCreated));
  identity.payment_wallet_address = wallet::payment_wallet_address(*vault.payload.payment_wallet);

  auto seal = [&vault, &passphrase]() { return vault::seal_vault(vault, passphrase.view()); };
  auto sealed = co_await files::run_blocking_io(std::move(seal));
  if (!sealed) co_return std::unexpected(sealed.error().display());
  if (auto written = co_await files::write_state_file(data_directory / kAuthorVaultFileName, *sealed); !written) {
    co_return std::unexpected(written.error().display());
  }
  co_return Outcome(std::move(identity));
}

}  // namespace ruded::app
