// The withdrawal preparation's ERC-20 path against a real node: anvil on chain 8453 with the
// tests' ERC-20 at the Base USDC address (as the wallet's end-to-end test sets it up), behind
// the recording proxy, reached through the body of prepare_author_wallet_send on a handle
// opened at the proxy (the build's own Base endpoint is a fixed address). Each readiness the
// body can reach, what it asked the node, and a ready withdrawal run on the node.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "app/wallet/wallet_send.hpp"
#include "native/records/cbor_decoder.hpp"
#include "native/wallet/anvil_node.hpp"
#include "native/wallet/anvil_proxy.hpp"
#include "native/wallet/eip1559.hpp"
#include "native/wallet/evm_text.hpp"
#include "native/wallet/history_token.hpp"
#include "native/wallet/node_rpc.hpp"
#include "native/wallet/wallet_key.hpp"
#include "support/async_run.hpp"

namespace ruded::app {
namespace erc20_send_itest {

using wallet::test_nodes::abi_word;
using wallet::test_nodes::json_text;
using wallet::test_nodes::quantity;
using wallet::test_nodes::selector;

const std::string kUsdc = "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913";
// 40 hex digits with capital letters, so that the lower-case form in the view can be told from the
// input.
const std::string kRecipient = "0x" + std::string(20, 'C') + std::string(20, '5');
constexpr records::UInt128 kTenTokens = 10'000'000;  // 10 USDC in minor units
// 10^18 wei.
constexpr std::string_view kOneEther = "0xde0b6b3a7640000";

// Gives a fixed key made of one repeated byte. Each fill value is a wallet of its own, which keeps
// the balances and nonces of the tests apart on the node they share.
wallet::PaymentWalletSecret secret_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return *wallet::PaymentWalletSecret::from_bytes(bytes);
}

// The node and the proxy are shared by the suite, while the runtime and the preparation slot are
// new for each test. Balances, nonces and call counts therefore carry over from one test to the
// next: tests use distinct wallets and compare counts by difference. Requests, the fixture's own
// included, go through the proxy.
class Erc20SendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    node_ = new wallet::test_nodes::AnvilNode(8453);
    proxy_ = new wallet::test_nodes::AnvilProxy(node_->url());
  }
  // The proxy goes first because it was opened on the node's address.
  static void TearDownTestSuite() {
    delete proxy_;
    delete node_;
  }
  // The answer "0x" means that no code is stored at the address. The code stays on the shared node
  // once set, so later tests find it there and keep the token balances already minted.
  void SetUp() override {
    if (call("eth_getCode", "[" + json_text(kUsdc) + ",\"latest\"]").view().as_string() == "0x") {
      call("anvil_setCode",
           "[" + json_text(kUsdc) + "," + json_text(wallet::test_nodes::history_token_runtime_code()) + "]");
    }
  }

  template <class T>
  T run(async::awaitable<T> task) {
    return testing::run_sync(runtime_, std::move(task));
  }
  wallet::RpcValue call(std::string_view method, std::string params) {
    return wallet::test_nodes::node_call(runtime_, proxy_->url(), method, std::move(params));
  }
  records::UInt128 count(std::string_view method) {
    const auto seen = call("proxy_counts", "[]").view().member(method);
    return seen ? seen->as_unsigned() : 0;
  }
  std::string funder() { return std::string(call("eth_accounts", "[]").view().elements().at(0).as_string()); }
  // The call data is the function selector followed by two 32-byte words, the receiver and the
  // amount. It is sent from an account of the node itself, and waiting for the receipt means the
  // tokens are in a block before a preparation reads them.
  void mint(const std::string& to, records::UInt128 amount) {
    const std::string data =
        "0x" + selector("mint(address,uint256)") + abi_word(to) + abi_word(wallet::rpc_quantity_text(amount));
    const auto hash = call("eth_sendTransaction", "[{\"data\":" + json_text(data) + ",\"from\":" + json_text(funder()) +
                                                      ",\"to\":" + json_text(kUsdc) + "}]");
    wallet::test_nodes::wait_for_receipt(runtime_, proxy_->url(), hash.view().as_string());
  }
  records::UInt128 token_balance(const std::string& owner) {
    return quantity(
        call("eth_call", "[{\"data\":" + json_text("0x" + selector("balanceOf(address)") + abi_word(owner)) +
                             ",\"to\":" + json_text(kUsdc) + "},\"latest\"]"));
  }
  // Sets the balance outright, without a transfer: whatever was there before is replaced, and no
  // nonce is used.
  void fund(const std::string& address, std::string_view wei) {
    call("anvil_setBalance", "[" + json_text(address) + "," + json_text(wei) + "]");
  }

  // Opens a new handle for each call. A failure to open is returned as text, in the same form as a
  // refused preparation, so callers see one kind of error. The outcome, ready or not, is left in
  // slot_.
  std::expected<contract::WalletSendPreparationView, std::string> prepare(const wallet::PaymentWalletSecret& secret,
                                                                              records::UInt128 amount) {
    auto endpoint = wallet::open_evm_wallet_rpc(proxy_->url(), 8453, kUsdc);
    if (!endpoint) return std::unexpected(endpoint.error().display());
    WalletNetworkHandle network = std::make_shared<const wallet::EvmWalletRpc>(std::move(*endpoint));
    return run(plan_author_wallet_send_on(slot_, secret, std::move(network), kRecipient, amount));
  }
  // Copies the pointer under the slot's lock and releases the lock on return. The slot is a
  // parameter and not a capture because a coroutine frame keeps its parameters but not the lambda
  // object.
  std::shared_ptr<WalletSendPreparation> kept() {
    return run([](WalletSendSlot& slot) -> async::awaitable<std::shared_ptr<WalletSendPreparation>> {
      auto held = co_await slot.lock();
      co_return *held;
    }(slot_));
  }

  static wallet::test_nodes::AnvilNode* node_;
  static wallet::test_nodes::AnvilProxy* proxy_;
  async::Runtime runtime_;
  WalletSendSlot slot_;
};

