// The wallet's contract with the pages: its six commands (name, how each runs, its
// decoded arguments and their order) and the records they answer with, written as compact
// JSON by to_json_text (json_record.hpp): keys in the order below, every key always
// written, an absent optional value as null. Amounts, chain ids, block numbers,
// confirmation counts and nonces are decimal texts, hashes and addresses lower-case hex.
//
//   author_wallet_state                 AuthorWalletOverview (its transfer list empty)
//   author_wallet_history               WalletHistoryView
//   prepare_author_wallet_send          WalletSendPreparationView
//   confirm_author_wallet_send          WalletSendSubmission
//   wallet_transaction_status           WalletTransactionStatus
//   generate_wallet_receive_qr          the PNG as a JSON array of byte values
//
// The bodies are registered by wallet_commands.cpp, which also makes the records from the
// core's values. Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/commands/argument_decoding.hpp"
#include "native/crypto/secure_buffer.hpp"
#include "native/records/json_codec_instances.hpp"
#include "native/records/json_record.hpp"
#include "native/records/record.hpp"

// The records the pages receive, one namespace for every feature's contract.
namespace ruded::app::contract {

using records::field;
using records::For;
using records::null_when_absent;
using records::record;
using records::UnknownKeys;

struct WalletStateView {
  std::string address;
  std::string chain_id;
  std::string token;
  std::string native_balance_wei;
  std::string token_balance_minor;
  std::string pending_nonce;
  friend bool operator==(const WalletStateView&, const WalletStateView&) = default;
};
constexpr auto describe(For<WalletStateView>) {
  using R = WalletStateView;
  return record<R>("WalletStateView", UnknownKeys::Refuse, field("address", &R::address),
                   field("chainId", &R::chain_id), field("token", &R::token),
                   field("nativeBalanceWei", &R::native_balance_wei),
                   field("tokenBalanceMinor", &R::token_balance_minor), field("pendingNonce", &R::pending_nonce));
}

struct WalletTransferView {
  std::string transaction_hash;
  std::string block_number;
  std::string confirmations;
  std::string direction;
  std::string counterparty;
  std::string amount_minor;
  friend bool operator==(const WalletTransferView&, const WalletTransferView&) = default;
};
constexpr auto describe(For<WalletTransferView>) {
  using R = WalletTransferView;
  return record<R>("WalletTransferView", UnknownKeys::Refuse, field("transactionHash", &R::transaction_hash),
                   field("blockNumber", &R::block_number), field("confirmations", &R::confirmations),
                   field("direction", &R::direction), field("counterparty", &R::counterparty),
                   field("amountMinor", &R::amount_minor));
}

struct AuthorWalletOverview {
  WalletStateView wallet;
  std::vector<WalletTransferView> transfers;
  friend bool operator==(const AuthorWalletOverview&, const AuthorWalletOverview&) = default;
};
constexpr auto describe(For<AuthorWalletOverview>) {
  using R = AuthorWalletOverview;
  return record<R>("AuthorWalletOverview", UnknownKeys::Refuse, field("wallet", &R::wallet),
                   field("transfers", &R::transfers));
}

struct WalletHistoryView {
  std::vector<WalletTransferView> transfers;
  bool partial = false;
  friend bool operator==(const WalletHistoryView&, const WalletHistoryView&) = default;
};
constexpr auto describe(For<WalletHistoryView>) {
  using R = WalletHistoryView;
  return record<R>("WalletHistoryView", UnknownKeys::Refuse, field("transfers", &R::transfers),
                   field("partial", &R::partial));
}

struct WalletSendPreparationView {
  std::optional<std::string> preparation_id;
  WalletStateView wallet;
  std::string recipient;
  std::string amount_minor;
  std::optional<std::string> maximum_fee_wei;
  std::string readiness;
  friend bool operator==(const WalletSendPreparationView&, const WalletSendPreparationView&) = default;
};
constexpr auto describe(For<WalletSendPreparationView>) {
  using R = WalletSendPreparationView;
  return record<R>("WalletSendPreparationView", UnknownKeys::Refuse,
                   field("preparationId", &R::preparation_id, null_when_absent), field("wallet", &R::wallet),
                   field("recipient", &R::recipient), field("amountMinor", &R::amount_minor),
                   field("maximumFeeWei", &R::maximum_fee_wei, null_when_absent),
                   field("readiness", &R::readiness));
}

struct WalletTransactionStatus {
  std::string transaction_hash;
  std::optional<std::string> block_number;
  std::string confirmations;
  std::string status;
  friend bool operator==(const WalletTransactionStatus&, const WalletTransactionStatus&) = default;
};
constexpr auto describe(For<WalletTransactionStatus>) {
  using R = WalletTransactionStatus;
  return record<R>("WalletTransactionStatus", UnknownKeys::Refuse, field("transactionHash", &R::transaction_hash),
                   field("blockNumber", &R::block_number, null_when_absent),
                   field("confirmations", &R::confirmations), field("status", &R::status));
}

// The reply of a submitted withdrawal.
struct WalletSendSubmission {
  std::string transaction_hash;
  bool accepted_by_rpc = false;
  friend bool operator==(const WalletSendSubmission&, const WalletSendSubmission&) = default;
};
constexpr auto describe(For<WalletSendSubmission>) {
  using R = WalletSendSubmission;
  return record<R>("WalletSendSubmission", UnknownKeys::Refuse, field("transactionHash", &R::transaction_hash),
                   field("acceptedByRpc", &R::accepted_by_rpc));
}

}  // namespace ruded::app::contract

