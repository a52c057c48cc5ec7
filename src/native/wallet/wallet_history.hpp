// The payment wallet's recent transfers on the network a page names, read afresh from the
// node on every call over the 10,000 newest blocks, at most 100 of them, newest block first.
//
// On a legacy USDC network the token's Transfer logs are read backwards in pages of 2,000
// blocks, incoming and outgoing together; one transfer per (transaction hash, log index),
// more than 500 fail. On the native SEI network whole blocks are read, at most 512, in
// batches of at most 32 run as tasks of their own, 15 s for all batches together; each
// transfer found is confirmed by its receipt. A block or receipt that could not be read
// and the end of the time allowed make the native result partial instead of failing it.
//
// Failures are PaymentNotFinal (the exchange's texts and those below); network choices
// that are refused are WalletRefusals. The secret is borrowed; nothing is kept between calls.
// Coroutines on the caller's task; they take no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native/async/awaitable.hpp"
#include "native/async/task_set.hpp"
#include "native/error/native_error.hpp"
#include "native/wallet/evm_rpc.hpp"
#include "native/wallet/token_logs.hpp"
#include "native/wallet/wallet_key.hpp"
#include "native/wallet/wallet_network.hpp"

namespace ruded::wallet {

inline constexpr std::uint64_t kHistoryWindowBlocks = 10'000;
inline constexpr std::uint64_t kTokenHistoryPageSpan = 2'000;
inline constexpr std::size_t kHistoryStopThreshold = 100;
inline constexpr std::size_t kHistoryResultCap = 100;
inline constexpr std::size_t kTokenHistoryEntryLimit = 500;
inline constexpr std::uint64_t kNativeHistoryBlockBudget = 512;
inline constexpr std::uint64_t kNativeHistoryBatchSize = 32;
inline constexpr std::chrono::seconds kNativeHistoryTimeAllowed{15};

inline constexpr std::string_view kInvalidIncomingHistory = "RPC returned invalid incoming token history";
inline constexpr std::string_view kInvalidOutgoingHistory = "RPC returned invalid outgoing token history";
inline constexpr std::string_view kTokenHistoryOverLimit = "RPC token history exceeds its limit";
inline constexpr std::string_view kNativeScanCoveredNothing = "RPC native history scan did not cover any blocks";

// The lowest block of the window: latest − 9,999, or 0.
[[nodiscard]] std::uint64_t history_lower_bound(std::uint64_t latest_block);
// The address as a 32-byte log topic: "0x", 24 zeros, the 40 digits lower-cased.
[[nodiscard]] std::string wallet_topic(std::string_view wallet_address);
// One page's "eth_getLogs" parameters: [{"address","fromBlock","toBlock","topics"}], the
// wallet topic as recipient (incoming) or as sender.
[[nodiscard]] std::string token_log_query(std::string_view token_address, std::uint64_t from_block,
                                          std::uint64_t to_block, std::string_view wallet_address, bool incoming);

// Up to 100 transfers of the wallet in the token's logs, newest block first; within a block
// in (hash text, log index) order.
[[nodiscard]] async::awaitable<Result<std::vector<WalletHistoryTransfer>>> load_token_transfer_history(
    const EvmWalletRpc& endpoint, std::string wallet_address);

// What one block task found: the block's confirmed wallet transfers in transaction order,
// and how many it left out because their receipt did not confirm them.
struct NativeBlockTransfers {
  std::vector<WalletHistoryTransfer> transfers;
  std::uint64_t skipped_receipts = 0;
};

// Reads one block with full transactions and confirms each wallet transfer by its receipt
// (status 1 kept, 0 dropped, anything else skipped). The endpoint must outlive the call.
[[nodiscard]] async::awaitable<Result<NativeBlockTransfers>> fetch_native_history_block(
    const NativeSeiWalletRpc& endpoint, std::string wallet_address, std::uint64_t block, std::uint64_t latest_block);

// The native scan's bounds; tests shorten the time allowed.
struct NativeHistoryLimits {
  std::uint64_t block_budget = kNativeHistoryBlockBudget;
  std::chrono::steady_clock::duration time_allowed = kNativeHistoryTimeAllowed;
};

// The transfers found, newest block first, and whether the scan covered less than it meant
// to (only the native scan can).
struct WalletTransferHistory {
  std::vector<WalletHistoryTransfer> transfers;
  bool partial = false;
};

// One finished block task as the scan learns of it; `transfers` is absent for a task that
// failed or ended abnormally.
struct NativeBlockOutcome {
  std::uint64_t block = 0;
  std::optional<NativeBlockTransfers> transfers;
};
struct NativeBlockInbox;  // where the tasks of one batch leave their outcomes

// Starts one fetch_native_history_block task per block from `low` to `high` in `tasks`,
// each leaving its outcome in `inbox`. The endpoint must outlive the tasks.
void spawn_native_history_fetches(async::TaskSet& tasks, const std::shared_ptr<NativeBlockInbox>& inbox,
                                  const NativeSeiWalletRpc& endpoint, const std::string& wallet_address,
                                  std::uint64_t low, std::uint64_t high, std::uint64_t latest_block);

// Up to 100 transfers of the native coin, newest block first, and whether the scan covered
// less than it meant to. Fails only when the chain check or the latest block fails, or when
// no block could be read.
[[nodiscard]] async::awaitable<Result<WalletTransferHistory>> load_native_transfer_history(
    const NativeSeiWalletRpc& endpoint, std::string wallet_address, NativeHistoryLimits limits = {});

// The history the page asked for: the network resolved from the page's chain ID and token
// as the overview resolves it (InvalidChainId, UnsupportedNetwork); the page's URL is used
// only on the native network.
[[nodiscard]] async::awaitable<std::expected<WalletTransferHistory, WalletFailure>> load_wallet_history(
    std::string rpc_url, std::string chain_id, std::string token_address, const PaymentWalletSecret& secret);

}  // namespace ruded::wallet
