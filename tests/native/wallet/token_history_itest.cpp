// ERC-20 withdrawals and the token history against anvil (chain 8453) running a real
// ERC-20 compiled by npm solc and placed at the Base USDC address: a plan built from the
// node's answers, signed, read back by ethers and run; the wallet's Transfer logs fetched
// with "eth_getLogs" (incoming and outgoing, as one group) and read, each log once; and,
// through the rewriting, delaying proxy, a real node's answers with one thing wrong.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>

#include "native/wallet/anvil_node.hpp"
#include "native/wallet/anvil_proxy.hpp"
#include "native/wallet/history_token.hpp"
#include "native/wallet/node_rpc.hpp"
#include "native/wallet/rpc_group.hpp"
#include "native/wallet/token_logs.hpp"
#include "native/wallet/transfer_plan.hpp"

namespace ruded::wallet {
namespace token_history_itest {

using test_nodes::abi_word;
using test_nodes::json_text;
using test_nodes::node_call;
using test_nodes::quantity;
using test_nodes::selector;

// The Base USDC contract as the presets write it (mixed case); the node answers in lower case.
const std::string kUsdc = "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913";
// The form expected back in a plan's token and put into the transaction given to ethers.
const std::string kUsdcLower = "0x833589fcd6edb6e08f4c7c32d4f71b54bda02913";

// The same key on each call, so the tests work with one wallet address, whose tokens and logs stay
// on the shared node from one test to the next.
PaymentWalletSecret test_secret() {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(0x3d);
  return *PaymentWalletSecret::from_bytes(bytes);
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'F' ? c + 32 : c);
  return text;
}

// An indexed address in a log is a full 32-byte word: 24 zero digits, then the 40 digits in lower
// case.
std::string address_topic(const std::string& address) { return "0x" + abi_word(address); }

// One node and one proxy serve the whole suite, so chain state and proxy rules outlive a test.
// Set-up and withdrawals talk to the node directly; the proxy is used where a test wants an answer
// changed or delayed. Tests must therefore not count on an empty chain, and must clear the rules
// they set.
class TokenHistoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    node_ = new test_nodes::AnvilNode(8453);
    proxy_ = new test_nodes::AnvilProxy(node_->url());
  }
  // The proxy forwards to the node, so it goes first.
  static void TearDownTestSuite() {
    delete proxy_;
    delete node_;
  }

  // Bypasses the proxy, so rules left in force there cannot disturb set-up or readings of the
  // chain.
  RpcValue call(std::string_view method, std::string params) {
    return node_call(runtime_, node_->url(), method, std::move(params));
  }
  // Lower-cased because the test compares it with the counterparty text of a history row.
  std::string funder() { return lower(std::string(call("eth_accounts", "[]").view().elements().at(0).as_string())); }
  // A token call from the node's unlocked account.
  void send_from_funder(const std::string& data) {
    const auto hash = call("eth_sendTransaction", "[{\"data\":" + json_text(data) + ",\"from\":" + json_text(funder()) +
                                                      ",\"to\":" + json_text(kUsdc) + "}]");
    // Waiting for the receipt makes the new balance visible to the next call. A reverted
    // transaction gets a receipt too, hence the check for status 1. A failed ASSERT leaves this
    // helper, not the test that called it.
    const auto receipt = test_nodes::wait_for_receipt(runtime_, node_->url(), hash.view().as_string());
    ASSERT_EQ(quantity(receipt, "status"), 1u);
  }
  // The token at the USDC address, compiled when a test first mints.
  void mint(const std::string& to, UInt128 amount) {
    // "0x" is the answer for an address without code. Later mints find the code in place and skip
    // the compilation.
    if (call("eth_getCode", "[" + json_text(kUsdc) + ",\"latest\"]").view().as_string() == "0x") {
      call("anvil_setCode", "[" + json_text(kUsdc) + "," + json_text(test_nodes::history_token_runtime_code()) + "]");
    }
    // Selector and two words, 68 bytes. An amount of 1,000,000 is written as "0xf4240"; abi_word
    // drops the prefix and pads it to 64 digits.
    send_from_funder("0x" + selector("mint(address,uint256)") + abi_word(to) + abi_word(rpc_quantity_text(amount)));
  }
  UInt128 token_balance(const std::string& owner) {
    // The answer is one 32-byte word, which the quantity reader takes despite its leading zeros,
    // as long as the balance fits in 128 bits.
    return quantity(
        call("eth_call", "[{\"data\":" + json_text("0x" + selector("balanceOf(address)") + abi_word(owner)) +
                             ",\"to\":" + json_text(kUsdc) + "},\"latest\"]"));
  }
  // The send preparation's reading: the fee estimate of the transfer (the node refuses to
  // estimate one beyond the balance), the nonce and both balances.
  EvmFeeEstimate fee_for(const std::string& wallet, const std::string& recipient, UInt128 amount) {
    // Dereferenced unchecked, so the recipient and the amount must be valid.
    const std::string data = *validated_erc20_transfer_calldata(recipient, amount);
    const auto gas = call("eth_estimateGas", "[{\"data\":" + json_text(data) + ",\"from\":" + json_text(wallet) +
                                                 ",\"to\":" + json_text(kUsdc) + ",\"value\":\"0x0\"}]");
    const UInt128 price = quantity(call("eth_gasPrice", "[]"));
    const UInt128 priority = quantity(call("eth_maxPriorityFeePerGas", "[]"));
    // The same rule as the fee estimator's: twice the gas price, or the priority fee if that is
    // higher.
    return {std::max(2 * price, priority), priority, static_cast<std::uint64_t>(quantity(gas))};
  }
  Result<Erc20TransferPlan> plan(const PaymentWalletSecret& secret, const std::string& recipient, UInt128 amount,
                                 const EvmFeeEstimate& fee) {
    const std::string wallet = payment_wallet_address(secret);
    // "pending" also counts transactions not yet in a block, so the nonce is the next free one. It
    // is read anew for each plan, so a second plan has to be made after the first withdrawal was
    // sent.
    const auto nonce = static_cast<std::uint64_t>(
        quantity(call("eth_getTransactionCount", "[" + json_text(wallet) + ",\"pending\"]")));
    // The fee comes from the caller while both balances are read here, so an amount above the
    // balance can be planned with the fee of a smaller one.
    return build_erc20_transfer_plan(secret, 8453, kUsdc, recipient, amount, nonce, fee,
                                     quantity(call("eth_getBalance", "[" + json_text(wallet) + ",\"latest\"]")),
                                     token_balance(wallet));
  }
  // Signs, checks with ethers, broadcasts; the transaction hash.
  std::string withdraw(const PaymentWalletSecret& secret, const Erc20TransferPlan& p) {
    auto signed_tx = sign_erc20_transfer_plan(secret, p);
    EXPECT_TRUE(signed_tx) << signed_tx.error().display();
    // Rebuilt from the plan as an independent statement of what was signed. The transaction goes
    // to the token contract with a value of 0; the recipient and the amount are inside the data.
    // Ethers must find these same fields in the signed bytes.
    const Eip1559Transaction as_signed{p.chain_id,
                                       p.nonce,
                                       p.fee.max_priority_fee_per_gas_wei,
                                       p.fee.max_fee_per_gas_wei,
                                       p.fee.gas_limit,
                                       kUsdcLower,
                                       0,
                                       p.data,
                                       {}};
    EXPECT_EQ(test_nodes::ethers_check(secret, {{as_signed, *signed_tx}}), "ok\n");
    // The node derives the hash from the bytes it received, so equality shows that the hash
    // computed locally is the one to look the transaction up by.
    EXPECT_EQ(call("eth_sendRawTransaction", "[" + json_text(signed_tx->raw_transaction) + "]").view().as_string(),
              signed_tx->transaction_hash);
    EXPECT_EQ(quantity(test_nodes::wait_for_receipt(runtime_, node_->url(), signed_tx->transaction_hash), "status"),
              1u);
    return signed_tx->transaction_hash;
  }

  // The history engine's reading of one page of blocks through `url`: the latest block,
  // then the incoming and the outgoing logs as one group, each log kept once under
  // (hash, index). Rows as "<direction> <counterparty> <amount> <confirmations>".
  Result<std::map<std::pair<std::string, std::uint64_t>, WalletHistoryTransfer>> history(const std::string& url,
                                                                                         const std::string& wallet) {
    auto endpoint = open_evm_wallet_rpc(url, 8453, kUsdc);
    // Read before the logs because it is both the end of the block range and the base for the
    // confirmations; a log above it is refused by the parser.
    auto latest_answer = testing::run_sync(runtime_, evm_rpc_call(*endpoint, "eth_blockNumber", "[]"));
    if (!latest_answer) return fail(std::move(latest_answer.error()));
    auto latest = parse_rpc_u64(latest_answer->view(), "latest block number");
    if (!latest) return fail(std::move(latest.error()));
    // Ends inside the open "topics" array. Each member adds its own address filter and closes the
    // array, so both queries share the contract, the range and the Transfer topic.
    const std::string range = "\"address\":" + json_text(endpoint->token_address) +
                              ",\"fromBlock\":\"0x0\",\"toBlock\":" + json_text(rpc_quantity_text(*latest)) +
                              ",\"topics\":[" + json_text(kTransferTopic);
    std::vector<async::awaitable<Result<RpcValue>>> members;
    // Incoming: null lets the sender be anyone, and the wallet has to be the recipient in the
    // third topic.
    members.push_back(
        evm_rpc_call(*endpoint, "eth_getLogs", "[{" + range + ",null," + json_text(address_topic(wallet)) + "]}]"));
    // Outgoing: the wallet is the sender in the second topic, and the recipient is left open.
    members.push_back(
        evm_rpc_call(*endpoint, "eth_getLogs", "[{" + range + "," + json_text(address_topic(wallet)) + "]}]"));
    auto pages = testing::run_sync(runtime_, rpc_join_group(std::move(members)));
    if (!pages) return fail(std::move(pages.error()));
    // A transfer from the wallet to itself matches both filters and arrives twice. Transaction
    // hash and log index name one log, so the second copy replaces the first instead of adding a
    // row.
    std::map<std::pair<std::string, std::uint64_t>, WalletHistoryTransfer> kept;
    for (const auto& page : *pages) {
      for (const auto& log : page.view().elements()) {
        auto parsed = parse_token_transfer_log(log, endpoint->token_address, wallet, *latest);
        // One bad log fails the whole reading; the rows already kept are dropped rather than
        // returned as a partial history.
        if (!parsed) return fail(std::move(parsed.error()));
        kept.insert_or_assign({parsed->transaction_hash, parsed->log_index}, std::move(parsed->transfer));
      }
    }
    return kept;
  }
  // Rules stay in force until the next call, and "{}" puts the proxy back to plain forwarding.
  void set_rules(const std::string& rules) {
    EXPECT_TRUE(node_call(runtime_, proxy_->url(), "proxy_setRules", "[" + rules + "]").view().as_bool());
  }

  static test_nodes::AnvilNode* node_;
  static test_nodes::AnvilProxy* proxy_;
  async::Runtime runtime_;
};

