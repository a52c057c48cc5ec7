// The body of the `wallet_transaction_status` command: how far a transaction of the payment
// wallet has got, read afresh from the network's endpoint (the chain, the receipt, the
// latest block) as "pending", "confirming", "confirmed" or "failed" with its confirmations.
//
// Native SEI on Sei Pacific-1 uses the endpoint the author configured; a legacy USDC network
// always its built-in one. Every failure is one text for the page: a fixed sentence, or a
// NativeError's display text. Keeps no state and takes no lock; requests run one after
// another.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "native/async/awaitable.hpp"
#include "native/records/ipc/results.hpp"

namespace ruded::wallet {

inline constexpr std::string_view kInvalidChainIdSentence = "Enter a valid Sei chain ID.";
inline constexpr std::string_view kInvalidConfirmationCountSentence =
    "The signed offer has an invalid confirmation count.";

struct TransactionStatusQuery {
  std::string rpc_url;
  std::string chain_id;
  std::string token_address;
  std::string transaction_hash;
  std::optional<std::string> required_confirmations;
};

[[nodiscard]] async::awaitable<std::expected<records::ipc::WalletTransactionStatus, std::string>>
wallet_transaction_status(TransactionStatusQuery query);

}  // namespace ruded::wallet
