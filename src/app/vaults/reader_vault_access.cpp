/*
 * Turns the reader file, or its absence, into a library that has a payment wallet and passes the
 * cache limit check. open_reader_vault loads or starts the library, completes it, checks it, and
 * calls save_reader_vault when the wallet is new. Saving seals on the blocking pool first, so a
 * sealing failure leaves the stored file alone.
 */
#include "app/vaults/reader_vault_access.hpp"

#include <utility>

#include "app/errors/error_texts.hpp"
#include "native/author/author_vault.hpp"
#include "native/files/blocking_io.hpp"
#include "native/files/directories.hpp"
#include "native/files/optional_file.hpp"
#include "native/files/state_file.hpp"
#include "native/vault/reader_vault_file.hpp"
#include "native/vault/vault.hpp"

namespace ruded::app {

records::ReaderLibrary new_reader_vault() { return records::ReaderLibrary{}; }

async::awaitable<std::expected<records::ReaderLibrary, std::string>> open_reader_vault(
    std::filesystem::path data_directory, std::string_view passphrase) {
  using Outcome = std::expected<records::ReaderLibrary, std::string>;
  if (!vault::check_passphrase(passphrase)) co_return std::unexpected(std::string(kPassphraseTooShort));

  if (auto created = co_await files::create_directories(data_directory); !created) {
    co_return std::unexpected(created.error().display());
  }

  auto file = co_await files::read_optional_state_file(data_directory / kReaderVaultFileName, files::kVaultFileReadLimit);
  // Unlike the author side, a read failure is kept apart from an absent file: treating it as
  // absent would start an empty library and save it over the existing one.
  if (!file) co_return std::unexpected(file.error().display());
  records::ReaderLibrary library;
  if (!*file) {
    library = new_reader_vault();
  } else {
    auto open = [&file, passphrase]() { return vault::open_reader_library_vault(**file, passphrase); };
    auto opened = co_await files::run_blocking_io(std::move(open));
    if (!opened) co_return std::unexpected(std::string(kReaderPassphraseIncorrect));
    library = std::move(*opened);
  }

  // Read before the next call, which fills the wallet in; afterwards the two cases would look the
  // same.
  const bool had_wallet = library.payment_wallet.has_value();
  if (auto wallet = author::ensure_reader_payment_wallet(library); !wallet) {
    co_return std::unexpected(wallet.error().display());
  }
  // Applies to a new library and an opened one alike, and comes before the save so that a refused
  // library is not written.
  if (auto limits = vault::check_cache_limits(library.preferences); !limits) {
    co_return std::unexpected(limits.error().display());
  }
  // A new library starts without a wallet, so first use always reaches this save; one opened with
  // its wallet is returned without rewriting the file.
  if (!had_wallet) {
    if (auto saved = co_await save_reader_vault(std::move(data_directory), passphrase, library); !saved) {
      co_return std::unexpected(std::move(saved.error()));
    }
  }
  co_return Outcome(std::move(library));
}

async::awaitable<std::expected<void, std::string>> save_reader_vault(std::filesystem::path data_directory,
                                                                     std::string_view passphrase,
                                                                     const records::ReaderLibrary& library) {
  auto seal = [&library, passphrase]() { return vault::seal_reader_library_vault(library, passphrase); };
  auto sealed = co_await files::run_blocking_io(std::move(seal));
  if (!sealed) co_return std::unexpected(sealed.error().display());
  if (auto written = co_await files::write_state_file(data_directory / kReaderVaultFileName, *sealed); !written) {
    co_return std::unexpected(written.error().display());
  }
  co_return std::expected<void, std::string>();
}

}  // namespace ruded::app
