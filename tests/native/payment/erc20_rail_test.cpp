// The ERC-20 rail: its construction, its payment request, the EIP-3009 authorization check
// and its settle step against a scripted node (the real node and token are in
// payment_rails_itest.cpp).
#include "native/payment/erc20_rail.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "native/async/runtime.hpp"
#include "native/encoding/hex.hpp"
#include "native/payment/payment_claims.hpp"
#include "paid_offers.hpp"
#include "scripted_node.hpp"
#include "support/async_run.hpp"

namespace ruded::payment {
namespace {

using namespace testing;
using nlohmann::json;
using records::UInt128;

// The hashes are only well-formed, "0x" and 64 lower-case digits. The scripted node repeats them,
// so they need not belong to a real transaction or block.
const std::string kProof = "0x" + std::string(64, 'a');
const std::string kBlockHash = "0x" + std::string(64, 'b');
const std::string kPayer = "0x19e7e376e7c213b7e7e7e46cc70a5dd086daff2a";
// The lower-case spelling of kBaseUsdc, which settle() passes in mixed case, so even the plain
// success case depends on addresses being compared without regard to letter case.
const std::string kToken = "0x833589fcd6edb6e08f4c7c32d4f71b54bda02913";
// The same moment as the scripted block timestamp 0x6553f2f4; change both together.
constexpr std::uint64_t kBlockTime = 1'700'000'500;

// One 32-byte big-endian ABI word without "0x". Only bytes 31 down to 16 are filled, as the value
// has 128 bits; the upper half stays zero. For 1'000'000 the digits end in 0f4240.
std::string word(UInt128 value) {
  Bytes bytes(32, 0);
  for (int i = 31; i >= 16; --i, value >>= 8) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
  return encoding::hex_encode(bytes);
}
// Drops "0x" and pads 40 digits with 24 zeros to the 64 digits of a word. The argument must carry
// its prefix, since two characters are cut off unseen.
std::string address_word(std::string_view address) { return std::string(24, '0') + std::string(address.substr(2)); }
std::string topic(std::string_view address) { return "0x" + address_word(address); }

// The words of a transferWithAuthorization call, as hex digits.
struct Authorization {
  std::string from = address_word(kPayer);
  std::string to = address_word("0x00000000000000000000000000000000000000aa");
  std::string value = word(1'000'000);
  std::string valid_after = word(0);
  // Must be exactly one day after the offer's issue time: the cases below show that one second
  // less or more is refused.
  std::string valid_before = word(kIssuedAt + 86'400);
  // Empty until the fixture fills it in, because it depends on the offer and the context. An
  // input() built before that would be 32 bytes short.
  std::string nonce;
  std::string v = word(27);
  // The smallest kind of r and s that pass: not zero, but no real signature. Success with them
  // shows that the settle step leaves verifying the signature to the token contract's execution.
  std::string r = std::string(63, '0') + "1";
  std::string s = std::string(63, '0') + "2";
  [[nodiscard]] std::string input() const {
    // A 4-byte selector and nine 32-byte words make 292 bytes, which is 584 digits or 586
    // characters with "0x". The length cases below count on this.
    return "0xe3ee160e" + from + to + value + valid_after + valid_before + nonce + v + r + s;
  }
};

// An ERC-20 Transfer log: the sender and the receiver are indexed topics and the amount is the
// data. Everything but the receiver and the amount is fixed to a payment by kPayer in kToken.
json transfer_log(std::string_view to, std::string data = "0x" + word(1'000'000)) {
  return {{"address", kToken},
          {"topics", {std::string(kErc20TransferTopic), topic(kPayer), topic(to)}},
          {"data", std::move(data)},
          {"removed", false}};
}

// Public: the cases' lambdas change the script through a reference to the fixture.
class Erc20SettlementTest : public ::testing::Test {
 public:
  Erc20SettlementTest() {
    // The claim id serves as the EIP-3009 nonce, which is what ties the on-chain call to this
    // offer and reader. The members are already built when this body runs, so offer_ and context_
    // can be used although authorization_ is declared after them.
    authorization_.nonce = encoding::hex_encode(evm_payment_claim_id(offer_, context_));
    // The token's other log from the same call. It comes first in the receipt, so the Transfer log
    // sits at index 1, where the cases edit it.
    const json authorization_used = {{"address", kToken},
                                     {"topics",
                                      {"0x98de503528ee59b575ef0c0a2576a82497bfc029a5685b209e9ec333479b10a5",
                                       topic(kPayer), "0x" + authorization_.nonce}},
                                     {"data", "0x"}};
    // The numbers fit together: 0x2105 is chain 8453, the payment is in block 0x64 (100) and the
    // latest is 0x6f (111). Counting the block itself, that is 111 - 100 + 1 = 12 confirmations,
    // just the 12 that settle() asks for.
    node_.results = {
        {"eth_chainId", "0x2105"},
        {"eth_getTransactionReceipt",
         {{"status", "0x1"},
          {"transactionHash", kProof},
          {"blockNumber", "0x64"},
          {"blockHash", kBlockHash},
          {"logs", {authorization_used, transfer_log("0x00000000000000000000000000000000000000aa")}}}},
        {"eth_getTransactionByHash",
         {{"hash", kProof}, {"to", kToken}, {"value", "0x0"}, {"from", kPayer}, {"input", authorization_.input()}}},
        {"eth_blockNumber", "0x6f"},
        {"eth_getBlockByNumber", {{"number", "0x64"}, {"timestamp", "0x6553f2f4"}, {"hash", kBlockHash}}},
    };
  }

