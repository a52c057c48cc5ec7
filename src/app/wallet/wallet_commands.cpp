/*
 * Turns the core's wallet values into the text records the pages receive, and binds the wallet
 * commands to the code that answers them. A body that answers with a record moves its decoded
 * arguments into the core call, awaits it, and returns either an error text as the unexpected
 * value or the record, written to JSON text and parsed back into a JsonValue. Core failures arrive
 * as a variant, which wallet_failure_text flattens into one sentence. The history command is
 * registered through its own function, because its unlock step is a parameter.
 */
#include "app/wallet/wallet_commands.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "app/shell/app.hpp"
#include "app/wallet/receive_qr.hpp"
#include "app/wallet/wallet_access.hpp"
#include "app/wallet/wallet_contract.hpp"
#include "app/wallet/wallet_send.hpp"
#include "native/payment/wallet_networks.hpp"
#include "native/records/cbor_decoder.hpp"
#include "native/records/json_record.hpp"
#include "native/wallet/token_logs.hpp"
#include "native/wallet/transaction_status.hpp"
#include "native/wallet/wallet_history.hpp"

// The header announces the JSON writers of these records as defined here, so a record added to its
// list needs a matching line in this one.
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::app::contract::WalletStateView);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::app::contract::WalletTransferView);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::app::contract::AuthorWalletOverview);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::app::contract::WalletHistoryView);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::app::contract::WalletSendPreparationView);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::app::contract::WalletTransactionStatus);
RUDED_RECORD_JSON_CODECS_DEFINE(ruded::app::contract::WalletSendSubmission);

