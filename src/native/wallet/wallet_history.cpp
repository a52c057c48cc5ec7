// In the sanitizer build GCC 12 also follows the channel's cancellation path, which moves a
// value-initialised block outcome, and reports its vector as maybe uninitialised: a false
// positive. (Clang has no such warning.)
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "native/wallet/wallet_history.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <expected>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "native/async/deadline.hpp"
#include "native/records/json_writer.hpp"
#include "native/wallet/evm_text.hpp"
#include "native/wallet/rpc_group.hpp"
#include "native/wallet/rpc_quantity.hpp"
#include "native/wallet/wallet_network.hpp"

namespace ruded::wallet {

namespace {

using records::JsonView;

NativeError not_final(std::string_view detail) { return NativeError::payment_not_final(std::string(detail)); }

// Newest block first; one block's transfers keep the order they were gathered in.
std::vector<WalletHistoryTransfer> newest_first(std::vector<WalletHistoryTransfer> transfers) {
  std::ranges::stable_sort(transfers, std::ranges::greater{}, &WalletHistoryTransfer::block_number);
  // Cutting after the sort drops the oldest transfers. Within the block where the cut falls, those
  // gathered last go first.
  if (transfers.size() > kHistoryResultCap) transfers.resize(kHistoryResultCap);
  return transfers;
}

// Takes the call ready-made so that both loaders share the decoding while each uses its own kind
// of endpoint.
async::awaitable<Result<std::uint64_t>> latest_block_number(async::awaitable<Result<RpcValue>> call) {
  auto answer = co_await std::move(call);
  if (!answer) co_return fail(std::move(answer.error()));
  co_return parse_rpc_u64(answer->view(), "latest block number");
}

std::string block_params(std::uint64_t block) {
  records::JsonWriter w;
  w.begin_array();
  w.string(rpc_quantity_text(block));
  // True asks the node for whole transaction objects instead of bare hashes;
  // fetch_native_history_block refuses a block that lists anything else.
  w.boolean(true);
  w.end_array();
  return w.take();
}

std::string one_string_params(std::string_view text) {
  records::JsonWriter w;
  w.begin_array();
  w.string(text);
  w.end_array();
  return w.take();
}

// Drop and Skip both leave the transfer out, but a Skip is counted and makes the final history
// partial, while a Drop is a definite answer and does not.
enum class ReceiptVerdict : std::uint8_t { Keep, Drop, Skip };

// What a receipt says of one transfer: kept (status 1), dropped (reverted) or skipped
// (anything that does not confirm it; the reason is never shown).
ReceiptVerdict judge_receipt(const Result<RpcValue>& answer, std::string_view transaction_hash) {
  if (!answer) return ReceiptVerdict::Skip;
  const JsonView receipt = answer->view();
  if (!receipt.is(JsonView::Kind::Object)) return ReceiptVerdict::Skip;
  const auto hash = receipt.member("transactionHash");
  if (!hash || !hash->is(JsonView::Kind::String)) return ReceiptVerdict::Skip;
  const auto checked = checked_evm_hash_text(hash->as_string());
  // Only the receipt's hash is lower-cased here, so the caller's hash must already be in lower
  // case or a matching receipt would be skipped.
  if (!checked || lower_evm_text(*checked) != transaction_hash) return ReceiptVerdict::Skip;
  // Distinct from the transaction status's "RPC receipt has no status": never shown.
  const auto status_member = receipt.member("status");
  if (!status_member) return ReceiptVerdict::Skip;
  const auto status = parse_rpc_u64(*status_member, "native history receipt status");
  // Only 0 and 1 are understood: "0x1" keeps the transfer, "0x0" drops it, and "0x2" or unreadable
  // text skips it.
  if (!status || *status >= 2) return ReceiptVerdict::Skip;
  return *status == 1 ? ReceiptVerdict::Keep : ReceiptVerdict::Drop;
}

}  // namespace

std::uint64_t history_lower_bound(std::uint64_t latest_block) {
  // The window includes the latest block, hence the minus one: with a window of 100 blocks, latest
  // block 250 gives 151. The comparison keeps a chain shorter than the window from wrapping below
  // zero.
  return latest_block < kHistoryWindowBlocks - 1 ? 0 : latest_block - (kHistoryWindowBlocks - 1);
}

// Log topics are 32-byte words, so the 40 address digits are lower-cased and get 24 zeros in
// front. The prefix may be present or absent in the input.
std::string wallet_topic(std::string_view wallet_address) {
  std::string digits = lower_evm_text(wallet_address.starts_with("0x") ? wallet_address.substr(2) : wallet_address);
  return "0x" + std::string(digits.size() < 64 ? 64 - digits.size() : 0, '0') + digits;
}

std::string token_log_query(std::string_view token_address, std::uint64_t from_block, std::uint64_t to_block,
                            std::string_view wallet_address, bool incoming) {
  records::JsonWriter w;
  w.begin_array();
  w.begin_object();
  w.key("address");
  w.string(token_address);
  w.key("fromBlock");
  w.string(rpc_quantity_text(from_block));
  w.key("toBlock");
  w.string(rpc_quantity_text(to_block));
  w.key("topics");
  w.begin_array();
  w.string(kTransferTopic);
  const std::string topic = wallet_topic(wallet_address);
  // Topics match by position and null matches anything. The sender comes second and the receiver
  // third, so an incoming query puts the wallet last and an outgoing one puts it in the middle.
  if (incoming) {
    w.null();
    w.string(topic);
  } else {
    w.string(topic);
    w.null();
  }
  w.end_array();
  w.end_object();
  w.end_array();
  return w.take();
}

// Walks back from the latest block one page at a time, asking for incoming and outgoing logs
// together. Any failed call or unreadable log fails the whole load, unlike the native scan, which
// carries on past failed blocks.
async::awaitable<Result<std::vector<WalletHistoryTransfer>>> load_token_transfer_history(const EvmWalletRpc& endpoint,
                                                                                         std::string wallet_address) {
  if (auto checked = co_await check_evm_chain_id(endpoint); !checked) co_return fail(std::move(checked.error()));
  auto latest = co_await latest_block_number(evm_rpc_call(endpoint, "eth_blockNumber", "[]"));
  if (!latest) co_return fail(std::move(latest.error()));
  const std::uint64_t lower_bound = history_lower_bound(*latest);
  // Ordered by hash text bytewise, then log index: the order of one block's transfers.
  std::map<std::pair<std::string, std::uint64_t>, WalletHistoryTransfer> kept;
  std::uint64_t to = *latest;
  for (;;) {
    // Both ends of a page are inclusive. With a span of 100, a latest block of 250 and a lower
    // bound of 30, the pages are 151 to 250, 51 to 150 and 30 to 50.
    const std::uint64_t from =
        std::max(lower_bound, to < kTokenHistoryPageSpan - 1 ? 0 : to - (kTokenHistoryPageSpan - 1));
    std::vector<async::awaitable<Result<RpcValue>>> members;
    members.push_back(
        evm_rpc_call(endpoint, "eth_getLogs", token_log_query(endpoint.token_address, from, to, wallet_address, true)));
    members.push_back(evm_rpc_call(endpoint, "eth_getLogs",
                                   token_log_query(endpoint.token_address, from, to, wallet_address, false)));
    auto pages = co_await rpc_join_group(std::move(members));
    if (!pages) co_return fail(std::move(pages.error()));
    // Page 0 holds the incoming logs and page 1 the outgoing ones, as pushed above. Both shapes
    // are checked before any log is read.
    if (!(*pages)[0].view().is(JsonView::Kind::Array)) co_return fail(not_final(kInvalidIncomingHistory));
    if (!(*pages)[1].view().is(JsonView::Kind::Array)) co_return fail(not_final(kInvalidOutgoingHistory));
    for (const auto& page : *pages) {
      for (const JsonView log : page.view().elements()) {
        auto parsed = parse_token_transfer_log(log, endpoint.token_address, wallet_address, *latest);
        if (!parsed) co_return fail(std::move(parsed.error()));
        // A transfer from the wallet to itself is returned by both queries; keying by transaction
        // hash and log index keeps it once.
        kept.insert_or_assign({std::move(parsed->transaction_hash), parsed->log_index}, std::move(parsed->transfer));
        // Going over the limit is a failure, not a cut, so the caller never receives a silently
        // shortened list from here.
        if (kept.size() > kTokenHistoryEntryLimit) co_return fail(not_final(kTokenHistoryOverLimit));
      }
    }
    // The threshold is tested only between pages, so no page is left half read. Stopping at the
    // lower bound also keeps the subtraction below from wrapping at block 0.
    if (from <= lower_bound || kept.size() >= kHistoryStopThreshold) break;
    to = from - 1;
  }
  std::vector<WalletHistoryTransfer> transfers;
  transfers.reserve(kept.size());
  for (auto& [key, transfer] : kept) transfers.push_back(std::move(transfer));
  co_return newest_first(std::move(transfers));
}

// Collects the wallet's confirmed transfers of one block. A fault in the block itself fails the
// call, while a receipt that settles nothing only raises skipped_receipts.
async::awaitable<Result<NativeBlockTransfers>> fetch_native_history_block(const NativeSeiWalletRpc& endpoint,
                                                                          std::string wallet_address,
                                                                          std::uint64_t block,
                                                                          std::uint64_t latest_block) {
  auto answer = co_await native_sei_rpc_call(endpoint, "eth_getBlockByNumber", block_params(block));
  if (!answer) co_return fail(std::move(answer.error()));
  const JsonView body = answer->view();
  if (body.is(JsonView::Kind::Null)) co_return fail(not_final("RPC returned a missing native history block"));
  const auto number = body.is(JsonView::Kind::Object) ? body.member("number") : std::nullopt;
  if (!number) co_return fail(not_final("RPC native history block has no number"));
  auto read_number = parse_rpc_u64(*number, "native history block number");
  if (!read_number) co_return fail(std::move(read_number.error()));
  // The transfers below are parsed with the requested number, so an answer for another block would
  // place them at the wrong height.
  if (*read_number != block) co_return fail(not_final("RPC native history block number does not match the request"));
  const auto listed = body.member("transactions");
  // A missing or non-array list is passed on as an empty optional and becomes the failure. An
  // empty array is valid and gives a block without transfers.
  auto transactions = err_native_history_block_without_transactions(
      listed && listed->is(JsonView::Kind::Array) ? std::optional(listed->elements()) : std::nullopt);
  if (!transactions) co_return fail(std::move(transactions.error()));
  NativeBlockTransfers found;
  for (const JsonView transaction : *transactions) {
    if (!transaction.is(JsonView::Kind::Object)) {
      co_return fail(not_final("RPC native history block did not include full transactions"));
    }
    auto transfer = parse_native_transfer(transaction, wallet_address, block, latest_block);
    if (!transfer) co_return fail(std::move(transfer.error()));
    // No transfer of interest in this transaction, so no receipt is requested; a block without any
    // costs a single call.
    if (!*transfer) continue;
    // One receipt at a time, in transaction order.
    const auto receipt = co_await native_sei_rpc_call(endpoint, "eth_getTransactionReceipt",
                                                      one_string_params((*transfer)->transaction_hash));
    // The receipt is judged even when its call failed, so one unanswered receipt does not lose the
    // block's other transfers.
    switch (judge_receipt(receipt, (*transfer)->transaction_hash)) {
      case ReceiptVerdict::Keep:
        found.transfers.push_back(std::move(**transfer));
        break;
      case ReceiptVerdict::Drop:
        break;
      case ReceiptVerdict::Skip:
        ++found.skipped_receipts;
        break;
    }
  }
  co_return found;
}

// Where one batch's tasks leave their outcomes for the collecting loop. Tasks and collector share
// ownership, so the channel lasts as long as anyone may still use it.
struct NativeBlockInbox {
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, NativeBlockOutcome)>;
  NativeBlockInbox(const boost::asio::any_io_executor& executor, std::size_t capacity) : channel(executor, capacity) {}
  Channel channel;
};

