// The wallet history against anvil: the token scan over a real ERC-20 at the USDC address
// (chain 8453) with transfers placed at the edges of its pages, and the native scan of
// whole blocks on chain 1329, with the rewriting, delaying proxy in front of the node for
// the answers a real node gives only when something is wrong.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "native/payment/wallet_networks.hpp"
#include "native/wallet/anvil_node.hpp"
#include "native/wallet/anvil_proxy.hpp"
#include "native/wallet/evm_text.hpp"
#include "native/wallet/history_token.hpp"
#include "native/wallet/node_rpc.hpp"
#include "native/wallet/wallet_failure_name.hpp"
#include "native/wallet/wallet_history.hpp"

namespace ruded::wallet {
namespace wallet_history_itest {

using test_nodes::abi_word;
using test_nodes::json_text;
using test_nodes::node_call;
using test_nodes::quantity;
using test_nodes::selector;

// Runs both history scans end to end against local nodes and checks what they list, in which
// order, and when they fail. A test shapes the chain by calls sent straight to the node, then
// loads the history through the proxy, which counts and records requests and can replace or delay
// answers. The setup therefore neither adds to the counts nor meets the rules. The fixture's tests
// share one node per chain and stay apart by deriving their wallets from distinct fill bytes.
// Rules outlive the test that set them, so an empty object has to be set again before the next
// test.
const std::string kUsdc = "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913";

// Repeats one byte 32 times to get a fixed key. The result is dereferenced unchecked, so the fill
// must give a valid scalar: 0x00 and 0xff would not, while the values used here, 0x41 to 0x4a, do.
PaymentWalletSecret secret_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return *PaymentWalletSecret::from_bytes(bytes);
}

// A node with its proxy; helpers to place transactions at chosen blocks.
class HistoryNode {
 public:
  explicit HistoryNode(std::uint64_t chain_id, const std::vector<std::string>& more = {})
      : node_(chain_id, more), proxy_(node_.url()) {}
  RpcValue call(std::string_view method, std::string params) {
    return node_call(runtime_, node_.url(), method, std::move(params));
  }
  std::uint64_t latest() { return static_cast<std::uint64_t>(quantity(call("eth_blockNumber", "[]"))); }
  // Mines empty blocks until the latest block is `block`.
  void mine_to(std::uint64_t block) {
    // Mining only goes forward: a target equal to the latest block mines nothing, and a lower one
    // fails the assertion. That assertion returns from this helper alone; the calling test goes
    // on.
    const std::uint64_t now = latest();
    if (block > now) call("anvil_mine", "[" + json_text(rpc_quantity_text(block - now)) + "]");
    ASSERT_EQ(latest(), block);
  }
  std::string funder() { return lower_evm_text(call("eth_accounts", "[]").view().elements().at(0).as_string()); }
  // A transaction from `from` (the funder, or an impersonated account); with automine on,
  // mined in the next block. The hash.
  std::string send(const std::string& from, const std::string& to, const std::string& data,
                   const std::string& value = "0x0", const std::string& gas = "") {
    // The gas field is left out when empty, so that the node estimates it. A transaction that is
    // meant to revert must pass its own gas, because the estimate would fail and nothing would be
    // sent.
    std::string fields = "{\"data\":" + json_text(data) + ",\"from\":" + json_text(from) +
                         (gas.empty() ? "" : ",\"gas\":" + json_text(gas)) + ",\"to\":" + json_text(to) +
                         ",\"value\":" + json_text(value) + "}";
    return std::string(call("eth_sendTransaction", "[" + fields + "]").view().as_string());
  }
  void wait(const std::string& hash) { test_nodes::wait_for_receipt(runtime_, node_.url(), hash); }
  void impersonate(const std::string& account) {
    // 10^18 wei, one whole coin, to pay for gas. The balance is set directly and not by a
    // transfer, so it leaves no transaction for the native scan to find.
    call("anvil_setBalance", "[" + json_text(account) + ",\"0xde0b6b3a7640000\"]");
    call("anvil_impersonateAccount", "[" + json_text(account) + "]");
  }
  // While this is off, transactions stay in the pool until anvil_mine is called, which puts many
  // of them into one block. No receipt exists before that, so do not call wait in between.
  void automine(bool on) { call("evm_setAutomine", on ? "[true]" : "[false]"); }
  void install_token() {
    // Places the code at the fixed address without a deployment, which no ordinary transaction
    // could do. No block is mined by it, so block numbers planned by a test stay as they were.
    call("anvil_setCode", "[" + json_text(kUsdc) + "," + json_text(test_nodes::history_token_runtime_code()) + "]");
  }
  std::string mint(const std::string& to, std::uint64_t amount) {
    // The funder sends the transaction, but the history shows the zero address as counterparty,
    // since that is the sender named in the token's log.
    return send(funder(), kUsdc,
                "0x" + selector("mint(address,uint256)") + abi_word(to) + abi_word(rpc_quantity_text(amount)));
  }
  std::string token_transfer(const std::string& from, const std::string& to, std::uint64_t amount) {
    // The ERC-20 transfer(address,uint256) call: selector, then recipient and amount as one ABI
    // word each. The sender must be impersonated first, as the node holds no key for it.
    return send(from, kUsdc, "0xa9059cbb" + abi_word(to) + abi_word(rpc_quantity_text(amount)));
  }
  void set_rules(const std::string& rules) {
    ASSERT_TRUE(node_call(runtime_, proxy_.url(), "proxy_setRules", "[" + rules + "]").view().as_bool());
  }
  std::uint64_t count_of(std::string_view method) {
    // Counts add up over the proxy's whole life, and a method that was not requested yet has no
    // member and reads as 0. On a shared node, compare the count before and after.
    const auto counts = node_call(runtime_, proxy_.url(), "proxy_counts", "[]");
    const auto seen = counts.view().member(method);
    return seen ? seen->as_unsigned() : 0;
  }

