// Native-SEI transfer plans against independent counterparts: their hashes rebuilt by
// python3-cbor2 (canonical=True) from the plan's fields; and a plan built from anvil's
// answers (chain 1329), signed, read back by ethers, broadcast, and found again in its
// block by the native history reader, with a node's refusal for lack of funds recognised.
#include "native/wallet/transfer_plan.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>
#include <sstream>
#include <string>

#include "native/encoding/hex.hpp"
#include "native/records/cbor_decoder.hpp"
#include "native/wallet/anvil_node.hpp"
#include "native/wallet/node_rpc.hpp"
#include "native/wallet/token_logs.hpp"
#include "support/paths.hpp"

namespace ruded::wallet {
namespace transfer_plan_itest {

using test_nodes::json_text;
using test_nodes::node_call;
using test_nodes::quantity;

// Deterministic, so the fixture's wallet address and the signatures made from it can be reproduced
// from run to run.
PaymentWalletSecret test_secret() {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(0x5c);
  return *PaymentWalletSecret::from_bytes(bytes);
}

// The plans are written out by hand and never go through the builder, so extreme values and
// mixed-case text reach the hash function as they stand.
TEST(TransferPlanHashTest, AgreesWithCbor2FromThePlansFields) {
  const UInt128 u64_max = std::numeric_limits<std::uint64_t>::max();
  const UInt128 u128_max = ~UInt128{0};
  const std::string from = "0x" + std::string(40, 'a');
  const std::string to = "0x" + std::string(40, '9');
  // The maximum fee is hashed together with the plan but is not one of its fields, so it travels
  // beside it.
  struct Case {
    NativeSeiTransferPlan plan;
    UInt128 maximum_fee;
  };
  // The second and third plans differ by one wei, on either side of 2^64, where the encoding of
  // the amount changes form. Their maximum fee is 100 * 21,000 = 2,100,000. The last two give a
  // maximum fee that is not the product of their fee fields, which is fine here because the hash
  // takes the figure it is handed.
  const Case cases[] = {
      {{1329, 0, from, to, 1, "0x", {1, 1, 1}}, 1},
      {{1329, 7, from, to, u64_max, "0x", {100, 2, 21'000}}, 2'100'000},      // plain integer
      {{1329, 7, from, to, u64_max + 1, "0x", {100, 2, 21'000}}, 2'100'000},  // tag 2, 9 bytes
      {{1329,
        std::numeric_limits<std::uint64_t>::max(),
        from,
        to,
        u128_max,
        "0xC0FFEE",
        {u64_max + 1, u64_max + 1, 23}},
       u128_max},  // 16-byte bignums
      {{std::numeric_limits<std::uint64_t>::max(),
        1,
        "0xAbC" + std::string(37, '1'),
        to,
        5,
        "0x" + std::string(600, 'e'),
        {u128_max, 0, 1}},
       u128_max},
  };
  nlohmann::json request = {{"cases", nlohmann::json::array()}};
  for (const auto& c : cases) {
    const auto& p = c.plan;
    // Numbers travel as decimal text because the JSON library's integers stop at 64 bits, while
    // amounts and fees here go up to 2^128 - 1.
    request["cases"].push_back(
        {{"chain_id", std::to_string(p.chain_id)},
         {"nonce", std::to_string(p.nonce)},
         {"from", p.from},
         {"recipient", p.recipient},
         {"amount_wei", records::decimal(p.amount_wei)},
         {"data", p.data},
         {"fee",
          {{"gas_limit", std::to_string(p.fee.gas_limit)},
           {"max_fee_per_gas_wei", records::decimal(p.fee.max_fee_per_gas_wei)},
           {"max_priority_fee_per_gas_wei", records::decimal(p.fee.max_priority_fee_per_gas_wei)}}},
         {"maximum_fee_wei", records::decimal(c.maximum_fee)}});
  }
  testing::ProcessOptions options;
  options.input = request.dump();
  const auto python = testing::run_process(
      {"/usr/bin/python3", ruded::testing::test_dir() + "/native/wallet/plan_hash_peer.py"}, options);
  // Stops the test if the script failed and shows its error output, since there would be no hashes
  // worth comparing.
  ASSERT_EQ(python.exit_code, 0) << python.err;
  std::istringstream lines(python.out);
  // The script prints one hash per line in the order of the request, so line and case are matched
  // by position. A missing line ends the test instead of being compared as an empty hash.
  for (const auto& c : cases) {
    std::string theirs;
    ASSERT_TRUE(std::getline(lines, theirs));
    EXPECT_EQ(encoding::hex_encode(native_sei_transfer_plan_hash(c.plan, c.maximum_fee)), theirs)
        << records::decimal(c.plan.amount_wei);
  }
}

class NativePlanOnNodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { node_ = new test_nodes::AnvilNode(1329); }
  static void TearDownTestSuite() { delete node_; }

  RpcValue call(std::string_view method, std::string params) {
    return node_call(runtime_, node_->url(), method, std::move(params));
  }
  // Hands back the node's refusal as a value, for the step that expects one; call() is for
  // requests that should succeed.
  Result<RpcValue> try_call(std::string_view method, std::string params) {
    auto endpoint = open_native_sei_wallet_rpc(node_->url(), 1329);
    return testing::run_sync(runtime_, native_sei_rpc_call(*endpoint, method, std::move(params)));
  }
  // The node's fee estimate for a payment, formed as the send preparation forms it.
  EvmFeeEstimate estimate(const std::string& from, const std::string& to, UInt128 value, const std::string& data) {
    const auto gas = call("eth_estimateGas", "[{\"data\":" + json_text(data) + ",\"from\":" + json_text(from) +
                                                 ",\"to\":" + json_text(to) +
                                                 ",\"value\":" + json_text(rpc_quantity_text(value)) + "}]");
    const UInt128 price = quantity(call("eth_gasPrice", "[]"));
    const UInt128 priority = quantity(call("eth_maxPriorityFeePerGas", "[]"));
    // Doubling the gas price leaves room for it to rise before the payment is mined. Taking the
    // larger of that and the priority fee keeps the pair valid, since an estimate whose priority
    // fee exceeds its maximum is refused: a price of 1 and a priority of 3 give max(2, 3) = 3.
    return {std::max(2 * price, priority), priority, static_cast<std::uint64_t>(quantity(gas))};
  }

  static test_nodes::AnvilNode* node_;
  async::Runtime runtime_;
};

test_nodes::AnvilNode* NativePlanOnNodeTest::node_ = nullptr;

// The steps depend on one another: fund, estimate, read nonce and balance, build, sign, broadcast,
// then read the blocks back. The nonces run on from the one read at the start, so a transaction
// added in between shifts those after it.
TEST_F(NativePlanOnNodeTest, APlanBuiltFromTheNodeIsSignedSentAndFoundInItsBlock) {
  const auto secret = test_secret();
  const std::string wallet = payment_wallet_address(secret);
  // Written with upper-case digits to show that the plan stores the recipient in lower case, which
  // the signed transaction and the history row are then compared with.
  const std::string recipient = "0x" + std::string(20, 'D') + std::string(20, '4');
  const std::string lower_recipient = "0x" + std::string(20, 'd') + std::string(20, '4');
  // 64 digits are 32 bytes of calldata. They go into the gas estimate too, so the estimate covers
  // more than a bare payment.
  const std::string claim = "0x" + std::string(64, '7');
  call("anvil_setBalance", "[" + json_text(wallet) + ",\"0xde0b6b3a7640000\"]");  // 1 SEI

  const UInt128 amount = 250'000'000'000'000'000;
  const EvmFeeEstimate fee = estimate(wallet, recipient, amount, claim);
  const auto nonce =
      static_cast<std::uint64_t>(quantity(call("eth_getTransactionCount", "[" + json_text(wallet) + ",\"pending\"]")));
  const UInt128 balance = quantity(call("eth_getBalance", "[" + json_text(wallet) + ",\"latest\"]"));
  auto prepared = build_native_sei_transfer_plan(secret, 1329, recipient, amount, claim, nonce, fee, balance);
  ASSERT_TRUE(prepared) << prepared.error().display();
  ASSERT_FALSE(prepared->insufficient_funds);
  EXPECT_EQ(prepared->plan.recipient, lower_recipient);
  auto signed_tx = sign_native_sei_transfer_plan(secret, *prepared);
  ASSERT_TRUE(signed_tx) << signed_tx.error().display();

  // Rebuilt from the inputs rather than copied from the plan, so a value altered while planning or
  // signing would show up when ethers reads the signed bytes.
  const Eip1559Transaction as_signed{
      1329,  nonce, fee.max_priority_fee_per_gas_wei, fee.max_fee_per_gas_wei, fee.gas_limit, lower_recipient, amount,
      claim, {}};
  EXPECT_EQ(test_nodes::ethers_check(secret, {{as_signed, *signed_tx}}), "ok\n");

  EXPECT_EQ(call("eth_sendRawTransaction", "[" + json_text(signed_tx->raw_transaction) + "]").view().as_string(),
            signed_tx->transaction_hash);
  // Someone else pays the wallet, and the wallet makes a zero-value call: one transfer in,
  // nothing for the call.
  std::string sender(call("eth_accounts", "[]").view().elements().at(0).as_string());
  // Adding 32 turns an upper-case ASCII letter into its lower-case form, 'A' (65) into 'a' (97).
  // History rows hold lower-case counterparties, so the expected text needs the same.
  for (char& ch : sender) ch = static_cast<char>(ch >= 'A' && ch <= 'F' ? ch + 32 : ch);
  const auto paid_in = call("eth_sendTransaction", "[{\"from\":" + json_text(sender) + ",\"to\":" + json_text(wallet) +
                                                       ",\"value\":\"0x3e8\"}]");
  // Takes nonce + 1 because the plan has used up nonce. It sends data but no value, which is what
  // makes the history reader skip it.
  auto zero_value = sign_eip1559_transaction(
      secret,
      {1329, nonce + 1, fee.max_priority_fee_per_gas_wei, fee.max_fee_per_gas_wei, 100'000, recipient, 0, "0x01", {}});
  call("eth_sendRawTransaction", "[" + json_text(zero_value->raw_transaction) + "]");
  const auto receipt = test_nodes::wait_for_receipt(runtime_, node_->url(), signed_tx->transaction_hash);
  EXPECT_EQ(quantity(receipt, "status"), 1u);
  const auto block = static_cast<std::uint64_t>(quantity(receipt, "blockNumber"));
  const auto block_in = static_cast<std::uint64_t>(
      quantity(test_nodes::wait_for_receipt(runtime_, node_->url(), paid_in.view().as_string()), "blockNumber"));
  // The zero-value call is the last one sent, so its block closes the range searched below.
  const auto last = static_cast<std::uint64_t>(
      quantity(test_nodes::wait_for_receipt(runtime_, node_->url(), zero_value->transaction_hash), "blockNumber"));
  // Four more blocks push the confirmations above one, and the head is read afterwards so that it
  // includes them. If the transfer were in block 1 and the head at 7, it would have 7 - 1 + 1 = 7
  // confirmations.
  call("anvil_mine", "[\"0x4\"]");
  const auto latest = static_cast<std::uint64_t>(quantity(call("eth_blockNumber", "[]")));

  std::vector<std::string> found;
  for (std::uint64_t number = block; number <= last; ++number) {
    // The true asks for whole transaction objects; with false the block would list just their
    // hashes, which the reader cannot use.
    const auto full = call("eth_getBlockByNumber", "[" + json_text(rpc_quantity_text(number)) + ",true]");
    for (const auto& transaction : full.view().member("transactions")->elements()) {
      auto transfer = parse_native_transfer(transaction, wallet, number, latest);
      ASSERT_TRUE(transfer) << transfer.error().display();
      // An empty optional is a transaction with nothing to show for this wallet, such as the
      // zero-value call.
      if (!*transfer) continue;
      const WalletHistoryTransfer& found_transfer = **transfer;
      found.push_back(std::string(found_transfer.outgoing ? "outgoing" : "incoming") + " " +
                      found_transfer.counterparty + " " + records::decimal(found_transfer.amount) + " " +
                      std::to_string(found_transfer.confirmations) +
                      (found_transfer.transaction_hash == signed_tx->transaction_hash ? " ours" : ""));
    }
  }
  EXPECT_EQ(found, (std::vector<std::string>{"outgoing " + lower_recipient + " 250000000000000000 " +
                                                 std::to_string(latest - block + 1) + " ours",
                                             "incoming " + sender + " 1000 " + std::to_string(latest - block_in + 1)}));
  // The zero-value call went to the same recipient, so the balance is still exactly the planned
  // amount.
  EXPECT_EQ(quantity(call("eth_getBalance", "[" + json_text(recipient) + ",\"latest\"]")), amount);

  // One wei short of amount plus maximum fee is not ready, and is not signed.
  const UInt128 left = quantity(call("eth_getBalance", "[" + json_text(wallet) + ",\"latest\"]"));
  auto again = build_native_sei_transfer_plan(secret, 1329, recipient, left - prepared->maximum_fee_wei + 1, "0x",
                                              nonce + 2, fee, left);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->insufficient_funds);
  EXPECT_FALSE(sign_native_sei_transfer_plan(secret, *again));
  // The node's own refusal of a payment beyond the balance reads as lack of funds (anvil
  // estimates such a payment without complaint, but will not take it).
  auto beyond = sign_eip1559_transaction(secret, {1329,
                                                  nonce + 2,
                                                  fee.max_priority_fee_per_gas_wei,
                                                  fee.max_fee_per_gas_wei,
                                                  21'000,
                                                  recipient,
                                                  left + 1,
                                                  "0x",
                                                  {}});
  // Uses nonce + 2, the next free one, so the refusal is about the money and not the nonce. The
  // value is left + 1, more than the wallet holds even before gas.
  auto refused = try_call("eth_sendRawTransaction", "[" + json_text(beyond->raw_transaction) + "]");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_insufficient_funds_error(refused.error())) << refused.error().display();
}

}  // namespace transfer_plan_itest
}  // namespace ruded::wallet