namespace {

async::awaitable<void> run_block_task(std::shared_ptr<NativeBlockInbox> inbox, const NativeSeiWalletRpc& endpoint,
                                      std::string wallet_address, std::uint64_t block, std::uint64_t latest_block) {
  // Empty transfers mean a failed block, and only a successful fetch fills them in. Fetch errors
  // and exceptions alike therefore still lead to one outcome being sent, which the collector's
  // count relies on.
  NativeBlockOutcome outcome{block, std::nullopt};
  try {
    auto found = co_await fetch_native_history_block(endpoint, std::move(wallet_address), block, latest_block);
    if (found) outcome.transfers = std::move(*found);
  } catch (...) {
    // Cancelled or ended abnormally: the block counts as failed; a cancelled batch is no
    // longer being collected, so its outcome is simply not read.
  }
  // The inbox holds one place per block of the batch: never full.
  (void)inbox->channel.try_send(boost::system::error_code{}, std::move(outcome));
}

async::awaitable<NativeBlockOutcome> next_outcome(std::shared_ptr<NativeBlockInbox> inbox) {
  // The error arrives as a value instead of an exception, so that it can be replaced by the one
  // the deadline recognises.
  auto [error, outcome] = co_await inbox->channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  // A receive ended by the deadline reports the channel's own cancellation; the deadline
  // reads only operation_aborted as its time-out.
  if (error) throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return std::move(outcome);
}

}  // namespace

