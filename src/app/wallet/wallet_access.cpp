/*
 * Gets the author's wallet secret out of the vault and uses it to load balances.
 * author_wallet_state takes operation_lock, asks author_service_running whether sharing is on,
 * passes that answer to unlock_author_wallet, and gives the secret to collect_author_wallet_state.
 * The operation lock comes first and the session lock is taken inside it, an order that other code
 * taking both must keep.
 */
#include "app/wallet/wallet_access.hpp"

#include <optional>
#include <utility>

#include "app/backup/publisher_export.hpp"
#include "app/errors/error_texts.hpp"
#include "app/vaults/author_vault_access.hpp"
#include "native/payment/wallet_networks.hpp"
#include "native/vault/vault.hpp"
#include "native/wallet/wallet_balances.hpp"

namespace ruded::app {

async::awaitable<std::expected<wallet::PaymentWalletSecret, std::string>> unlock_author_wallet(
    std::filesystem::path data_directory, std::string_view passphrase, bool service_running) {
  if (!vault::check_passphrase(passphrase)) co_return std::unexpected(std::string(kPassphraseTooShort));
  auto vault =
      co_await open_author_vault(std::move(data_directory), passphrase,
                                 service_running ? LegacyWalletCreation::Refused : LegacyWalletCreation::Allowed);
  if (!vault) {
    // The match is on the sentence itself, so open_author_vault must keep returning this constant
    // for the replacement to work.
    if (vault.error() == kCreatePublisherFirst) co_return std::unexpected(std::string(kRestoreIdentityFirst));
    co_return std::unexpected(std::move(vault.error()));
  }
  // Guards the dereference below, whatever the opening returned.
  if (!vault->payload.payment_wallet) co_return std::unexpected(std::string(kPaymentWalletUnavailable));
  co_return *vault->payload.payment_wallet;  // a wiping copy; the record wipes its own
}

async::awaitable<bool> author_service_running(AuthorNetworkState& author_network) {
  auto session = co_await author_network.service_session.lock();
  co_return *session != nullptr;
}

async::awaitable<std::expected<contract::AuthorWalletOverview, std::string>> collect_author_wallet_state(
    std::string rpc_url, std::string_view chain_id, std::string_view token_address,
    const wallet::PaymentWalletSecret& secret) {
  // The choice needs just the chain and token texts, so a refused network ends here, before the
  // RPC URL is used or a balance requested.
  auto choice = choose_wallet_network(chain_id, token_address);
  if (!choice) co_return std::unexpected(wallet_refusal_sentence(choice.error()));
  auto network = open_wallet_network(*choice, std::move(rpc_url), token_address);
  if (!network) co_return std::unexpected(wallet_failure_text(network.error()));
  contract::AuthorWalletOverview overview;
  // The handle holds one of two network kinds; each has its own balance loader and view, and both
  // fill the same overview field.
  if (const auto* native = std::get_if<NativeSeiWalletHandle>(&*network)) {
    auto balances = co_await wallet::load_native_sei_wallet_balances(**native, secret);
    if (!balances) co_return std::unexpected(balances.error().display());
    overview.wallet = native_sei_wallet_state_view(std::move(*balances));
  } else {
    auto balances = co_await wallet::load_evm_wallet_balances(*std::get<EvmWalletHandle>(*network), secret);
    if (!balances) co_return std::unexpected(balances.error().display());
    overview.wallet = evm_wallet_state_view(std::move(*balances));
  }
  co_return overview;
}

async::awaitable<std::expected<contract::AuthorWalletOverview, std::string>> author_wallet_state(
    AuthorNetworkState& author_network, std::filesystem::path data_directory, std::string_view passphrase,
    std::string rpc_url, std::string chain_id, std::string token_address) {
  auto operation = co_await author_network.operation_lock.lock();
  // Read under operation_lock, so the flag still holds when the unlock decides whether a missing
  // wallet may be created.
  const bool running = co_await author_service_running(author_network);
  // Declared outside the block so that the secret outlives unlocked, which is destroyed at the
  // closing brace, before the slow network calls begin.
  std::optional<wallet::PaymentWalletSecret> secret;
  {
    auto unlocked = co_await unlock_author_wallet(std::move(data_directory), passphrase, running);
    if (!unlocked) co_return std::unexpected(std::move(unlocked.error()));
    secret.emplace(std::move(*unlocked));
  }
  auto overview = co_await collect_author_wallet_state(std::move(rpc_url), chain_id, token_address, *secret);
  secret.reset();  // wiped while the lock is still held
  co_return overview;
}

}  // namespace ruded::app
