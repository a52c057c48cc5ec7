// The fee estimators' input checks, against anvil behind the recording proxy: each refusal
// with its text and without a single request (not even the chain check), and the limits
// that are accepted reaching the node.
#include "native/wallet/fee_estimate.hpp"

#include <gtest/gtest.h>

#include <string>

#include "native/async/runtime.hpp"
#include "native/wallet/anvil_node.hpp"
#include "native/wallet/anvil_proxy.hpp"
#include "native/wallet/node_rpc.hpp"
#include "native/wallet/transfer_plan.hpp"
#include "support/async_run.hpp"

namespace ruded::wallet {
namespace fee_estimate_itest {

// 40 hex digits after "0x", the full length of an address. The short-sender and upper-case X rows
// below are cut from it, so each differs from an accepted sender in a single way.
const std::string kWallet = "0x" + std::string(40, 'a');
// Upper-case hex digits on purpose: the accepted native rows show that a recipient need not be in
// lower case.
const std::string kRecipient = "0x" + std::string(20, 'B') + std::string(20, '7');
// A transfer call of 68 bytes: the 4-byte selector, the recipient padded with 24 zero digits to
// one 32-byte word, and the amount 1 as the second word.
const std::string kTransfer = "0xa9059cbb" + std::string(24, '0') + std::string(40, 'b') + std::string(63, '0') + "1";

// Two hex digits make one byte, so calldata_of(3) is "0x000000". The content is zeros because the
// rows that use it test the length.
std::string calldata_of(std::size_t bytes) { return "0x" + std::string(2 * bytes, '0'); }

class FeeEstimateTest : public ::testing::Test {
 protected:
  // The proxy is built from the node's URL, so the node has to come first; teardown goes the other
  // way round.
  static void SetUpTestSuite() {
    node_ = new test_nodes::AnvilNode(1329);
    proxy_ = new test_nodes::AnvilProxy(node_->url());
  }
  static void TearDownTestSuite() {
    delete proxy_;
    delete node_;
  }

  // The requests the proxy has seen, of every method but its own.
  std::uint64_t requests_seen() {
    // The counter is itself read through the proxy. Leaving out the "proxy_" methods keeps this
    // reading from adding to the number it returns.
    const auto counts = test_nodes::node_call(runtime_, proxy_->url(), "proxy_counts", "[]");
    std::uint64_t seen = 0;
    for (const auto& entry : counts.view().entries()) {
      if (!entry.key.starts_with("proxy_")) seen += entry.value.as_unsigned();
    }
    return seen;
  }

  static test_nodes::AnvilNode* node_;
  static test_nodes::AnvilProxy* proxy_;
  async::Runtime runtime_;
};

test_nodes::AnvilNode* FeeEstimateTest::node_ = nullptr;
test_nodes::AnvilProxy* FeeEstimateTest::proxy_ = nullptr;

TEST_F(FeeEstimateTest, InputsAreRefusedBeforeAnyRequest) {
  // Nothing in this test places a contract at this token address; the accepted ERC-20 row needs an
  // estimate from the node, not a token that moves.
  const auto evm = open_evm_wallet_rpc(proxy_->url(), 1329, "0x" + std::string(40, 'C'));
  const auto sei = open_native_sei_wallet_rpc(proxy_->url(), 1329);
  ASSERT_TRUE(evm && sei);
  const std::string erc20 = "payment is not final: invalid wallet address or ERC-20 calldata";
  const std::string native = "payment is not final: invalid native-SEI sender, recipient, amount, or calldata";
  const std::string calldata = "payment is not final: invalid EVM calldata";
  // The ERC-20 branch below does not pass on `recipient` and `amount`, so those rows leave them
  // empty and 0.
  struct Case {
    std::string name;
    bool is_native;
    std::string sender;
    std::string recipient;
    std::string data;
    UInt128 amount;
    std::string expected;  // the refusal, or "sent" when the estimate reached the node
  };
  // Each limit is tried on both sides: kNativeTransferDataLimit bytes are sent and one more is
  // refused. Rows with two faults fix the order of the checks, since the text must be that of the
  // earlier one. Missing ERC-20 calldata ("0x") gets the address-or-calldata text, while malformed
  // hex gets the calldata text.
  const Case cases[] = {
      {"ERC-20", false, kWallet, "", kTransfer, 0, "sent"},
      {"short sender", false, kWallet.substr(0, 41), "", kTransfer, 0, erc20},
      {"upper-case X", false, "0X" + kWallet.substr(2), "", kTransfer, 0, erc20},
      {"no calldata", false, kWallet, "", "0x", 0, erc20},
      {"odd calldata", false, kWallet, "", "0xa9059cb", 0, calldata},
      {"calldata without 0x", false, kWallet, "", kTransfer.substr(2), 0, calldata},
      {"calldata not hex", false, kWallet, "", "0xzz", 0, calldata},
      {"native", true, kWallet, kRecipient, "0x", 1, "sent"},
      {"native, largest calldata", true, kWallet, kRecipient, calldata_of(kNativeTransferDataLimit), 1, "sent"},
      {"native, one byte more", true, kWallet, kRecipient, calldata_of(kNativeTransferDataLimit + 1), 1, native},
      {"native, bad sender", true, "0x1", kRecipient, "0x", 1, native},
      {"native, bad recipient", true, kWallet, kRecipient + "0", "0x", 1, native},
      {"native, no amount", true, kWallet, kRecipient, "0x", 0, native},
      {"native, odd calldata", true, kWallet, kRecipient, "0x1", 1, calldata},
      // The checks run in order: sender, recipient, amount, calldata.
      {"native, no amount and odd calldata", true, kWallet, kRecipient, "0x1", 0, native},
      {"native, bad sender and odd calldata", true, "0x1", kRecipient, "0x1", 1, native},
  };
  for (const Case& c : cases) {
    // The proxy's counts run on across the rows, so only the difference around one estimate
    // belongs to that row.
    const std::uint64_t before = requests_seen();
    const auto estimate =
        c.is_native
            ? testing::run_sync(runtime_, estimate_native_sei_fees(*sei, c.sender, c.recipient, c.data, c.amount, 0))
            : testing::run_sync(runtime_, estimate_evm_transfer_fees(*evm, c.sender, c.data));
    const std::uint64_t sent = requests_seen() - before;
    if (c.expected == "sent") {
      EXPECT_TRUE(estimate) << c.name << ": " << estimate.error().display();
      EXPECT_EQ(sent, 4u) << c.name;  // the chain check and the three of the group
    } else {
      // An estimate that wrongly succeeds has no error to show, so "<estimated>" stands in and the
      // comparison fails with a readable text.
      EXPECT_EQ(estimate ? "<estimated>" : estimate.error().display(), c.expected) << c.name;
      EXPECT_EQ(sent, 0u) << c.name;
    }
  }
}

}  // namespace fee_estimate_itest
}  // namespace ruded::wallet