// Starts one task per block from low to high, both included; low must not exceed high. Each task
// copies the address but only refers to the endpoint, which must outlive the tasks.
void spawn_native_history_fetches(async::TaskSet& tasks, const std::shared_ptr<NativeBlockInbox>& inbox,
                                  const NativeSeiWalletRpc& endpoint, const std::string& wallet_address,
                                  std::uint64_t low, std::uint64_t high, std::uint64_t latest_block) {
  for (std::uint64_t block = low;; ++block) {
    tasks.spawn(run_block_task(inbox, endpoint, wallet_address, block, latest_block));
    // The end is tested after spawning because a "block <= high" condition would never turn false
    // if high were the largest 64-bit value.
    if (block == high) break;
  }
}

// Scans blocks in concurrent batches, newest batch first, until the window is covered, enough
// transfers are found, or the block budget or the time runs out. Failed blocks and skipped
// receipts do not end the scan; they mark the result as partial.
async::awaitable<Result<WalletTransferHistory>> load_native_transfer_history(const NativeSeiWalletRpc& endpoint,
                                                                             std::string wallet_address,
                                                                             NativeHistoryLimits limits) {
  if (auto checked = co_await check_native_sei_chain_id(endpoint); !checked) {
    co_return fail(std::move(checked.error()));
  }
  auto latest = co_await latest_block_number(native_sei_rpc_call(endpoint, "eth_blockNumber", "[]"));
  if (!latest) co_return fail(std::move(latest.error()));
  const std::uint64_t lower_bound = history_lower_bound(*latest);
  // Steps before the first batch do not count against the time allowed.
  const auto deadline = std::chrono::steady_clock::now() + limits.time_allowed;
  auto executor = co_await boost::asio::this_coro::executor;

  std::vector<WalletHistoryTransfer> transfers;
  std::uint64_t covered_blocks = 0;
  std::uint64_t completed_blocks = 0;
  std::uint64_t failed_blocks = 0;
  std::uint64_t skipped_receipts = 0;
  bool window_complete = false;
  bool limit_reached = false;
  std::uint64_t end = *latest;
  while (covered_blocks < limits.block_budget) {
    // The last batch shrinks to what the budget still allows: with batches of 10 and a budget of
    // 25 the sizes are 10, 10 and 5. The loop condition keeps the size above zero.
    const std::uint64_t size = std::min(kNativeHistoryBatchSize, limits.block_budget - covered_blocks);
    const std::uint64_t batch_low = std::max(lower_bound, end < size - 1 ? 0 : end - (size - 1));
    const std::uint64_t count = end - batch_low + 1;
    // Blocks are charged to the budget when they are requested, whether or not they later succeed.
    covered_blocks += count;

    auto inbox = std::make_shared<NativeBlockInbox>(executor, count);
    // Per-block transfers, appended in the order the tasks finished.
    async::TaskSet tasks(executor);
    spawn_native_history_fetches(tasks, inbox, endpoint, wallet_address, batch_low, end, *latest);
    std::uint64_t received = 0;
    while (received < count) {
      const auto left = deadline - std::chrono::steady_clock::now();
      std::optional<NativeBlockOutcome> outcome;
      // Once the time is up nothing more is received, and the empty outcome takes the same path as
      // a receive that timed out.
      if (left > std::chrono::steady_clock::duration::zero()) {
        outcome = co_await async::with_deadline(next_outcome(inbox), left);
      }
      if (!outcome) {
        // If 7 of 10 outcomes had arrived, the other 3 blocks count as failed.
        failed_blocks += count - received;  // cut off by the deadline
        break;
      }
      ++received;
      if (!outcome->transfers) {
        ++failed_blocks;
        continue;
      }
      ++completed_blocks;
      skipped_receipts += outcome->transfers->skipped_receipts;
      std::ranges::move(outcome->transfers->transfers, std::back_inserter(transfers));
    }
    // Dropping the batch: tasks still waiting on the node end at once; they borrow the
    // endpoint, so they are waited for before it can go.
    tasks.cancel_all();
    co_await tasks.wait_all();

    // Tested before the other exits, so running out of time leaves both flags false and the
    // history is reported as partial even if this batch reached the lower bound.
    if (std::chrono::steady_clock::now() >= deadline) break;
    // Having enough transfers is a regular end of the scan: older blocks stay unread, yet that
    // alone does not make the history partial.
    if (transfers.size() >= kHistoryStopThreshold) {
      limit_reached = true;
      break;
    }
    if (batch_low == lower_bound) {
      window_complete = true;
      break;
    }
    // Here batch_low lies above the lower bound, so it is at least 1 and the subtraction cannot
    // wrap.
    end = batch_low - 1;
  }

  // With no block read, an empty list would look like a wallet without transfers, so this is an
  // error. A block budget of zero also ends here.
  if (completed_blocks == 0) co_return fail(not_final(kNativeScanCoveredNothing));
  WalletTransferHistory history;
  history.transfers = newest_first(std::move(transfers));
  // Spending the budget before reaching the lower bound leaves both flags false and so gives a
  // partial history, even when every requested block was read.
  history.partial = failed_blocks != 0 || skipped_receipts != 0 || (!window_complete && !limit_reached);
  co_return history;
}

async::awaitable<std::expected<WalletTransferHistory, WalletFailure>> load_wallet_history(
    std::string rpc_url, std::string chain_id, std::string token_address, const PaymentWalletSecret& secret) {
  auto choice = choose_wallet_network(chain_id, token_address);
  if (!choice) co_return std::unexpected(choice.error());
  auto network = open_wallet_network(*choice, std::move(rpc_url), token_address);
  if (!network) co_return std::unexpected(std::move(network.error()));
  std::string address = payment_wallet_address(secret);
  // The handle stays in the local network value while the loader runs, which matters because the
  // loaders take the endpoint by reference.
  if (const auto* native = std::get_if<NativeSeiWalletHandle>(&*network)) {
    auto found = co_await load_native_transfer_history(**native, std::move(address));
    if (!found) co_return std::unexpected(std::move(found.error()));
    co_return std::move(*found);
  }
  auto transfers = co_await load_token_transfer_history(*std::get<EvmWalletHandle>(*network), std::move(address));
  if (!transfers) co_return std::unexpected(std::move(transfers.error()));
  // The token scan either reads every page it needs or fails, so its history is never partial.
  co_return WalletTransferHistory{std::move(*transfers), false};
}

}  // namespace ruded::wallet
