#include "app/wallet/wallet_access.hpp"

#include <optional>
#include <utility>

#include "app/backup/publisher_export.hpp"
#include "app/errors/error_texts.hpp"
#include "app/vaults/author_vault_access.hpp"
#include "native/records/cbor_decoder.hpp"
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
    if (vault.error() == kCreatePublisherFirst) co_return std::unexpected(std::string(kRestoreIdentityFirst));
    co_return std::unexpected(std::move(vault.error()));
  }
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
  auto choice = choose_wallet_network(chain_id, token_address);
  if (!choice) co_return std::unexpected(std::move(choice.error()));
  auto network = open_wallet_network(*choice, std::move(rpc_url), token_address);
  if (!network) co_return std::unexpected(std::move(network.error()));
  contract::AuthorWalletOverview overview;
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
  const bool running = co_await author_service_running(author_network);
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

contract::WalletStateView evm_wallet_state_view(payment::EvmWalletBalances balances) {
  return {std::move(balances.address),
          std::to_string(balances.chain_id),
          std::move(balances.token_address),
          records::decimal(balances.native_balance),
          records::decimal(balances.token_balance),
          std::to_string(balances.nonce)};
}

contract::WalletStateView native_sei_wallet_state_view(payment::NativeSeiWalletBalances balances) {
  const std::string balance = records::decimal(balances.balance);
  return {std::move(balances.address),   std::to_string(balances.chain_id), "SEI", balance, balance,
          std::to_string(balances.nonce)};
}

contract::WalletTransferView wallet_transfer_view(wallet::WalletHistoryTransfer transfer) {
  return {std::move(transfer.transaction_hash),   std::to_string(transfer.block_number),
          std::to_string(transfer.confirmations), transfer.outgoing ? "outgoing" : "incoming",
          std::move(transfer.counterparty),       records::decimal(transfer.amount)};
}

contract::WalletHistoryView wallet_history_view(wallet::WalletTransferHistory history) {
  contract::WalletHistoryView view;
  view.transfers.reserve(history.transfers.size());
  for (auto& transfer : history.transfers) view.transfers.push_back(wallet_transfer_view(std::move(transfer)));
  view.partial = history.partial;
  return view;
}

contract::WalletTransactionStatus transaction_status_view(wallet::TransactionProgress progress) {
  contract::WalletTransactionStatus status;
  status.transaction_hash = std::move(progress.transaction_hash);
  if (progress.block_number) status.block_number = std::to_string(*progress.block_number);
  status.confirmations = std::to_string(progress.confirmations);
  switch (progress.stage) {
    case wallet::TransactionStage::Pending:
      status.status = "pending";
      break;
    case wallet::TransactionStage::Confirming:
      status.status = "confirming";
      break;
    case wallet::TransactionStage::Confirmed:
      status.status = "confirmed";
      break;
    case wallet::TransactionStage::Failed:
      status.status = "failed";
      break;
  }
  return status;
}

}  // namespace ruded::app
