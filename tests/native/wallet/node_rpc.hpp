// One JSON-RPC call to a test node through the wallet's own exchange, for setting a node up
// and reading it back (anvil_*, eth_sendTransaction from its unlocked account, receipts).
// A failed call throws: set-up that fails leaves nothing to test.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "native/async/runtime.hpp"
#include "native/encoding/hex.hpp"
#include "native/records/cbor_decoder.hpp"
#include "native/records/json_writer.hpp"
#include "native/wallet/eip1559.hpp"
#include "native/wallet/evm_rpc.hpp"
#include "native/wallet/rpc_quantity.hpp"
#include "support/async_run.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace ruded::wallet::test_nodes {

inline RpcValue node_call(async::Runtime& runtime, const std::string& url, std::string_view method,
                          std::string params) {
  auto endpoint = open_native_sei_wallet_rpc(url, 1);
  if (!endpoint) throw std::runtime_error(endpoint.error().display());
  auto result = testing::run_sync(runtime, native_sei_rpc_call(*endpoint, method, std::move(params)));
  if (!result) throw std::runtime_error(std::string(method) + ": " + result.error().display());
  return std::move(*result);
}

inline std::string json_text(std::string_view text) { return "\"" + std::string(text) + "\""; }

// A quantity member of an answer object ("blockNumber", "status", …).
inline records::UInt128 quantity(const RpcValue& value, std::string_view member = {}) {
  if (!member.empty() && !value.view().is(records::JsonView::Kind::Object)) {
    throw std::runtime_error("no object holding " + std::string(member));
  }
  const auto view = member.empty() ? std::optional(value.view()) : value.view().member(member);
  if (!view) throw std::runtime_error("no " + std::string(member));
  auto number = parse_rpc_u128(*view, member.empty() ? "value" : member);
  if (!number) throw std::runtime_error(number.error().display());
  return *number;
}

// The receipt of a sent transaction: anvil mines each one at once, but may answer the send
// before the block is in (bounded wait).
inline RpcValue wait_for_receipt(async::Runtime& runtime, const std::string& url, std::string_view hash) {
  for (int i = 0; i < 500; ++i) {
    auto receipt = node_call(runtime, url, "eth_getTransactionReceipt", "[" + json_text(hash) + "]");
    if (!receipt.view().is(records::JsonView::Kind::Null)) return receipt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("no receipt for " + std::string(hash));
}

using SignedCase = std::pair<Eip1559Transaction, SignedEvmTransaction>;

// ethers v6 on signed transactions (eip1559_check.mjs): "ok\n" when Transaction.from reads
// every field, the sender and the hash back and Wallet.signTransaction gives the same bytes.
// For bytes signed where the test cannot see the fee (a prepared withdrawal), `maximum_fee`
// stands for the three fee fields: ethers' reading of them must give that maximum fee.
inline std::string ethers_check(const PaymentWalletSecret& secret, const std::vector<SignedCase>& cases,
                                std::optional<records::UInt128> maximum_fee = std::nullopt) {
  records::JsonWriter w;
  w.begin_object();
  w.key("key");
  w.string("0x" + encoding::hex_encode(secret.bytes()));
  w.key("cases");
  w.begin_array();
  for (const auto& [tx, signed_tx] : cases) {
    w.begin_object();
    const auto number = [&w](std::string_view name, records::UInt128 value) {
      w.key(name);
      w.string(records::decimal(value));
    };
    number("chainId", tx.chain_id);
    number("nonce", tx.nonce);
    if (maximum_fee) {
      number("maximumFee", *maximum_fee);
    } else {
      number("maxPriorityFeePerGas", tx.max_priority_fee_per_gas);
      number("maxFeePerGas", tx.max_fee_per_gas);
      number("gasLimit", tx.gas_limit);
    }
    w.key("to");
    w.string(tx.to);
    number("value", tx.value);
    w.key("data");
    w.string(tx.data);
    w.key("accessList");
    w.raw_value(access_list_json(tx.access_list));
    w.key("raw");
    w.string(signed_tx.raw_transaction);
    w.key("hash");
    w.string(signed_tx.transaction_hash);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  testing::ProcessOptions options;
  options.input = w.take();
  const auto result =
      testing::run_process({"node", ruded::testing::test_dir() + "/native/wallet/eip1559_check.mjs"}, options);
  return result.exit_code == 0 ? result.out : result.err;
}

}  // namespace ruded::wallet::test_nodes
