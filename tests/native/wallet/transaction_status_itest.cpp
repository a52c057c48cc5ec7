// wallet_transaction_progress against anvil (chain 1329): transactions signed here and
// broadcast, one of them reverted, read before and after 12 confirmations; and against the
// fault server's node for the receipt shapes anvil never sends.
#include "native/wallet/transaction_status.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "native/async/runtime.hpp"
#include "native/encoding/hex.hpp"
#include "native/wallet/anvil_node.hpp"
#include "native/wallet/eip1559.hpp"
#include "native/wallet/evm_rpc.hpp"
#include "native/wallet/fault_server.hpp"
#include "native/wallet/wallet_failure_name.hpp"
#include "support/async_run.hpp"

namespace ruded::wallet {
namespace transaction_status_itest {

// A fixed key, so repeated calls give the same wallet and the address funded below is the one that
// signs.
PaymentWalletSecret test_secret() {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(0x42);
  return *PaymentWalletSecret::from_bytes(bytes);
}

// Raises the hex digits a to f and leaves the prefix as "0x". Passing such a hash in and expecting
// the lower-case one back shows that the hash is normalised before it is reported.
std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return "0x" + text.substr(2);
}

// The node and the fault server are shared by the whole suite, while each test has its own
// runtime. Chain state therefore outlives a test: another one sending from the same wallet would
// have to go on from the nonces already used.
class TransactionStatusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    node_ = new test_nodes::AnvilNode(1329);
    faults_ = new test_nodes::FaultServer();
  }
  static void TearDownTestSuite() {
    delete faults_;
    delete node_;
  }

  // params is the JSON text of the whole parameter array, brackets included, so callers quote
  // their own strings.
  RpcValue rpc(std::string_view method, std::string params) {
    auto endpoint = open_native_sei_wallet_rpc(node_->url(), 1329);
    auto result = testing::run_sync(runtime_, native_sei_rpc_call(*endpoint, method, std::move(params)));
    EXPECT_TRUE(result.has_value()) << method << ": " << result.error().display();
    return std::move(*result);
  }
  // Signs locally, broadcasts, and checks that the node reports the hash computed at signing. It
  // returns once a receipt exists, which also puts successive sends into successive blocks.
  std::string send(const Eip1559Transaction& tx) {
    auto signed_tx = sign_eip1559_transaction(test_secret(), tx);
    auto hash = rpc("eth_sendRawTransaction", "[\"" + signed_tx->raw_transaction + "\"]");
    EXPECT_EQ(hash.view().as_string(), signed_tx->transaction_hash);
    // anvil answers before its block is sealed: the cases below need the receipt.
    const std::string params = "[\"" + signed_tx->transaction_hash + "\"]";
    // Polls at most 200 times, 25 ms apart, so about five seconds. The loop ends quietly when the
    // tries run out, and the hash is returned either way.
    for (int i = 0; i < 200; ++i) {
      if (!rpc("eth_getTransactionReceipt", params).view().is(records::JsonView::Kind::Null)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return signed_tx->transaction_hash;
  }

  // Gives "<hash> <block or null> <confirmations> <stage>", or the name of the failure. With no
  // required count the function falls back on its own, and the cases below show that one
  // confirmation is then enough.
  std::string status(std::string url, std::string hash, std::optional<std::string> required, std::string chain = "1329",
                     std::string token = "sei") {
    auto result =
        testing::run_sync(runtime_, wallet_transaction_progress(std::move(url), std::move(chain), std::move(token),
                                                                std::move(hash), std::move(required)));
    if (!result) return test_nodes::failure_name(result.error());
    // Indexed by the numeric value of the stage, so the order must follow the enum; inserting a
    // stage there means inserting its name here.
    constexpr std::string_view kStages[] = {"pending", "confirming", "confirmed", "failed"};
    return result->transaction_hash + " " +
           (result->block_number ? std::to_string(*result->block_number) : std::string("null")) + " " +
           std::to_string(result->confirmations) + " " + std::string(kStages[static_cast<int>(result->stage)]);
  }

  static test_nodes::AnvilNode* node_;
  static test_nodes::FaultServer* faults_;
  async::Runtime runtime_;
};

test_nodes::AnvilNode* TransactionStatusTest::node_ = nullptr;
test_nodes::FaultServer* TransactionStatusTest::faults_ = nullptr;

TEST_F(TransactionStatusTest, FollowsTransfersToTheirConfirmations) {
  const std::string wallet = payment_wallet_address(test_secret());
  rpc("anvil_setBalance", "[\"" + wallet + "\",\"0xde0b6b3a7640000\"]");
  const std::string reverting = "0x" + std::string(38, '0') + "ee";
  rpc("anvil_setCode", "[\"" + reverting + "\",\"0x60006000fd\"]");  // REVERT(0, 0)
  // Nonce 0 lands in block 1 and nonce 1 in block 2. The plain payment needs exactly 21,000 gas,
  // while the call to the reverting contract gets 100,000 because its code has to run before it
  // can fail.
  const std::string paid =
      send({1329, 0, 1'000'000'000, 100'000'000'000, 21'000, "0x" + std::string(40, '1'), 1, "0x", {}});
  const std::string reverted = send({1329, 1, 1'000'000'000, 100'000'000'000, 100'000, reverting, 0, "0x", {}});
  const std::string unknown = "0x" + std::string(64, 'a');

  struct Case {
    std::string hash;
    std::optional<std::string> required;
    std::string expected;
  };
  // The head is block 2, so the payment has 2 - 1 + 1 = 2 confirmations and the reverted call 2 -
  // 2 + 1 = 1. A revert is reported as confirming until the required count is met and turns into
  // failed only then. An unreadable count is refused even when the hash is unknown.
  const Case before[] = {
      {paid, std::nullopt, paid + " 1 2 confirmed"},
      {upper(paid), "12", paid + " 1 2 confirming"},
      {reverted, std::nullopt, reverted + " 2 1 failed"},
      {reverted, "12", reverted + " 2 1 confirming"},
      {reverted, "0", reverted + " 2 1 failed"},
      {unknown, "12", unknown + " null 0 pending"},
      {unknown, "twelve", "refused: invalid confirmation count"},
      {"0x12", std::nullopt, "payment is not final: invalid native-SEI transaction hash"},
  };
  for (const auto& c : before) EXPECT_EQ(status(node_->url(), c.hash, c.required), c.expected) << c.hash;

  // 0xa is ten more blocks, which moves the head from 2 to 12. The payment then has 12
  // confirmations and the reverted call 11, one short of "12" but enough for "11".
  rpc("anvil_mine", "[\"0xa\"]");
  const Case after[] = {
      {paid, "12", paid + " 1 12 confirmed"},
      {reverted, "12", reverted + " 2 11 confirming"},
      {reverted, "11", reverted + " 2 11 failed"},
  };
  for (const auto& c : after) EXPECT_EQ(status(node_->url(), c.hash, c.required), c.expected) << c.hash;
}

TEST_F(TransactionStatusTest, ArgumentsAndReceiptShapesAreChecked) {
  const std::string hash = "0x" + std::string(64, 'b');
  struct Case {
    std::string url;
    std::string chain;
    std::string token;
    std::string expected;
  };
  // The path gives the receipt status, the latest block and, optionally, the receipt's block,
  // which is 16 when left out. Here 0x1b is 27, so the count is 27 - 16 + 1 = 12, just what the
  // cases require.
  const std::string native = faults_->url("/node/0x01/0x1b");
  // Bad arguments come back as refused, faulty node answers as a payment that is not final. The
  // chain ID may carry a plus sign and leading zeros, but not a minus, a trailing space or 2^64,
  // and the token name is accepted in any mix of case. A latest block of 0xf, which is 15, lies
  // before the receipt's block 16 and is rejected rather than subtracted.
  const Case cases[] = {
      {native, "+01329", "SEI", hash + " 16 12 confirmed"},
      {faults_->url("/node/0x2/0x10"), "1329", "Sei", "payment is not final: RPC receipt has an invalid status"},
      {faults_->url("/node/none/0x10"), "1329", "sei", "payment is not final: RPC receipt has no status"},
      {faults_->url("/node/0x1/0xf"), "1329", "sei",
       "payment is not final: RPC latest block precedes the receipt block"},
      {faults_->url("/node/0x1/0x"), "1329", "sei",
       "payment is not final: RPC returned an invalid latest block number"},
      // A count beyond 64 bits is refused, never wrapped to 0.
      {faults_->url("/node/0x1/0xffffffffffffffff/0x0"), "1329", "sei",
       "payment is not final: RPC returned inconsistent block heights"},
      {faults_->url("/node/0x1/0xffffffffffffffff/0x1"), "1329", "sei", hash + " 1 18446744073709551615 confirmed"},
      {native, "1329 ", "sei", "refused: invalid chain ID"},
      {native, "-1329", "sei", "refused: invalid chain ID"},
      {native, "18446744073709551616", "sei", "refused: invalid chain ID"},
      {native, "8453", "sei", "refused: unsupported network"},
      {native, "1329", "0x" + std::string(40, '0'), "refused: unsupported network"},
      {"http://10.0.0.1/", "1329", "sei", "invalid protocol object: invalid native-SEI wallet RPC or chain ID"},
      {"not a url", "1329", "sei", "invalid protocol object: invalid native-SEI wallet RPC URL"},
      {faults_->url("/answer/chain"), "1329", "sei",
       "payment is not final: RPC receipt has an invalid transaction hash"},
  };
  for (const auto& c : cases) EXPECT_EQ(status(c.url, hash, "12", c.chain, c.token), c.expected) << c.url;
}

}  // namespace transaction_status_itest
}  // namespace ruded::wallet