test_nodes::AnvilNode* TokenHistoryTest::node_ = nullptr;
test_nodes::AnvilProxy* TokenHistoryTest::proxy_ = nullptr;

TEST_F(TokenHistoryTest, WithdrawalsRunOnTheNodeAndEveryTransferShowsOnce) {
  const auto secret = test_secret();
  const std::string wallet = payment_wallet_address(secret);
  const std::string recipient = "0x" + std::string(20, 'E') + std::string(20, '6');
  // 10^18 wei, one ether: the wallet pays the gas of its own withdrawals.
  call("anvil_setBalance", "[" + json_text(wallet) + ",\"0xde0b6b3a7640000\"]");
  mint(wallet, 1'000'000);
  // The funder needs tokens of its own for the transfer of 250 that follows. This mint does not
  // touch the wallet and must not show in its history.
  mint(funder(), 500);
  send_from_funder("0xa9059cbb" + abi_word(wallet) + abi_word("fa"));  // 250 to the wallet

  // Taken for 400 and used again for the oversized plan, for which the node would give no
  // estimate.
  const EvmFeeEstimate fee = fee_for(wallet, recipient, 400);
  // The wallet holds 1,000,000 + 250 = 1,000,250, so this is one unit too many. Planning still
  // succeeds: the shortage is reported through `readiness`, not as an error.
  auto too_much = plan(secret, recipient, 1'000'251, fee);
  ASSERT_TRUE(too_much) << too_much.error().display();
  EXPECT_EQ(too_much->readiness, kInsufficientToken);
  auto out = plan(secret, recipient, 400, fee);
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_EQ(out->readiness, 0);
  EXPECT_EQ(out->token, kUsdcLower);
  const std::string withdrawal = withdraw(secret, *out);
  auto to_itself = plan(secret, wallet, 50, fee_for(wallet, wallet, 50));
  ASSERT_TRUE(to_itself);
  const std::string self = withdraw(secret, *to_itself);
  // 1,000,250 - 400 = 999,850; the 50 sent to itself change nothing.
  EXPECT_EQ(token_balance(wallet), 999'850u);
  EXPECT_EQ(token_balance(recipient), 400u);
  // Two empty blocks on top, so the confirmations are more than 1: the last withdrawal, in block N
  // with the latest at N + 2, has 3.
  call("anvil_mine", "[\"0x2\"]");

  auto kept = history(node_->url(), wallet);
  ASSERT_TRUE(kept) << kept.error().display();
  // Nothing is sent between the history and this reading, so it is the same latest block the
  // confirmations were counted from.
  const auto latest = static_cast<std::uint64_t>(quantity(call("eth_blockNumber", "[]")));
  std::vector<std::string> rows;
  for (const auto& [key, transfer] : *kept) {
    EXPECT_EQ(transfer.confirmations, latest - transfer.block_number + 1);
    rows.push_back(std::string(transfer.outgoing ? "outgoing " : "incoming ") + transfer.counterparty + " " +
                   records::decimal(transfer.amount) +
                   (key.first == withdrawal ? " (withdrawal)"
                    : key.first == self     ? " (self)"
                                            : ""));
  }
  // The map is ordered by transaction hash, which says nothing about the order of sending, so the
  // rows are sorted before they are compared.
  std::ranges::sort(rows);
  // The mint shows as incoming from the zero address. The transfer to itself appears once, as
  // outgoing with the wallet as its own counterparty.
  EXPECT_EQ(rows, (std::vector<std::string>{"incoming 0x" + std::string(40, '0') + " 1000000",
                                            "incoming " + funder() + " 250", "outgoing " + wallet + " 50 (self)",
                                            "outgoing " + lower(recipient) + " 400 (withdrawal)"}));
}

TEST_F(TokenHistoryTest, ARealAnswerWithOneThingWrongIsRefused) {
  const std::string wallet = payment_wallet_address(test_secret());
  mint(wallet, 7);
  // The unchanged answer must read well and hold a log first; otherwise a refusal below could have
  // another cause than the rule.
  auto clean = history(proxy_->url(), wallet);
  ASSERT_TRUE(clean) << clean.error().display();
  ASSERT_FALSE(clean->empty());

  struct Case {
    std::string rules;
    std::string expected;  // empty: read as through the node itself
  };
  // The common start of a rule that edits the first log of an answer. A row closes the path with
  // the member to change and then gives a value or a deletion: "removed" makes the path
  // [0,"removed"].
  const std::string logs = R"({"eth_getLogs":{"set":[{"path":[0,)";
  // The upper-case topic is refused although its digits are the same, so topics are compared as
  // exact text. The altered amount is 1 followed by 32 zero digits, 2^128, one more than u128
  // holds. A delay or an empty list of logs is no error.
  const Case cases[] = {
      {"{}", ""},
      {R"({"eth_getLogs":{"delayMs":1500}})", ""},
      {logs + R"("removed"],"value":true}]}})", "RPC returned a removed token log"},
      {logs + R"("address"],"value":"0x036cbd53842c5426634e7929541ec2318f3dcf7e"}]}})",
       "RPC token log is for a different contract"},
      {logs + R"("topics",0],"value":"0xDDF252AD1BE2C89B69C2B068FC378DAA952BA7F163C4A11628F55A4DF523B3EF"}]}})",
       "RPC token log is not an ERC-20 transfer"},
      {logs + R"("logIndex"],"delete":true}]}})", "RPC token log has no index"},
      {logs + R"("data"],"value":"0x00000000000000000000000000000001)" + std::string(32, '0') + R"("}]}})",
       "RPC token transfer amount exceeds u128"},
      {logs + R"("blockNumber"],"value":"0xffffff"}]}})", "RPC token log is ahead of the latest block"},
      {R"({"eth_blockNumber":{"result":"1"}})", "RPC returned an invalid latest block number"},
      {R"({"eth_getLogs":{"result":[]}})", ""},
  };
  for (const auto& c : cases) {
    set_rules(c.rules);
    auto kept = history(proxy_->url(), wallet);
    if (c.expected.empty()) {
      EXPECT_TRUE(kept) << c.rules << ": " << kept.error().display();
    } else {
      EXPECT_EQ(kept ? "<read>" : kept.error().message(), c.expected) << c.rules;
    }
  }
  set_rules("{}");
}

// The held-back member comes first in the list, so a group that awaited its members one after
// another would sit out the 20 seconds before it saw the failure of the second.
TEST_F(TokenHistoryTest, AGroupEndsAtItsFirstFailureWhileAnotherMemberIsHeldBack) {
  set_rules(R"({"eth_blockNumber":{"delayMs":20000}})");
  auto endpoint = open_evm_wallet_rpc(proxy_->url(), 8453, kUsdc);
  std::vector<async::awaitable<Result<RpcValue>>> members;
  members.push_back(evm_rpc_call(*endpoint, "eth_blockNumber", "[]"));
  // The node cannot read this block number and rejects the call, while the first member is still
  // delayed.
  members.push_back(evm_rpc_call(*endpoint, "eth_getLogs", R"([{"fromBlock":"nonsense"}])"));
  const auto started = std::chrono::steady_clock::now();
  auto result = testing::run_sync(runtime_, rpc_join_group(std::move(members)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "RPC eth_getLogs rejected the request");
  // 10 seconds leave ample time for the refusal on a slow machine, yet stay well below the 20 of
  // the delayed answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // The proxy is shared, so a delay left behind would slow later readings of the block number.
  set_rules("{}");
}

}  // namespace token_history_itest
}  // namespace ruded::wallet
