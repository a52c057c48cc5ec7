/*
 * Reports how far a submitted transaction has come, from its receipt and the latest block number.
 * The arguments choose between a native SEI and an EVM token endpoint, and Endpoint hides that
 * choice from the later steps. The order is fixed: open the endpoint, check the hash text, confirm
 * the chain, fetch the receipt, and ask for the latest block if there is a receipt. The stage is
 * decided last, from the receipt status and the confirmations. Every fault ends the coroutine with
 * an unexpected value.
 */
#include "native/wallet/transaction_status.hpp"

#include <variant>

#include "native/payment/wallet_networks.hpp"
#include "native/records/json_writer.hpp"
#include "native/wallet/evm_rpc.hpp"
#include "native/wallet/evm_text.hpp"
#include "native/wallet/rpc_quantity.hpp"

namespace ruded::wallet {

namespace {

using records::JsonView;
using Status = std::expected<TransactionProgress, WalletFailure>;

NativeError not_final(std::string text) { return NativeError::payment_not_final(std::move(text)); }

// One endpoint of either family behind one call.
struct Endpoint {
  // Holds the endpoint by value. The member coroutines below refer to it through `this`, so the
  // Endpoint must stay in place until the awaited call is done.
  std::variant<NativeSeiWalletRpc, EvmWalletRpc> rpc;