// What the core reads, declared where it is defined (payment/wallet_networks.hpp,
// wallet/token_logs.hpp, wallet/wallet_history.hpp, wallet/transaction_status.hpp).
namespace ruded::payment {
struct EvmWalletBalances;
struct NativeSeiWalletBalances;
enum class WalletRefusal : std::uint8_t;
}  // namespace ruded::payment
namespace ruded::wallet {
struct WalletHistoryTransfer;
struct WalletTransferHistory;
struct TransactionProgress;
}  // namespace ruded::wallet

namespace ruded::app {

// The records made from it (in wallet_commands.cpp): numbers as decimal texts; on the
// native network `token` is "SEI" and the one balance fills both balance members; a
// transfer's direction is "outgoing" or "incoming"; a transaction's status "pending",
// "confirming", "confirmed" or "failed".
[[nodiscard]] contract::WalletStateView evm_wallet_state_view(payment::EvmWalletBalances balances);
[[nodiscard]] contract::WalletStateView native_sei_wallet_state_view(payment::NativeSeiWalletBalances balances);
[[nodiscard]] contract::WalletTransferView wallet_transfer_view(wallet::WalletHistoryTransfer transfer);
[[nodiscard]] contract::WalletHistoryView wallet_history_view(wallet::WalletTransferHistory history);
[[nodiscard]] contract::WalletTransactionStatus transaction_status_view(wallet::TransactionProgress progress);

// The sentence the page shows for each of the core's refusals of its texts:
//   InvalidChainId            "Enter a valid Sei chain ID."
//   UnsupportedNetwork        "This build only supports Sei Pacific-1 (chain 1329 and asset SEI)."
//   InvalidConfirmationCount  "The signed offer has an invalid confirmation count."
[[nodiscard]] std::string wallet_refusal_sentence(payment::WalletRefusal refusal);

}  // namespace ruded::app

namespace ruded::app::commands {

struct AuthorWalletState {
  static constexpr std::string_view kName = "author_wallet_state";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    crypto::SecureString passphrase;  // the device secret
    std::string rpc_url;
    std::string chain_id;
    std::string token_address;
  };
  static constexpr auto kParams =
      std::make_tuple(device_secret(&Args::passphrase), arg("rpcUrl", &Args::rpc_url), arg("chainId", &Args::chain_id),
                      arg("tokenAddress", &Args::token_address));
};

struct AuthorWalletHistory {
  static constexpr std::string_view kName = "author_wallet_history";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    crypto::SecureString passphrase;  // the device secret
    std::string rpc_url;
    std::string chain_id;
    std::string token_address;
  };
  static constexpr auto kParams =
      std::make_tuple(device_secret(&Args::passphrase), arg("rpcUrl", &Args::rpc_url), arg("chainId", &Args::chain_id),
                      arg("tokenAddress", &Args::token_address));
};

struct PrepareAuthorWalletSend {
  static constexpr std::string_view kName = "prepare_author_wallet_send";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    crypto::SecureString passphrase;  // the device secret
    std::string rpc_url;
    std::string chain_id;
    std::string token_address;
    std::string recipient;
    std::string amount_minor;
  };
  static constexpr auto kParams =
      std::make_tuple(device_secret(&Args::passphrase), arg("rpcUrl", &Args::rpc_url), arg("chainId", &Args::chain_id),
                      arg("tokenAddress", &Args::token_address), arg("recipient", &Args::recipient),
                      arg("amountMinor", &Args::amount_minor));
};

struct ConfirmAuthorWalletSend {
  static constexpr std::string_view kName = "confirm_author_wallet_send";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    std::string preparation_id;
  };
  static constexpr auto kParams = std::make_tuple(arg("preparationId", &Args::preparation_id));
};

struct WalletTransactionStatus {
  static constexpr std::string_view kName = "wallet_transaction_status";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    std::string rpc_url;
    std::string chain_id;
    std::string token_address;
    std::string transaction_hash;
    std::optional<std::string> required_confirmations;
  };
  static constexpr auto kParams = std::make_tuple(
      arg("rpcUrl", &Args::rpc_url), arg("chainId", &Args::chain_id), arg("tokenAddress", &Args::token_address),
      arg("transactionHash", &Args::transaction_hash), arg("requiredConfirmations", &Args::required_confirmations));
};

struct GenerateWalletReceiveQr {
  static constexpr std::string_view kName = "generate_wallet_receive_qr";
  static constexpr Runs kRuns = Runs::Inline;
  struct Args {
    std::string address;
  };
  static constexpr auto kParams = std::make_tuple(arg("address", &Args::address));
};

}  // namespace ruded::app::commands

// One copy of each JSON writer, in wallet_commands.cpp.
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::app::contract::WalletStateView);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::app::contract::WalletTransferView);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::app::contract::AuthorWalletOverview);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::app::contract::WalletHistoryView);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::app::contract::WalletSendPreparationView);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::app::contract::WalletTransactionStatus);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::app::contract::WalletSendSubmission);
