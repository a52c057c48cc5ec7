// How far a transaction of the payment wallet has got, read afresh from the network's
// endpoint (the chain, the receipt, the latest block): pending, confirming, confirmed or
// failed, with its confirmations.
//
// Native SEI on Sei Pacific-1 uses the endpoint the author configured; a legacy USDC network
// always its built-in one. A failure is a refusal of the page's texts (its chain, its
// network, its confirmation count) or the NativeError met. Keeps no state and takes no lock;
// requests run one after another.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "native/async/awaitable.hpp"
#include "native/wallet/wallet_network.hpp"

namespace ruded::wallet {

enum class TransactionStage : std::uint8_t { Pending, Confirming, Confirmed, Failed };

struct TransactionProgress {
  std::string transaction_hash;               // lower-cased
  std::optional<std::uint64_t> block_number;  // the receipt's; absent while pending
  std::uint64_t confirmations = 0;            // 0 while pending
  TransactionStage stage = TransactionStage::Pending;
  friend bool operator==(const TransactionProgress&, const TransactionProgress&) = default;
};

// The page's texts as it sent them. Below `required_confirmations` (decimal text, when
// given) a receipt is still confirming.
[[nodiscard]] async::awaitable<std::expected<TransactionProgress, WalletFailure>> wallet_transaction_progress(
    std::string rpc_url, std::string chain_id, std::string token_address, std::string transaction_hash,
    std::optional<std::string> required_confirmations);

}  // namespace ruded::wallet