  async::awaitable<Result<RpcValue>> call(std::string_view method, std::string params) const {
    if (const auto* native = std::get_if<NativeSeiWalletRpc>(&rpc)) {
      co_return co_await native_sei_rpc_call(*native, method, std::move(params));
    }
    co_return co_await evm_rpc_call(std::get<EvmWalletRpc>(rpc), method, std::move(params));
  }
  async::awaitable<Result<void>> check_chain() const {
    if (const auto* native = std::get_if<NativeSeiWalletRpc>(&rpc))
      co_return co_await check_native_sei_chain_id(*native);
    co_return co_await check_evm_chain_id(std::get<EvmWalletRpc>(rpc));
  }
};

struct Receipt {
  std::uint64_t block = 0;
  bool succeeded = false;
};

Result<Receipt> read_receipt(JsonView receipt, std::string_view requested_hash) {
  // An answer that is no object is treated like a missing hash. Passing this check also proves
  // that the later member lookups work on an object.
  const auto hash = receipt.is(JsonView::Kind::Object) ? receipt.member("transactionHash") : std::nullopt;
  if (!hash || !hash->is(JsonView::Kind::String) || !checked_evm_hash_text(hash->as_string())) {
    return fail(not_final("RPC receipt has an invalid transaction hash"));
  }
  // Both sides are lower-cased, because the page and the node may write the same hash with
  // different capitals.
  if (lower_evm_text(hash->as_string()) != lower_evm_text(requested_hash)) {
    return fail(not_final("RPC receipt does not match the requested transaction"));
  }
  auto block_member = err_receipt_without_block_number(receipt.member("blockNumber"));
  if (!block_member) return fail(std::move(block_member.error()));
  auto block = parse_rpc_u64(*block_member, "receipt block number");
  if (!block) return fail(std::move(block.error()));
  auto status_member = err_receipt_without_status(receipt.member("status"));
  if (!status_member) return fail(std::move(status_member.error()));
  auto status = parse_rpc_u64(*status_member, "receipt status");
  if (!status) return fail(std::move(status.error()));
  // 1 means success and 0 a reverted transaction; a larger number is refused and not read as
  // either.
  if (*status > 1) return fail(not_final("RPC receipt has an invalid status"));
  return Receipt{*block, *status == 1};
}

}  // namespace

// The strings are taken by value so that the coroutine's frame owns them across its suspensions.
async::awaitable<Status> wallet_transaction_progress(std::string rpc_url, std::string chain_id_text,
                                                     std::string token_address, std::string transaction_hash,
                                                     std::optional<std::string> required_confirmations) {
  const auto chain_id = payment::parse_decimal_u64(chain_id_text);
  if (!chain_id) co_return std::unexpected(WalletRefusal::InvalidChainId);
  // The text "sei" in any letter case selects the native path; anything else is handled as a token
  // address.
  const bool native = token_address.size() == 3 && lower_evm_text(token_address) == "sei";
  std::optional<Endpoint> endpoint;
  if (native) {
    if (auto network = payment::check_sei_native_network(*chain_id, token_address); !network) {
      co_return std::unexpected(network.error());
    }
    auto opened = open_native_sei_wallet_rpc(std::move(rpc_url), *chain_id);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    endpoint.emplace(Endpoint{std::move(*opened)});
  } else {
    auto url = payment::resolve_wallet_rpc_url(std::move(rpc_url), *chain_id, token_address);
    if (!url) co_return std::unexpected(url.error());
    auto opened = open_evm_wallet_rpc(std::move(*url), *chain_id, token_address);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    endpoint.emplace(Endpoint{std::move(*opened)});
  }
  // The hash is checked before the first awaited request, so a malformed one costs no network
  // traffic.
  if (!checked_evm_hash_text(transaction_hash)) {
    co_return std::unexpected(
        not_final(native ? "invalid native-SEI transaction hash" : "invalid EVM transaction hash"));
  }
  // A receipt from another chain would say nothing about this transaction, so the chain is
  // confirmed before it is fetched.
  if (auto chain = co_await endpoint->check_chain(); !chain) co_return std::unexpected(std::move(chain.error()));

  std::string params = "[";
  records::append_json_string(params, transaction_hash);  // as the page sent it
  params += ']';
  auto receipt_answer = co_await endpoint->call("eth_getTransactionReceipt", std::move(params));
  if (!receipt_answer) co_return std::unexpected(std::move(receipt_answer.error()));
  std::optional<Receipt> receipt;
  std::uint64_t confirmations = 0;
  // A null answer means the node has no receipt, as for a pending or unknown transaction.
  // Confirmations then stay 0 and the latest block is not requested.
  if (!receipt_answer->view().is(JsonView::Kind::Null)) {
    auto read = read_receipt(receipt_answer->view(), transaction_hash);
    if (!read) co_return std::unexpected(std::move(read.error()));
    receipt = *read;
    // Asked after the receipt, so a node with a consistent view reports a height at or above the
    // receipt's block.
    auto latest_answer = co_await endpoint->call("eth_blockNumber", "[]");
    if (!latest_answer) co_return std::unexpected(std::move(latest_answer.error()));
    auto latest = parse_rpc_u64(latest_answer->view(), "latest block number");
    if (!latest) co_return std::unexpected(std::move(latest.error()));
    // A lower height, for instance from a lagging node, gets its own message here, before the
    // general one of count_block_confirmations.
    if (*latest < receipt->block) {
      co_return std::unexpected(not_final("RPC latest block precedes the receipt block"));
    }
    auto counted = count_block_confirmations(*latest, receipt->block);
    if (!counted) co_return std::unexpected(std::move(counted.error()));
    confirmations = *counted;
  }
  std::optional<std::uint64_t> required;
  // Without a required count `required` stays empty, and a receipt is enough for a final stage.
  if (required_confirmations) {
    required = payment::parse_decimal_u64(*required_confirmations);
    if (!required) co_return std::unexpected(WalletRefusal::InvalidConfirmationCount);
  }
  TransactionProgress progress;
  progress.transaction_hash = lower_evm_text(transaction_hash);
  progress.confirmations = confirmations;
  if (receipt) {
    progress.block_number = receipt->block;
    // The wait applies to failed transactions too. A receipt in block 100 with latest block 102
    // has 3 confirmations: a requirement of 5 gives Confirming, while 3 gives Confirmed or Failed
    // by the receipt's status. Without a receipt the stage and block number keep their defaults.
    if (required && confirmations < *required) {
      progress.stage = TransactionStage::Confirming;
    } else {
      progress.stage = receipt->succeeded ? TransactionStage::Confirmed : TransactionStage::Failed;
    }
  }
  co_return progress;
}

}  // namespace ruded::wallet
