/*
 * Opens the author record from its file and seals it back. Opening reads the bytes, unlocks them
 * on the blocking pool and returns at once when a payment wallet is present; otherwise it adds one
 * and goes through store_author_vault before handing the record out. Both coroutines hold the
 * passphrase as a view, so its bytes must outlive the await.
 */
#include "app/vaults/author_vault_access.hpp"

#include <utility>

#include "app/errors/error_texts.hpp"
#include "native/files/blocking_io.hpp"
#include "native/files/optional_file.hpp"
#include "native/files/state_file.hpp"
#include "native/vault/author_vault_file.hpp"

namespace ruded::app {

async::awaitable<std::expected<author::AuthorVault, std::string>> open_author_vault(
    std::filesystem::path data_directory, std::string_view passphrase, LegacyWalletCreation creation) {
  using Outcome = std::expected<author::AuthorVault, std::string>;
  const std::filesystem::path path = data_directory / kAuthorVaultFileName;
  auto file = co_await files::read_optional_state_file(path, files::kVaultFileReadLimit);
  // A failed read and an absent file give the same text; unlock_author_wallet compares against
  // this constant to swap in its own sentence.
  if (!file || !*file) co_return std::unexpected(std::string(kCreatePublisherFirst));

  // The reference to file holds because this coroutine stays suspended, with its frame alive,
  // until the unlock ends.
  auto unlock = [&file, passphrase]() -> Result<author::AuthorVault> {
    return vault::unlock_author_vault(**file, passphrase, payment::free_rail());
  };
  auto unlocked = co_await files::run_blocking_io(std::move(unlock));
  file->reset();
  if (!unlocked) co_return std::unexpected(std::string(kPublisherPassphraseIncorrect));
  if (unlocked->payload.payment_wallet) co_return Outcome(std::move(*unlocked));
  if (creation == LegacyWalletCreation::Refused) co_return std::unexpected(std::string(kStopServiceBeforeLegacyWallet));

  if (auto wallet = author::ensure_author_payment_wallet(*unlocked); !wallet) {
    co_return std::unexpected(wallet.error().display());
  }
  // Stored before it is returned, so a wallet that could not be saved does not reach the caller.
  if (auto stored = co_await store_author_vault(std::move(data_directory), passphrase, *unlocked); !stored) {
    co_return std::unexpected(std::move(stored.error()));
  }
  co_return Outcome(std::move(*unlocked));
}

async::awaitable<std::expected<void, std::string>> store_author_vault(std::filesystem::path data_directory,
                                                                      std::string_view passphrase,
                                                                      const author::AuthorVault& vault) {
  auto seal = [&vault, passphrase]() { return vault::seal_vault(vault, passphrase); };
  auto sealed = co_await files::run_blocking_io(std::move(seal));
  if (!sealed) co_return std::unexpected(sealed.error().display());
  if (auto written = co_await files::write_state_file(data_directory / kAuthorVaultFileName, *sealed); !written) {
    co_return std::unexpected(written.error().display());
  }
  co_return std::expected<void, std::string>();
}

}  // namespace ruded::app