namespace ruded::app {

// Fills the record by position: all six members are strings, so two swapped values would still
// compile. The order must follow the declaration of WalletStateView.
contract::WalletStateView evm_wallet_state_view(payment::EvmWalletBalances balances) {
  return {std::move(balances.address),
          std::to_string(balances.chain_id),
          std::move(balances.token_address),
          records::decimal(balances.native_balance),
          records::decimal(balances.token_balance),
          std::to_string(balances.nonce)};
}

contract::WalletStateView native_sei_wallet_state_view(payment::NativeSeiWalletBalances balances) {
  // Formatted once and used twice: a balance of 2500 reads "2500" both as the native and as the
  // token balance.
  const std::string balance = records::decimal(balances.balance);
  return {std::move(balances.address),   std::to_string(balances.chain_id), "SEI", balance, balance,
          std::to_string(balances.nonce)};
}

// Positional as well, in the member order of WalletTransferView; the outgoing flag becomes the
// direction word.
contract::WalletTransferView wallet_transfer_view(wallet::WalletHistoryTransfer transfer) {
  return {std::move(transfer.transaction_hash),   std::to_string(transfer.block_number),
          std::to_string(transfer.confirmations), transfer.outgoing ? "outgoing" : "incoming",
          std::move(transfer.counterparty),       records::decimal(transfer.amount)};
}

// Keeps the transfers in the order the history holds them and carries the partial flag over
// unchanged.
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
  // Without a block number the member stays absent and is written as null, while confirmations is
  // always a text.
  if (progress.block_number) status.block_number = std::to_string(*progress.block_number);
  status.confirmations = std::to_string(progress.confirmations);
  // There is no default label, so a compiler that warns about switches can point at a stage added
  // later; such a stage would leave the status word empty.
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

std::string wallet_refusal_sentence(payment::WalletRefusal refusal) {
  switch (refusal) {
    case payment::WalletRefusal::InvalidChainId:
      return "Enter a valid Sei chain ID.";
    case payment::WalletRefusal::UnsupportedNetwork: {
      // Label, chain id and symbol are read from the active network, so the sentence follows that
      // entry instead of repeating its values.
      const payment::WalletNetwork& sei = payment::active_wallet_network();
      return "This build only supports " + std::string(sei.label) + " (chain " + std::to_string(sei.chain_id) +
             " and asset " + std::string(sei.token_symbol) + ").";
    }
    case payment::WalletRefusal::InvalidConfirmationCount:
      return "The signed offer has an invalid confirmation count.";
  }
  // Reached only by a value that is none of the enumerators above; the sentence is then empty.
  return {};
}

std::string wallet_failure_text(const wallet::WalletFailure& failure) {
  if (const auto* refusal = std::get_if<payment::WalletRefusal>(&failure)) return wallet_refusal_sentence(*refusal);
  // std::get throws if the variant holds another type, so a further alternative in WalletFailure
  // would need its own branch before this line.
  return std::get<NativeError>(failure).display();
}

void register_wallet_commands(commands::CommandBodies& bodies) {
  using namespace commands;
  using boost::asio::awaitable;
  bodies.set<AuthorWalletState>([](App& app, AuthorWalletState::Args args) -> awaitable<CommandResult> {
    // args is a by-value parameter and lives in the coroutine frame, so the view of the passphrase
    // stays valid across the co_await while the other members are moved out.
    auto overview =
        co_await author_wallet_state(*app.states().author_network, app.data_directory(), args.passphrase.view(),
                                     std::move(args.rpc_url), std::move(args.chain_id), std::move(args.token_address));
    if (!overview) co_return std::unexpected(std::move(overview.error()));
    co_return JsonValue::parse(records::to_json_text(*overview));
  });
  // Supplies the real unlock. The lambda is no coroutine itself; it only hands on the awaitable
  // that unlock_author_wallet returns.
  register_author_wallet_history(
      bodies, [](std::filesystem::path directory, std::string_view passphrase, bool service_running) {
        return unlock_author_wallet(std::move(directory), passphrase, service_running);
      });
  bodies.set<PrepareAuthorWalletSend>([](App& app, PrepareAuthorWalletSend::Args args) -> awaitable<CommandResult> {
    auto view = co_await prepare_author_wallet_send(*app.states().author_network, app.data_directory(),
                                                    args.passphrase.view(), std::move(args.rpc_url),
                                                    std::move(args.chain_id), std::move(args.token_address),
                                                    std::move(args.recipient), std::move(args.amount_minor));
    if (!view) co_return std::unexpected(std::move(view.error()));
    co_return JsonValue::parse(records::to_json_text(*view));
  });
  bodies.set<ConfirmAuthorWalletSend>([](App& app, ConfirmAuthorWalletSend::Args args) -> awaitable<CommandResult> {
    // Only the id comes from the page. The signed bytes and the network are taken from the slot,
    // so what is broadcast is what was prepared.
    auto sent = co_await submit_wallet_preparation(std::move(args.preparation_id),
                                                   app.states().author_network->wallet_send_preparation);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    // accepted_by_rpc may be false in a successful reply: the request may have reached the node,
    // but its answer did not confirm the hash.
    co_return JsonValue::parse(
        records::to_json_text(contract::WalletSendSubmission{sent->transaction_hash, sent->accepted_by_rpc}));
  });
  // Needs neither the vault nor a lock, since it works from the page's arguments alone.
  bodies.set<commands::WalletTransactionStatus>(
      [](App&, commands::WalletTransactionStatus::Args args) -> awaitable<CommandResult> {
        auto progress = co_await wallet::wallet_transaction_progress(
            std::move(args.rpc_url), std::move(args.chain_id), std::move(args.token_address),
            std::move(args.transaction_hash), std::move(args.required_confirmations));
        if (!progress) co_return std::unexpected(wallet_failure_text(progress.error()));
        co_return JsonValue::parse(records::to_json_text(transaction_status_view(std::move(*progress))));
      });
  // Returns its result directly instead of an awaitable, in keeping with Runs::Inline in the
  // command's declaration.
  bodies.set<GenerateWalletReceiveQr>([](App&, GenerateWalletReceiveQr::Args args) -> CommandResult {
    return generate_wallet_receive_qr(args.address);
  });
}

void register_author_wallet_history(commands::CommandBodies& bodies, AuthorWalletUnlock unlock) {
  using namespace commands;
  using boost::asio::awaitable;
  // unlock is a capture, not part of the coroutine frame, so the stored closure must outlive each
  // call that is still running.
  bodies.set<AuthorWalletHistory>(
      [unlock = std::move(unlock)](App& app, AuthorWalletHistory::Args args) -> awaitable<CommandResult> {
        AuthorNetworkState& network = *app.states().author_network;
        // Declared outside the block so that the secret outlives the lock; optional, so that it
        // can be destroyed at a chosen point.
        std::optional<ruded::wallet::PaymentWalletSecret> secret;
        {
          auto operation = co_await network.operation_lock.lock();
          // Read under the same lock as the unlock that uses the answer, so both fall into one
          // critical section.
          const bool service_running = co_await author_service_running(network);
          auto unlocked = co_await unlock(app.data_directory(), args.passphrase.view(), service_running);
          if (!unlocked) co_return std::unexpected(std::move(unlocked.error()));
          secret.emplace(std::move(*unlocked));
        }
        // The scan may take long: no lock from here on.
        auto history = co_await ruded::wallet::load_wallet_history(
            std::move(args.rpc_url), std::move(args.chain_id), std::move(args.token_address), *secret);
        // Done before the result is looked at, so a failed scan drops the secret at the same point
        // as a successful one.
        secret.reset();  // the secret's own storage wipes it
        if (!history) co_return std::unexpected(wallet_failure_text(history.error()));
        co_return JsonValue::parse(records::to_json_text(wallet_history_view(std::move(*history))));
      });
}

}  // namespace ruded::app