  // The "fromBlock"/"toBlock" pairs of the log queries seen, in order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> log_ranges() {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    const auto seen = node_call(runtime_, proxy_.url(), "proxy_params", "[\"eth_getLogs\"]");
    for (const auto params : seen.view().elements()) {
      const auto filter = params.elements().at(0);
      ranges.emplace_back(*parse_rpc_u64(*filter.member("fromBlock"), "from"),
                          *parse_rpc_u64(*filter.member("toBlock"), "to"));
    }
    return ranges;
  }
  Result<std::vector<WalletHistoryTransfer>> tokens(const std::string& wallet) {
    // Each load opens a new endpoint on the proxy. The endpoint is dereferenced unchecked, as this
    // chain and token are a supported pair.
    auto endpoint = open_evm_wallet_rpc(proxy_.url(), 8453, kUsdc);
    return testing::run_sync(runtime_, load_token_transfer_history(*endpoint, wallet));
  }
  Result<WalletTransferHistory> native(const std::string& wallet, NativeHistoryLimits limits = {}) {
    auto endpoint = open_native_sei_wallet_rpc(proxy_.url(), 1329);
    return testing::run_sync(runtime_, load_native_transfer_history(*endpoint, wallet, limits));
  }
  std::string proxy_url() const { return proxy_.url(); }
  std::string url() const { return node_.url(); }
  async::Runtime& runtime() { return runtime_; }

 private:
  // The order of these members matters: the proxy is built from the node's URL, so the node has to
  // be constructed before it, and it is destroyed after it.
  test_nodes::AnvilNode node_;
  test_nodes::AnvilProxy proxy_;
  async::Runtime runtime_;
};

std::vector<std::uint64_t> blocks_of(const std::vector<WalletHistoryTransfer>& transfers) {
  std::vector<std::uint64_t> blocks;
  for (const auto& transfer : transfers) blocks.push_back(transfer.block_number);
  return blocks;
}