wallet::test_nodes::AnvilNode* Erc20SendTest::node_ = nullptr;
wallet::test_nodes::AnvilProxy* Erc20SendTest::proxy_ = nullptr;

TEST_F(Erc20SendTest, TheReadinessFollowsTheTokenAndTheGasBalances) {
  struct Case {
    std::string name;
    std::uint8_t wallet;
    records::UInt128 tokens;
    bool gas;
    std::string readiness;
    bool fee_estimated;
  };
  // Ten tokens are 10,000,000 minor units, so "one unit short" holds 9,999,999. Every row has its
  // own fill byte, otherwise tokens minted for an earlier row would count towards a later one.
  const Case cases[] = {
      {"both", 0x21, 2 * kTenTokens, true, "ready", true},
      {"the amount exactly", 0x22, kTenTokens, true, "ready", true},
      {"one unit short", 0x23, kTenTokens - 1, true, "insufficient_token", false},
      {"no gas", 0x24, kTenTokens, false, "insufficient_gas", true},
      // A token shortfall ends the preparation before any fee is asked, whatever the gas: the
      // combined word of the plan's table is never reached here.
      {"neither", 0x25, kTenTokens - 1, false, "insufficient_token", false},
  };
  for (const Case& c : cases) {
    const auto secret = secret_of(c.wallet);
    const std::string address = wallet::payment_wallet_address(secret);
    if (c.tokens > 0) mint(address, c.tokens);
    if (c.gas) fund(address, kOneEther);
    // The counter runs on over the rows, so only the difference across this one preparation says
    // whether a fee was asked.
    const auto estimates = count("eth_estimateGas");
    auto prepared = prepare(secret, kTenTokens);
    ASSERT_TRUE(prepared) << c.name << ": " << prepared.error();
    EXPECT_EQ(prepared->readiness, c.readiness) << c.name;
    EXPECT_EQ(prepared->maximum_fee_wei.has_value(), c.fee_estimated) << c.name;
    EXPECT_EQ(count("eth_estimateGas") - estimates, c.fee_estimated ? 1u : 0u) << c.name;
    EXPECT_EQ(prepared->preparation_id.has_value(), c.readiness == "ready") << c.name;
    // The slot lives through the whole loop. The row "one unit short" follows a ready one, so it
    // also shows that a preparation that is not ready clears what was kept before.
    EXPECT_EQ(kept() != nullptr, c.readiness == "ready") << c.name;
    EXPECT_EQ(prepared->wallet.token_balance_minor, records::decimal(c.tokens)) << c.name;
    EXPECT_EQ(prepared->wallet.chain_id, "8453") << c.name;
    EXPECT_EQ(prepared->recipient, wallet::lower_evm_text(kRecipient)) << c.name;
  }
}

