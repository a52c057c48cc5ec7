/*
 * Asks a node what a transfer will cost and turns its three JSON answers into one fee estimate.
 * Both coroutines take the same path: refuse bad input, check the endpoint's chain, send three
 * calls together through rpc_join_group, then hand the answers to read_fee_answers. The answers
 * are picked by position, so the order in which the calls are pushed must match the indexes used
 * afterwards.
 */
#include "native/wallet/fee_estimate.hpp"

#include <string>
#include <utility>
#include <vector>

#include "native/payment/payment_claims.hpp"
#include "native/records/json_writer.hpp"
#include "native/wallet/evm_text.hpp"
#include "native/wallet/rpc_group.hpp"
#include "native/wallet/rpc_quantity.hpp"

namespace ruded::wallet {

namespace {

// Prices below 2^127 can be doubled within 128 bits; doubling 2^127 itself would wrap to 0.
constexpr UInt128 kDoublingLimit = UInt128{1} << 127;

// [{"accessList":[],"data":…,"from":…,"to":…,"value":…}]: members in byte order of names.
std::string estimate_gas_params(std::string_view from, std::string_view to, std::string_view value,
                                std::string_view data) {
  std::string params = "[{\"accessList\":[],\"data\":";
  records::append_json_string(params, data);
  params += ",\"from\":";
  records::append_json_string(params, from);
  params += ",\"to\":";
  records::append_json_string(params, to);
  params += ",\"value\":";
  records::append_json_string(params, value);
  params += "}]";
  return params;
}

}  // namespace

namespace detail {

Result<EvmFeeEstimate> read_fee_answers(const RpcValue& gas, const RpcValue& price, const RpcValue& priority) {
  auto gas_price = parse_rpc_u128(price.view(), "gas price");
  if (!gas_price) return fail(std::move(gas_price.error()));
  auto priority_fee = parse_rpc_u128(priority.view(), "priority fee");
  if (!priority_fee) return fail(std::move(priority_fee.error()));
  // The price is tested before it is multiplied, because unsigned overflow would wrap silently to
  // a small fee. An empty optional becomes the overflow failure, which is reported ahead of a
  // fault in the gas estimate.
  auto doubled =
      err_rpc_gas_price_overflow(*gas_price < kDoublingLimit ? std::optional<UInt128>(2 * *gas_price) : std::nullopt);
  if (!doubled) return fail(std::move(doubled.error()));
  auto gas_limit = parse_rpc_u64(gas.view(), "gas estimate");
  if (!gas_limit) return fail(std::move(gas_limit.error()));
  // A gas price of 10 and a priority fee of 3 give a maximum of 20; a price of 1 and a priority
  // fee of 5 give 5, so the maximum does not fall below the priority fee.
  const EvmFeeEstimate fee{*doubled < *priority_fee ? *priority_fee : *doubled, *priority_fee, *gas_limit};
  // Just the failure counts here; the computed value is dropped.
  if (auto checked = maximum_fee_wei(fee); !checked) return fail(std::move(checked.error()));
  return fee;
}

}  // namespace detail

async::awaitable<Result<EvmFeeEstimate>> estimate_evm_transfer_fees(const EvmWalletRpc& endpoint,
                                                                    std::string_view sender,
                                                                    std::string_view calldata) {
  const bool sender_ok = payment::is_evm_address_text(sender);
  auto data = decode_evm_hex_data(calldata);
  if (!data) co_return fail(std::move(data.error()));
  // The sender is judged after the decoding, so malformed hex is the fault reported when both are
  // bad. The decoded bytes serve this check alone; the request carries the original text.
  if (!sender_ok || data->empty()) {
    co_return fail(NativeError::payment_not_final("invalid wallet address or ERC-20 calldata"));
  }
  if (auto chain = co_await check_evm_chain_id(endpoint); !chain) co_return fail(std::move(chain.error()));
  std::vector<async::awaitable<Result<RpcValue>>> members;
  // The call goes to the token contract with a native value of zero, since an ERC-20 amount
  // travels in the calldata.
  members.push_back(
      evm_rpc_call(endpoint, "eth_estimateGas", estimate_gas_params(sender, endpoint.token_address, "0x0", calldata)));
  members.push_back(evm_rpc_call(endpoint, "eth_gasPrice", "[]"));
  members.push_back(evm_rpc_call(endpoint, "eth_maxPriorityFeePerGas", "[]"));
  auto answers = co_await rpc_join_group(std::move(members));
  if (!answers) co_return fail(std::move(answers.error()));
  co_return detail::read_fee_answers((*answers)[0], (*answers)[1], (*answers)[2]);
}

async::awaitable<Result<EvmFeeEstimate>> estimate_native_sei_fees(const NativeSeiWalletRpc& endpoint,
                                                                  std::string_view sender, std::string_view recipient,
                                                                  std::string_view calldata, UInt128 amount_wei,
                                                                  UInt128 value_wei) {
  const auto refused = [] {
    return fail(NativeError::payment_not_final("invalid native-SEI sender, recipient, amount, or calldata"));
  };
  // The amount must be non-zero even though the value sent for the estimate, a separate argument,
  // may be 0.
  if (!payment::is_evm_address_text(sender) || !payment::is_evm_address_text(recipient) || amount_wei == 0) {
    co_return refused();
  }
  auto data = decode_evm_hex_data(calldata);
  if (!data) co_return fail(std::move(data.error()));
  // The limit counts decoded bytes, not hex digits, and empty calldata passes.
  if (data->size() > kNativeTransferDataLimit) co_return refused();
  if (auto chain = co_await check_native_sei_chain_id(endpoint); !chain) co_return fail(std::move(chain.error()));
  std::vector<async::awaitable<Result<RpcValue>>> members;
  members.push_back(native_sei_rpc_call(
      endpoint, "eth_estimateGas", estimate_gas_params(sender, recipient, rpc_quantity_text(value_wei), calldata)));
  members.push_back(native_sei_rpc_call(endpoint, "eth_gasPrice", "[]"));
  members.push_back(native_sei_rpc_call(endpoint, "eth_maxPriorityFeePerGas", "[]"));
  auto answers = co_await rpc_join_group(std::move(members));
  if (!answers) co_return fail(std::move(answers.error()));
  co_return detail::read_fee_answers((*answers)[0], (*answers)[1], (*answers)[2]);
}

}  // namespace ruded::wallet