TEST(WalletTokenHistoryTest, TheWindowEndsAtItsLowerBoundAndPagesMeetWithoutGaps) {
  // anvil mines long chains slowly: this one starts at block 9,999.
  const auto genesis =
      std::filesystem::temp_directory_path() / ("wallet-history-genesis-" + std::to_string(::getpid()));
  {
    // 0x270f is 9,999. The unnamed stream closes at the end of this statement, so the file is
    // complete before the node is started with it. The process ID in its name keeps parallel runs
    // from sharing a file.
    std::ofstream(genesis) << R"({"config":{"chainId":8453},"number":"0x270f","gasLimit":"0x1c9c380",)"
                           << R"("difficulty":"0x0","alloc":{}})";
  }
  HistoryNode node(8453, {"--init", genesis.string()});
  std::filesystem::remove(genesis);
  node.install_token();
  const std::string wallet = payment_wallet_address(secret_of(0x41));
  // latest will be 12,000: the newest page starts at 10,001, the lower bound is 2,001.
  for (const std::uint64_t block : {10'000u, 10'001u}) {
    // Automine puts the mint into the block after the latest, hence the minus one. For 10,000 the
    // chain already stands at 9,999 and nothing is mined here. The amount equals the block number,
    // so an entry shows which block it came from.
    node.mine_to(block - 1);
    node.wait(node.mint(wallet, block));
  }
  node.mine_to(12'000);
  auto history = node.tokens(wallet);
  ASSERT_TRUE(history) << history.error().display();
  EXPECT_EQ(blocks_of(*history), (std::vector<std::uint64_t>{10'001, 10'000}));
  using Range = std::pair<std::uint64_t, std::uint64_t>;
  // Five pages of 2,000 blocks, both ends included, cover 2,001 to 12,000. The two mints lie on
  // either side of the first page border, where an error of one block would lose an entry or list
  // it twice.
  const std::vector<Range> pages{{10'001, 12'000}, {8'001, 10'000}, {6'001, 8'000}, {4'001, 6'000}, {2'001, 4'000}};
  std::vector<Range> expected;
  for (const auto& page : pages) expected.insert(expected.end(), {page, page});  // incoming and outgoing
  EXPECT_EQ(node.log_ranges(), expected);
  // The transfer's own block counts as the first confirmation: 12,000 - 10,001 + 1 = 2,000.
  EXPECT_EQ(history->at(0).confirmations, 2'000u);
  EXPECT_EQ(history->at(0).amount, 10'001u);
  EXPECT_FALSE(history->at(0).outgoing);
  EXPECT_EQ(history->at(0).counterparty, "0x" + std::string(40, '0'));
}

// GoogleTest builds a new fixture object for every test, so nodes that outlive one test have to be
// static. Their chains keep growing from test to test; a test here must not rely on absolute block
// numbers.
class WalletHistoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    token_ = new HistoryNode(8453);
    token_->install_token();
    native_ = new HistoryNode(1329);
  }
  static void TearDownTestSuite() {
    delete token_;
    delete native_;
  }
  static HistoryNode* token_;
  static HistoryNode* native_;
};
HistoryNode* WalletHistoryTest::token_ = nullptr;
HistoryNode* WalletHistoryTest::native_ = nullptr;

TEST_F(WalletHistoryTest, ASelfTransferIsListedOnceAsOutgoing) {
  const std::string wallet = payment_wallet_address(secret_of(0x42));
  const std::string other = "0x" + std::string(40, 'b');
  token_->wait(token_->mint(wallet, 1'000));
  token_->impersonate(wallet);
  // The wallet is both sender and recipient, so this log matches the incoming query as well as the
  // outgoing one. The two answers must be merged into a single entry.
  const std::string self = token_->token_transfer(wallet, wallet, 30);
  token_->wait(self);
  token_->wait(token_->token_transfer(wallet, other, 20));
  auto history = token_->tokens(wallet);
  ASSERT_TRUE(history) << history.error().display();
  ASSERT_EQ(history->size(), 3u);
  EXPECT_EQ(history->at(0).counterparty, other);
  EXPECT_TRUE(history->at(0).outgoing);
  EXPECT_EQ(history->at(1).transaction_hash, self);
  EXPECT_TRUE(history->at(1).outgoing);
  EXPECT_EQ(history->at(1).counterparty, wallet);
  EXPECT_FALSE(history->at(2).outgoing);
}

TEST_F(WalletHistoryTest, OnlyTheNewestHundredAreKeptInBlockThenHashOrder) {
  const std::string wallet = payment_wallet_address(secret_of(0x43));
  std::vector<std::string> older;
  std::vector<std::string> newer;
  // Two blocks of 60 mints each are built by hand. The mints within a block differ only by nonce,
  // which still gives each its own hash to sort by.
  token_->automine(false);
  for (int i = 0; i < 60; ++i) older.push_back(token_->mint(wallet, 1));
  token_->call("anvil_mine", "[\"0x1\"]");
  for (int i = 0; i < 60; ++i) newer.push_back(token_->mint(wallet, 2));
  token_->call("anvil_mine", "[\"0x1\"]");
  token_->automine(true);
  const std::uint64_t logs_before = token_->count_of("eth_getLogs");
  auto history = token_->tokens(wallet);
  ASSERT_TRUE(history) << history.error().display();
  // One page costs two queries, one for incoming and one for outgoing logs.
  EXPECT_EQ(token_->count_of("eth_getLogs") - logs_before, 2u) << "the first page holds enough";
  std::ranges::sort(older);
  std::ranges::sort(newer);
  std::vector<std::string> expected = newer;
  // Newest block first, and rising hashes within a block: all 60 of the newer block, then the 40
  // lowest hashes of the older one, 100 in total.
  expected.insert(expected.end(), older.begin(), older.begin() + 40);
  std::vector<std::string> hashes;
  for (const auto& transfer : *history) hashes.push_back(transfer.transaction_hash);
  EXPECT_EQ(hashes, expected);
}

TEST_F(WalletHistoryTest, MoreThanFiveHundredLogsFailTheHistory) {
  const std::string wallet = payment_wallet_address(secret_of(0x44));
  token_->automine(false);
  // One log per mint, so 501 is the first count over the limit. Here the load fails as a whole,
  // whereas the 120 logs of the test above are cut to the newest 100.
  for (int i = 0; i < 501; ++i) token_->mint(wallet, 1);
  token_->call("anvil_mine", "[\"0x1\"]");
  token_->automine(true);
  auto history = token_->tokens(wallet);
  ASSERT_FALSE(history);
  EXPECT_EQ(history.error().display(), "payment is not final: RPC token history exceeds its limit");
}

TEST_F(WalletHistoryTest, TheTokenScanRefusesAnswersThatAreNoLists) {
  const std::string wallet = payment_wallet_address(secret_of(0x45));
  struct Case {
    std::string rules;
    std::string expected;
  };
  // Each rule spoils one answer: an object in place of the log list, a quantity without digits,
  // and another chain's ID. The log rule hits both queries, and the error names the incoming one.
  const Case cases[] = {
      {R"({"eth_getLogs":{"result":{}}})", "RPC returned invalid incoming token history"},
      {R"({"eth_blockNumber":{"result":"0x"}})", "RPC returned an invalid latest block number"},
      {R"({"eth_chainId":{"result":"0x1"}})", "RPC chain ID does not match the wallet network"},
  };
  for (const auto& c : cases) {
    token_->set_rules(c.rules);
    auto history = token_->tokens(wallet);
    EXPECT_EQ(history ? "<read>" : history.error().display(), "payment is not final: " + c.expected) << c.rules;
  }
  token_->set_rules("{}");
}

// Native: an incoming, an outgoing and a reverted transfer, on a chain below 512 blocks.
TEST_F(WalletHistoryTest, NativeTransfersAreConfirmedByTheirReceipts) {
  const std::string wallet = payment_wallet_address(secret_of(0x46));
  const std::string other = "0x" + std::string(40, 'c');
  const std::string reverter = "0x" + std::string(38, 'd') + "01";
  // Code that reverts when called, so a transfer to this address is mined but fails.
  native_->call("anvil_setCode", "[" + json_text(reverter) + ",\"0x60006000fd\"]");
  const std::string in = native_->send(native_->funder(), wallet, "0x", "0x3e8");
  native_->wait(in);
  native_->impersonate(wallet);
  // 200,000 gas is given to skip the estimate. The receipt's status is then asserted to be 0,
  // since leaving the transfer out proves something only if it really was mined and reverted.
  const std::string reverted = native_->send(wallet, reverter, "0x", "0x5", "0x30d40");
  ASSERT_EQ(quantity(test_nodes::wait_for_receipt(native_->runtime(), native_->url(), reverted), "status"), 0u);
  const std::string out = native_->send(wallet, other, "0x", "0x7");
  native_->wait(out);
  native_->call("anvil_mine", "[\"0x1\"]");

  auto history = native_->native(wallet);
  ASSERT_TRUE(history) << history.error().display();
  EXPECT_FALSE(history->partial) << "the whole window was read";
  ASSERT_EQ(history->transfers.size(), 2u) << "the reverted transfer is left out";
  EXPECT_EQ(history->transfers[0].transaction_hash, out);
  EXPECT_TRUE(history->transfers[0].outgoing);
  EXPECT_EQ(history->transfers[0].counterparty, other);
  // One empty block was mined on top of the transfer's own, which makes two.
  EXPECT_EQ(history->transfers[0].confirmations, 2u);
  EXPECT_EQ(history->transfers[1].transaction_hash, in);
  EXPECT_EQ(history->transfers[1].amount, 1'000u);

  // The same through the page's entry: native SEI in any letter case, the page's URL.
  const auto secret = secret_of(0x46);
  // This entry takes the secret itself, not an address, and must find the wallet used above. It
  // also accepts a plus sign before the chain ID.
  auto view = testing::run_sync(native_->runtime(), load_wallet_history(native_->proxy_url(), "+1329", "SeI", secret));
  ASSERT_TRUE(view) << test_nodes::failure_name(view.error());
  ASSERT_EQ(view->transfers.size(), 2u);
  EXPECT_TRUE(view->transfers[0].outgoing);
  EXPECT_EQ(view->transfers[0].amount, 7u);
  EXPECT_FALSE(view->partial);
}

TEST_F(WalletHistoryTest, WhatTheNativeScanCannotConfirmMakesItPartial) {
  const std::string wallet = payment_wallet_address(secret_of(0x47));
  native_->wait(native_->send(native_->funder(), wallet, "0x", "0x9"));
  native_->call("anvil_mine", "[\"0x2\"]");
  struct Case {
    std::string rules;
    std::size_t transfers;
    bool partial;
    std::string failure;  // empty: a history
  };
  // Puts a bare hash where the scan needs a whole transaction object, as a node does when it is
  // asked for blocks without full transactions.
  const std::string hashes_only =
      R"({"eth_getBlockByNumber":{"set":[{"path":["transactions",0],"value":"0x)" + std::string(64, '1') + R"("}]}})";
  // The first row is the control: without rules the transfer is found and nothing is missing. An
  // unusable receipt drops the transfer and marks the result partial, because other blocks were
  // still read. When no block can be used, the load fails, so that an empty history is not
  // mistaken for a wallet without transfers.
  const Case cases[] = {
      {"{}", 1, false, ""},
      {R"({"eth_getTransactionReceipt":{"set":[{"path":["status"],"value":"0x2"}]}})", 0, true, ""},
      {R"({"eth_getTransactionReceipt":{"set":[{"path":["status"],"delete":true}]}})", 0, true, ""},
      {R"({"eth_getTransactionReceipt":{"result":null}})", 0, true, ""},
      {hashes_only, 0, false, std::string(kNativeScanCoveredNothing)},  // every block, the empty ones too
      {R"({"eth_getBlockByNumber":{"result":null}})", 0, false, std::string(kNativeScanCoveredNothing)},
  };
  for (const auto& c : cases) {
    native_->set_rules(c.rules);
    auto history = native_->native(wallet);
    if (!c.failure.empty()) {
      // The rows with a failure text end here; their transfers and partial values are not
      // compared.
      EXPECT_EQ(history ? "<read>" : history.error().display(), "payment is not final: " + c.failure) << c.rules;
      continue;
    }
    ASSERT_TRUE(history) << c.rules << ": " << history.error().display();
    EXPECT_EQ(history->transfers.size(), c.transfers) << c.rules;
    EXPECT_EQ(history->partial, c.partial) << c.rules;
  }
  native_->set_rules("{}");
}

TEST_F(WalletHistoryTest, TheNativeScanStopsAtItsDeadline) {
  const std::string wallet = payment_wallet_address(secret_of(0x48));
  native_->wait(native_->send(native_->funder(), wallet, "0x", "0xb"));
  // Blocks without a wallet transfer finish at once; the one with it waits for its receipt.
  native_->set_rules(R"({"eth_getTransactionReceipt":{"delayMs":20000}})");
  const auto started = std::chrono::steady_clock::now();
  // The receipt comes after 20 seconds but the scan may take only 1.5, so it has to give up on
  // that block and keep what the others gave.
  auto history = native_->native(wallet, {kNativeHistoryBlockBudget, std::chrono::milliseconds(1500)});
  // The bound lies well between the allowance and the delay: a slow machine still passes, a scan
  // that waits for the receipt does not.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_TRUE(history) << history.error().display();
  EXPECT_TRUE(history->partial);
  EXPECT_TRUE(history->transfers.empty());

  native_->set_rules(R"({"eth_getBlockByNumber":{"delayMs":20000}})");
  auto nothing = native_->native(wallet, {kNativeHistoryBlockBudget, std::chrono::milliseconds(500)});
  // Now the blocks themselves are late, so nothing is covered in time and an error replaces the
  // partial result. message() is the bare text, without the prefix that display() puts before it.
  EXPECT_EQ(nothing ? "<read>" : nothing.error().message(), kNativeScanCoveredNothing);
  native_->set_rules("{}");
}

TEST(WalletNativeHistoryTest, BatchesRunDownToBlockZero) {
  // Needs a node of its own, because the exact counts below start from a chain that holds only
  // block 0.
  HistoryNode node(1329);
  const std::string wallet = payment_wallet_address(secret_of(0x49));
  auto empty = node.native(wallet);
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_FALSE(empty->partial);
  EXPECT_EQ(node.count_of("eth_getBlockByNumber"), 1u) << "latest 0: block 0 only";
  node.mine_to(40);
  auto forty = node.native(wallet);
  ASSERT_TRUE(forty) << forty.error().display();
  EXPECT_FALSE(forty->partial);
  // 32 blocks in the first batch and 9 in the second make 41, plus the one request counted before
  // mining.
  EXPECT_EQ(node.count_of("eth_getBlockByNumber"), 42u) << "blocks 9 to 40, then 0 to 8";
  // A budget that ends above block 0 leaves the result partial.
  auto short_budget = node.native(wallet, {20, kNativeHistoryTimeAllowed});
  ASSERT_TRUE(short_budget);
  // 20 blocks from 40 reach down to 21, so 0 to 20 stay unread.
  EXPECT_TRUE(short_budget->partial);
}

TEST(WalletHistoryEntryTest, ThePageArgumentsAreCheckedBeforeAnyRequest) {
  async::Runtime runtime;
  const auto secret = secret_of(0x4a);
  struct Case {
    std::string url, chain, token, expected;
  };
  // No node runs here; a request sent too early would show up as a connection error in place of
  // the expected text. Chain 8453 is refused because of its token, so chain and token are judged
  // as a pair. The last row has a supported pair, which leaves the URL as the first thing to fail.
  const Case cases[] = {
      {"http://127.0.0.1:1/", "13x29", "sei", "refused: invalid chain ID"},
      {"http://127.0.0.1:1/", "", "sei", "refused: invalid chain ID"},
      {"http://127.0.0.1:1/", "1", "sei", "refused: unsupported network"},
      {"http://127.0.0.1:1/", "8453", "0x" + std::string(40, '1'), "refused: unsupported network"},
      {"not a url", "1329", "SEI", "invalid protocol object: invalid native-SEI wallet RPC URL"},
  };
  for (const auto& c : cases) {
    auto view = testing::run_sync(runtime, load_wallet_history(c.url, c.chain, c.token, secret));
    EXPECT_EQ(view ? "<read>" : test_nodes::failure_name(view.error()), c.expected) << c.chain << " " << c.token;
  }
}

}  // namespace wallet_history_itest
}  // namespace ruded::wallet