// The native balance and the nonce the verdict rests on are those of the pending block: a
// transfer the node has taken but not mined already spends the gas and takes the nonce.
TEST_F(Erc20SendTest, TheNativeBalanceAndTheNonceAreReadAtThePendingBlock) {
  const auto secret = secret_of(0x31);
  const std::string address = wallet::payment_wallet_address(secret);
  mint(address, kTenTokens);
  fund(address, kOneEther);
  // The starting point: with nothing pending, this wallet is ready, so the later verdict can come
  // only from the pending transfer.
  auto before = prepare(secret, kTenTokens);
  ASSERT_TRUE(before) << before.error();
  ASSERT_EQ(before->readiness, "ready");

  // All but the gas of a plain transfer leaves, and stays pending.
  call("evm_setAutomine", "[false]");
  const records::UInt128 price = quantity(call("eth_gasPrice", "[]"));
  // Value and greatest fee together are exactly the balance: 10^18 - 42,000 * price goes out and
  // 21,000 * 2 * price is set aside for gas. The node can still take the transfer, and what
  // remains is at most that gas allowance.
  const wallet::Eip1559Transaction away{
      8453, 0, 0, 2 * price, 21'000, funder(), records::UInt128{1'000'000'000'000'000'000} - 21'000 * 2 * price,
      "0x", {}};
  const auto signed_away = wallet::sign_eip1559_transaction(secret, away);
  ASSERT_TRUE(signed_away);
  call("eth_sendRawTransaction", "[" + json_text(signed_away->raw_transaction) + "]");
  // This preparation and both balance readings must happen while mining is off; once a block is
  // mined, "latest" and "pending" agree.
  auto after = prepare(secret, kTenTokens);
  const auto pending = quantity(call("eth_getBalance", "[" + json_text(address) + ",\"pending\"]"));
  const auto latest = quantity(call("eth_getBalance", "[" + json_text(address) + ",\"latest\"]"));
  // Mining is turned on again before the checks below, so that a failing ASSERT among them does
  // not leave the shared node without it.
  call("evm_setAutomine", "[true]");
  call("evm_mine", "[]");
  ASSERT_TRUE(after) << after.error();
  // The mined state still shows the full 10^18 wei, with which the wallet was ready before; a
  // verdict based on it would be wrong here.
  EXPECT_EQ(latest, records::UInt128{1'000'000'000'000'000'000});
  EXPECT_EQ(after->wallet.native_balance_wei, records::decimal(pending));
  // The pending transfer took nonce 0.
  EXPECT_EQ(after->wallet.pending_nonce, "1");
  EXPECT_EQ(after->readiness, "insufficient_gas");
  // The ready preparation made at the start of the test is gone as well.
  EXPECT_FALSE(kept());
}

TEST_F(Erc20SendTest, AReadyWithdrawalIsConfirmedAndMovesTheTokens) {
  const auto secret = secret_of(0x41);
  const std::string address = wallet::payment_wallet_address(secret);
  mint(address, kTenTokens);
  fund(address, kOneEther);
  auto prepared = prepare(secret, kTenTokens);
  ASSERT_TRUE(prepared) << prepared.error();
  ASSERT_EQ(prepared->readiness, "ready");
  // The identifier alone selects what is sent; the signed transaction is taken from the slot that
  // prepare() filled.
  auto sent = run(submit_wallet_preparation(*prepared->preparation_id, slot_));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_TRUE(sent->accepted_by_rpc);
  const auto receipt = wallet::test_nodes::wait_for_receipt(runtime_, proxy_->url(), sent->transaction_hash);
  // A mined transaction can still have reverted; status 1 says that it ran through.
  EXPECT_EQ(quantity(receipt, "status"), 1u);
  EXPECT_EQ(token_balance(address), 0u);
  // The total holds only while no other test of the suite sends tokens to this recipient; the
  // others stop at preparing.
  EXPECT_EQ(token_balance(wallet::lower_evm_text(kRecipient)), kTenTokens);
}

}  // namespace erc20_send_itest
}  // namespace ruded::app
