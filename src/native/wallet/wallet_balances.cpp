/*
 * Reads the payment wallet's chain ID, balances and transaction count, on an ERC-20 network or on
 * native SEI. Each loader derives the address from the secret, prepares one call per value, hands
 * the calls to rpc_join_group together and decodes the answers by position. The chain ID is
 * decoded first, so a node on another network is reported as such and not as a bad balance. Any
 * error ends the loader without a partial result.
 */
#include "native/wallet/wallet_balances.hpp"

#include <utility>
#include <vector>

#include "native/records/json_writer.hpp"
#include "native/wallet/rpc_group.hpp"
#include "native/wallet/rpc_quantity.hpp"

namespace ruded::wallet {

namespace {

// [address,"pending"]
std::string pending_params(std::string_view address) {
  // The "pending" tag makes the node include transactions not yet in a block, so the count can
  // serve as the next nonce while earlier sends are still waiting.
  std::string params = "[";
  records::append_json_string(params, address);
  params += ",\"pending\"]";
  return params;
}

// The caller supplies the mismatch text because the two networks word it differently; an
// unreadable chain ID fails with the parser's own error.
Result<std::uint64_t> matching_chain(const RpcValue& answer, std::uint64_t expected, std::string_view mismatch) {
  auto chain = parse_rpc_u64(answer.view(), "chain ID");
  if (!chain) return fail(std::move(chain.error()));
  if (*chain != expected) return fail(NativeError::payment_not_final(std::string(mismatch)));
  return *chain;
}

}  // namespace

std::string erc20_balance_of_calldata(std::string_view address) {
  std::string_view digits = address.substr(address.starts_with("0x") ? 2 : 0);
  std::string data = "0x70a08231";
  // Forty digits get 24 zeros in front, filling one 32-byte argument word. The letter case of the
  // address is kept as given.
  if (digits.size() < 64) data.append(64 - digits.size(), '0');
  data += digits;
  return data;
}

async::awaitable<Result<payment::EvmWalletBalances>> load_evm_wallet_balances(const EvmWalletRpc& endpoint,
                                                                              const PaymentWalletSecret& secret) {
  std::string address = payment_wallet_address(secret);
  // The parameters of eth_call are a call object and a block tag: the balance query as data, and
  // the token contract as its target.
  std::string call = "[{\"data\":";
  records::append_json_string(call, erc20_balance_of_calldata(address));
  call += ",\"to\":";
  records::append_json_string(call, endpoint.token_address);
  call += "},\"latest\"]";
  // The order of these pushes fixes the indexes read below: 0 chain ID, 1 native balance, 2 token
  // balance, 3 transaction count. Change both together.
  std::vector<async::awaitable<Result<RpcValue>>> members;
  members.push_back(evm_rpc_call(endpoint, "eth_chainId", "[]"));
  members.push_back(evm_rpc_call(endpoint, "eth_getBalance", pending_params(address)));
  members.push_back(evm_rpc_call(endpoint, "eth_call", std::move(call)));
  members.push_back(evm_rpc_call(endpoint, "eth_getTransactionCount", pending_params(address)));
  auto answers = co_await rpc_join_group(std::move(members));
  if (!answers) co_return fail(std::move(answers.error()));
  const auto& a = *answers;
  auto chain = matching_chain(a[0], endpoint.chain_id, "RPC chain ID does not match the wallet network");
  if (!chain) co_return fail(std::move(chain.error()));
  auto native = parse_rpc_u128(a[1].view(), "native balance");
  if (!native) co_return fail(std::move(native.error()));
  auto token = parse_rpc_u128(a[2].view(), "token balance");
  if (!token) co_return fail(std::move(token.error()));
  auto nonce = parse_rpc_u64(a[3].view(), "transaction count");
  if (!nonce) co_return fail(std::move(nonce.error()));
  co_return payment::EvmWalletBalances{std::move(address), endpoint.token_address, *chain, *native, *token, *nonce};
}

async::awaitable<Result<payment::NativeSeiWalletBalances>> load_native_sei_wallet_balances(
    const NativeSeiWalletRpc& endpoint, const PaymentWalletSecret& secret) {
  std::string address = payment_wallet_address(secret);
  // There is no token call here, so the transaction count is answer 2, not 3 as in the ERC-20
  // loader.
  std::vector<async::awaitable<Result<RpcValue>>> members;
  members.push_back(native_sei_rpc_call(endpoint, "eth_chainId", "[]"));
  members.push_back(native_sei_rpc_call(endpoint, "eth_getBalance", pending_params(address)));
  members.push_back(native_sei_rpc_call(endpoint, "eth_getTransactionCount", pending_params(address)));
  auto answers = co_await rpc_join_group(std::move(members));
  if (!answers) co_return fail(std::move(answers.error()));
  const auto& a = *answers;
  auto chain = matching_chain(a[0], endpoint.chain_id, "RPC chain ID does not match the native-SEI wallet network");
  if (!chain) co_return fail(std::move(chain.error()));
  auto native = parse_rpc_u128(a[1].view(), "native balance");
  if (!native) co_return fail(std::move(native.error()));
  auto nonce = parse_rpc_u64(a[2].view(), "transaction count");
  if (!nonce) co_return fail(std::move(nonce.error()));
  co_return payment::NativeSeiWalletBalances{std::move(address), *chain, *native, *nonce};
}

}  // namespace ruded::wallet