  Result<VerifiedPaymentEvidence> settle(std::string proof = kProof) {
    // Held in a local so that the bytes outlive the run of the settle step.
    const Bytes bytes = to_bytes(proof);
    return ruded::testing::run_sync(
        runtime_, verify_erc20_settlement(node_.rpc(), std::string(kBaseUsdc), 8453, 12, offer_, context_, bytes));
  }
  // These return references into the script, so writing through them changes what the node answers
  // on the next settle().
  json& receipt() { return node_.results["eth_getTransactionReceipt"]; }
  json& transaction() { return node_.results["eth_getTransactionByHash"]; }
  // Edits a copy, so authorization_ stays valid for the next case, and writes only the resulting
  // call data into the script.
  void authorize(const std::function<void(Authorization&)>& change) {
    Authorization changed = authorization_;
    change(changed);
    transaction()["input"] = changed.input();
  }

  async::Runtime runtime_;
  records::ChapterOffer offer_ = usdc_offer();
  SettlementContext context_ = reader_context();
  Authorization authorization_;
  ScriptedNode node_;
};

TEST_F(Erc20SettlementTest, SettlesAnAuthorizedTransferOfTheToken) {
  EXPECT_EQ(outcome(settle()), "final at " + std::to_string(kBlockTime));
  // The order is part of the check: the chain first, then the receipt and the transaction, and the
  // block heights and time only once the payment itself has been accepted.
  EXPECT_EQ(node_.methods(),
            (std::vector<std::string>{"eth_chainId", "eth_getTransactionReceipt", "eth_getTransactionByHash",
                                      "eth_blockNumber", "eth_getBlockByNumber"}));
  // 0x6e is 110, so 110 - 100 + 1 = 11 confirmations, one too few. The payment is still recognized
  // and its block time reported, only not as final.
  node_.results["eth_blockNumber"] = "0x6e";
  EXPECT_EQ(outcome(settle()), "not final at " + std::to_string(kBlockTime));
  // A null receipt means the node does not know the transaction as mined, which is "pending" and
  // not an error. The calls are cleared first, so the count of two shows that the step stops after
  // the chain and the receipt.
  receipt() = nullptr;
  node_.calls.clear();
  EXPECT_EQ(outcome(settle()), "pending");
  EXPECT_EQ(node_.calls.size(), 2u);
}

TEST_F(Erc20SettlementTest, RefusesWhatDoesNotBindTheTransferToTheOfferAndClaim) {
  // Given for everything wrong in the transaction itself: its target, sender, native value or call
  // data. The receipt's logs are still good in those cases, so a matching transfer alone does not
  // settle a payment.
  const std::string bound =
      "payment is not final: transaction is not bound to this signed offer and Reader payment claim";
  // Given when no log fits. Data of 2^128 must land here instead of being cut down to 128 bits,
  // while a short 0xf4240 is read as 1'000'000 and accepted.
  const std::string not_found = "payment is not final: matching stablecoin transfer not found";
  const std::string failed = "payment is not final: transaction failed";
  const std::string final_payment = "final at " + std::to_string(kBlockTime);
  const std::string payee = "0x00000000000000000000000000000000000000aa";
  struct Case {
    const char* what;
    // Takes the fixture as an argument, so the table can be built once and each change applied
    // only when its turn comes.
    std::function<void(Erc20SettlementTest&)> change;
    std::string expected;
  };
  // Each case changes one thing in a script that would settle. For the length cases, 584
  // characters less "0x" are 582 digits, or 291 bytes, and adding "00" gives 293; only 292 will
  // do. The cases for v above 128 bits and for the from word set digits in a word's upper part,
  // which must be refused and not dropped when the word is read as a smaller value.
  const Case cases[] = {
      {"chain 1", [](auto& t) { t.node_.results["eth_chainId"] = "0x1"; },
       "payment is not final: RPC chain ID does not match the rail"},
      {"chain unreadable", [](auto& t) { t.node_.results["eth_chainId"] = "0xzz"; },
       "payment is not final: RPC returned an invalid chain ID"},
      {"status 0x01", [](auto& t) { t.receipt()["status"] = "0x01"; }, failed},
      {"status 1", [](auto& t) { t.receipt()["status"] = "1"; }, failed},
      {"status as a number", [](auto& t) { t.receipt()["status"] = 1; }, failed},
      {"status 0x0", [](auto& t) { t.receipt()["status"] = "0x0"; }, failed},
      {"receipt of another hash", [](auto& t) { t.receipt()["transactionHash"] = "0x" + std::string(64, 'c'); },
       "payment is not final: RPC receipt transaction hash does not match the proof"},
      {"a native value of 1 wei", [](auto& t) { t.transaction()["value"] = "0x1"; }, bound},
      {"no native value member", [](auto& t) { t.transaction().erase("value"); }, bound},
      {"sent to another contract", [](auto& t) { t.transaction()["to"] = "0x" + std::string(40, '1'); }, bound},
      {"token in upper case", [](auto& t) { t.transaction()["to"] = "0x833589FCD6EDB6E08F4C7C32D4F71B54BDA02913"; },
       final_payment},
      {"relayed by another account", [](auto& t) { t.transaction()["from"] = "0x" + std::string(40, '7'); }, bound},
      {"no sender", [](auto& t) { t.transaction().erase("from"); }, bound},
      {"validAfter 1", [](auto& t) { t.authorize([](Authorization& a) { a.valid_after = word(1); }); }, bound},
      {"validBefore a second early",
       [](auto& t) { t.authorize([](Authorization& a) { a.valid_before = word(kIssuedAt + 86'399); }); }, bound},
      {"validBefore a second late",
       [](auto& t) { t.authorize([](Authorization& a) { a.valid_before = word(kIssuedAt + 86'401); }); }, bound},
      {"v 0", [](auto& t) { t.authorize([](Authorization& a) { a.v = word(0); }); }, bound},
      {"v 1", [](auto& t) { t.authorize([](Authorization& a) { a.v = word(1); }); }, bound},
      {"v 28", [](auto& t) { t.authorize([](Authorization& a) { a.v = word(28); }); }, final_payment},
      {"v above 128 bits", [](auto& t) { t.authorize([](Authorization& a) { a.v = "01" + word(27).substr(2); }); },
       bound},
      {"r zero", [](auto& t) { t.authorize([](Authorization& a) { a.r = std::string(64, '0'); }); }, bound},
      {"s zero", [](auto& t) { t.authorize([](Authorization& a) { a.s = std::string(64, '0'); }); }, bound},
      {"nonce of another request",
       [](auto& t) {
         // Same offer but another reader context, so the claim id differs and a payment made for
         // one request cannot settle another.
         t.authorize([&t](Authorization& a) {
           a.nonce = encoding::hex_encode(evm_payment_claim_id(t.offer_, reader_context(0x09)));
         });
       },
       bound},
      {"to another payee",
       [](auto& t) {
         // Only the call data changes, by one digit from aa to ab. The log still pays the right
         // payee, yet the answer is the binding error, not the missing transfer.
         t.authorize([](Authorization& a) { a.to = address_word("0x00000000000000000000000000000000000000ab"); });
       },
       bound},
      {"from word with a high byte", [](auto& t) { t.authorize([](Authorization& a) { a.from[0] = '1'; }); }, bound},
      {"another amount", [](auto& t) { t.authorize([](Authorization& a) { a.value = word(999'999); }); }, bound},
      {"prefix 0X", [](auto& t) { t.transaction()["input"] = "0X" + std::string(t.transaction()["input"]).substr(2); },
       bound},
      {"no prefix", [](auto& t) { t.transaction()["input"] = std::string(t.transaction()["input"]).substr(2); },
       final_payment},
      {"odd digits", [](auto& t) { t.transaction()["input"] = std::string(t.transaction()["input"]) + "0"; }, bound},
      {"291 bytes", [](auto& t) { t.transaction()["input"] = std::string(t.transaction()["input"]).substr(0, 584); },
       bound},
      {"293 bytes", [](auto& t) { t.transaction()["input"] = std::string(t.transaction()["input"]) + "00"; }, bound},
      {"another selector",
       [](auto& t) { t.transaction()["input"] = "0xa9059cbb" + std::string(t.transaction()["input"]).substr(10); },
       bound},
      {"call data in upper case",
       [](auto& t) { t.transaction()["input"] = upper_hex_digits(t.transaction()["input"]); }, final_payment},
      {"Transfer topic in upper case",
       [](auto& t) {
         // Topics are compared digit for digit, so upper case does not match here, unlike the
         // log's address in the next case.
         t.receipt()["logs"][1]["topics"][0] = "0xDDF252AD1BE2C89B69C2B068FC378DAA952BA7F163C4A11628F55A4DF523B3EF";
       },
       not_found},
      {"log address in upper case",
       [](auto& t) { t.receipt()["logs"][1]["address"] = "0x833589FCD6EDB6E08F4C7C32D4F71B54BDA02913"; },
       final_payment},
      {"log of another token", [](auto& t) { t.receipt()["logs"][1]["address"] = "0x" + std::string(40, '1'); },
       not_found},
      {"data of 2^128",
       [payee](auto& t) { t.receipt()["logs"][1] = transfer_log(payee, "0x1" + std::string(32, '0')); }, not_found},
      {"data without leading zeros", [payee](auto& t) { t.receipt()["logs"][1] = transfer_log(payee, "0xf4240"); },
       final_payment},
      {"two topics", [](auto& t) { t.receipt()["logs"][1]["topics"].erase(2); }, not_found},
      {"a removed log still counts", [](auto& t) { t.receipt()["logs"][1]["removed"] = true; }, final_payment},
      {"only the second Transfer matches",
       [payee](auto& t) {
         // The search must go on past a Transfer to someone else. This list also leaves out the
         // authorization log, so that log is not needed for a payment to settle.
         t.receipt()["logs"] = {transfer_log("0x00000000000000000000000000000000000000ab"), transfer_log(payee)};
       },
       final_payment},
      {"no logs", [](auto& t) { t.receipt()["logs"] = json::array(); }, not_found},
      {"logs not an array", [](auto& t) { t.receipt()["logs"] = "none"; }, not_found},
      {"no block number", [](auto& t) { t.receipt().erase("blockNumber"); },
       "payment is not final: receipt has no block number"},
      {"latest below the block", [](auto& t) { t.node_.results["eth_blockNumber"] = "0x63"; },
       "payment is not final: RPC returned inconsistent block heights"},
  };
  for (const Case& c : cases) {
    // Cases run on one fixture, so the whole script is copied and put back; otherwise a change
    // would leak into the cases after it.
    const auto saved = node_.results;
    c.change(*this);
    EXPECT_EQ(outcome(settle()), c.expected) << c.what;
    node_.results = saved;
  }
}

TEST_F(Erc20SettlementTest, RefusesTheOfferAndTheProofBeforeAnyCall) {
  const std::string invalid = "payment is not final: offer rail, asset, transaction hash, or payee is invalid";
  struct Case {
    const char* what;
    std::function<void(records::ChapterOffer&)> change;
    std::string proof;
    // Empty means that the case settles as usual.
    std::string expected;
  };
  const std::string final_payment = "final at " + std::to_string(kBlockTime);
  // The rail name and network are matched exactly, and "0X" is not taken for "0x". Only the
  // token's letter case is free: the lower-case asset still settles with the nonce made in the
  // constructor, so the claim id does not change with it either.
  const Case cases[] = {
      {"rail EVM-ERC20", [](auto& o) { o.rail = "EVM-ERC20"; }, kProof, invalid},
      {"network +8453", [](auto& o) { o.network = "+8453"; }, kProof, invalid},
      {"network of Base Sepolia", [](auto& o) { o.network = "84532"; }, kProof, invalid},
      {"another token", [](auto& o) { o.asset = "0x036CbD53842c5426634e7929541eC2318f3dCF7e"; }, kProof, invalid},
      {"the token in lower case", [](auto& o) { o.asset = kToken; }, kProof, ""},
      {"payee 0X", [](auto& o) { o.payee = "0X" + o.payee.substr(2); }, kProof, invalid},
      {"proof 0X", [](auto&) {}, "0X" + kProof.substr(2), invalid},
      {"proof of 65 digits", [](auto&) {}, kProof + "a", invalid},
  };
  for (const Case& c : cases) {
    offer_ = usdc_offer();
    c.change(offer_);
    // The log of calls is emptied for each case, because the check below takes an empty log as
    // proof that the refusal came before the node was asked.
    node_.calls.clear();
    const std::string result = outcome(settle(c.proof));
    EXPECT_EQ(result, c.expected.empty() ? final_payment : c.expected) << c.what;
    EXPECT_EQ(node_.calls.empty(), !c.expected.empty()) << c.what;
  }
  // A valid shape that check_evm_transfer_offer refuses is found only in the transaction.
  offer_ = usdc_offer();
  // The offer keeps its rail, asset and payee, so it passes the early check; the zero amount is
  // refused later, with the binding error.
  offer_.amount_minor = 0;
  EXPECT_EQ(outcome(settle()),
            "payment is not final: transaction is not bound to this signed offer and Reader payment claim");
}

TEST(Erc20RailTest, IsBuiltWithAContractAddressAndAPositiveConfirmationCount) {
  const std::string refused = "invalid protocol object: invalid EVM RPC, token contract, or confirmation count";
  struct Case {
    std::string url;
    std::string token;
    std::uint64_t confirmations;
    std::string expected;
  };
  // Only the token's shape is checked, so the zero address passes. Cutting kBaseUsdc to 41
  // characters leaves 39 digits, one too few. Plain http is refused for a remote host but accepted
  // for 127.0.0.1.
  const Case cases[] = {
      {"https://rpc.example/", std::string(kBaseUsdc), 12, ""},
      {"https://rpc.example/", "0x" + std::string(40, '0'), 1, ""},
      {"https://rpc.example/", std::string(kBaseUsdc), 0, refused},
      {"https://rpc.example/", std::string(kBaseUsdc).substr(0, 41), 12, refused},
      {"https://rpc.example/", "0X" + std::string(kBaseUsdc).substr(2), 12, refused},
      {"https://rpc.example/", "sei", 12, refused},
      {"http://rpc.example/", std::string(kBaseUsdc), 12, refused},
      {"http://127.0.0.1:18453/", std::string(kBaseUsdc), 12, ""},
  };
  for (const Case& c : cases) {
    const auto rail = erc20_rail_from_config(c.url, 8453, c.token, c.confirmations);
    // A rail that was built gives an empty string, so one comparison covers both success and the
    // exact error.
    EXPECT_EQ(rail ? std::string() : rail.error().display(), c.expected) << c.token << " " << c.confirmations;
    if (rail) {
      EXPECT_EQ((*rail)->token_address(), c.token) << "the letter case is kept";
      EXPECT_EQ((*rail)->name(), "evm-erc20");
      EXPECT_EQ((*rail)->required_confirmations(), c.confirmations);
    } else {
      EXPECT_TRUE(rail.error().is_invalid_protocol_object());
    }
  }
}

TEST(Erc20RailTest, StatesThePaymentRequestWithoutCheckingTheOffer) {
  const auto rail = *erc20_rail_from_config("https://rpc.example/", 8453, std::string(kBaseUsdc), 12);
  records::ChapterOffer offer = usdc_offer();
  const SettlementContext context = reader_context();
  const std::string claim = encoding::hex_encode(evm_payment_claim_id(offer, context));
  const auto request = rail->payment_request(offer, context);
  ASSERT_TRUE(request);
  // Compared as text, so the key order, here alphabetical, and the spelling count: the amount is a
  // string, the chain id a number, and both addresses keep their mixed case.
  EXPECT_EQ(*request, R"({"amount":"1000000","authorization":"eip-3009-transfer-with-authorization",)"
                      R"("chain_id":8453,"offer_nonce":")" +
                          encoding::hex_encode(offer.nonce) +
                          R"(","payee":"0x00000000000000000000000000000000000000aA",)"
                          R"("payment_claim":")" +
                          claim + R"(","reader_public_key":")" + encoding::hex_encode(context.reader_public_key) +
                          R"(","token":"0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913"})");
  async::Runtime runtime;
  // The asynchronous form must give the same text as the direct one.
  EXPECT_EQ(ruded::testing::run_sync(runtime, rail->payment_request_async(offer, context)), request);
  // An amount of zero and a payee that is no address: the separate offer check refuses them, but
  // the request is still produced. Callers that need a valid offer must run that check themselves.
  offer.amount_minor = 0;
  offer.payee = "nobody";
  EXPECT_TRUE(check_evm_transfer_offer(offer).error().display() ==
              "payment is not final: offer is not a valid EVM transfer");
  EXPECT_TRUE(rail->payment_request(offer, context).has_value());
}

}  // namespace
}  // namespace ruded::payment
