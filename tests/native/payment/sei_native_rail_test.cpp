// The native-SEI rail: its construction, its offer checks and payment request, and its
// settle step against a scripted node (the real node is in payment_rails_itest.cpp).
#include "native/payment/sei_native_rail.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "native/async/runtime.hpp"
#include "native/encoding/hex.hpp"
#include "native/payment/payment_claims.hpp"
#include "paid_offers.hpp"
#include "scripted_node.hpp"
#include "support/async_run.hpp"

namespace ruded::payment {
namespace sei_native_rail_test {

using namespace testing;
using nlohmann::json;

const std::string kProof = "0x" + std::string(64, 'a');
const std::string kBlockHash = "0x" + std::string(64, 'b');
constexpr std::uint64_t kBlockTime = 1'700'000'500;

// Public: the cases' lambdas change the script through a reference to the fixture.
class NativeSeiSettlementTest : public ::testing::Test {
 public:
  NativeSeiSettlementTest() {
    const std::string claim = encoding::hex_encode(sei_native_payment_claim_id(offer_, context_));
    node_.results = {
        {"eth_chainId", "0x531"},
        {"eth_getTransactionReceipt",
         {{"status", "0x1"}, {"transactionHash", kProof}, {"blockNumber", "0x64"}, {"blockHash", kBlockHash}}},
        {"eth_getTransactionByHash",
         {{"hash", kProof},
          {"chainId", "0x531"},
          {"from", "0x" + std::string(40, '1')},
          {"to", "0x00000000000000000000000000000000000000aa"},
          {"value", "0xf4240"},
          {"input", "0x" + claim}}},
        {"eth_blockNumber", "0x6f"},  // 111: the 12th confirmation of block 100
        {"eth_getBlockByNumber", {{"number", "0x64"}, {"timestamp", "0x6553f2f4"}, {"hash", kBlockHash}}},
    };
  }

  Result<VerifiedPaymentEvidence> settle(std::string proof = kProof) {
    const Bytes bytes = to_bytes(proof);
    return ruded::testing::run_sync(runtime_,
                                    verify_native_sei_settlement(node_.rpc(), 1329, 12, offer_, context_, bytes));
  }
  json& receipt() { return node_.results["eth_getTransactionReceipt"]; }
  json& transaction() { return node_.results["eth_getTransactionByHash"]; }
  json& block() { return node_.results["eth_getBlockByNumber"]; }

  async::Runtime runtime_;
  records::ChapterOffer offer_ = sei_offer();
  SettlementContext context_ = reader_context();
  ScriptedNode node_;
};

TEST_F(NativeSeiSettlementTest, SettlesAPaymentCarryingTheClaim) {
  const auto evidence = settle();
  ASSERT_TRUE(evidence) << evidence.error().display();
  EXPECT_EQ(outcome(evidence), "final at " + std::to_string(kBlockTime));
  EXPECT_EQ(evidence->offer, offer_);
  EXPECT_EQ(evidence->context, context_);
  EXPECT_EQ(as_text(evidence->payment_proof), kProof);
  EXPECT_FALSE(evidence->refunded);
  EXPECT_EQ(node_.calls, (std::vector<std::string>{
                             "eth_chainId []",
                             "eth_getTransactionReceipt [\"" + kProof + "\"]",
                             "eth_getTransactionByHash [\"" + kProof + "\"]",
                             "eth_blockNumber []",
                             "eth_getBlockByNumber [\"0x64\",false]",
                         }));
}

TEST_F(NativeSeiSettlementTest, ReadsTheNodeLenientlyAndRefusesWhatDoesNotBind) {
  const std::string bound =
      "payment is not final: native-SEI transaction is not bound to this signed offer and Reader claim";
  const std::string final_payment = "final at " + std::to_string(kBlockTime);
  struct Case {
    const char* what;
    std::function<void(NativeSeiSettlementTest&)> change;
    std::string expected;
  };
  const Case cases[] = {
      {"latest 110: 11 confirmations", [](auto& t) { t.node_.results["eth_blockNumber"] = "0x6e"; },
       "not final at " + std::to_string(kBlockTime)},
      {"latest 99", [](auto& t) { t.node_.results["eth_blockNumber"] = "0x63"; },
       "payment is not final: RPC returned inconsistent block heights"},
      {"latest unreadable", [](auto& t) { t.node_.results["eth_blockNumber"] = 111; },
       "payment is not final: invalid latest block"},
      {"chain 0x0x531", [](auto& t) { t.node_.results["eth_chainId"] = "0x0x531"; }, final_payment},
      {"chain 0X531", [](auto& t) { t.node_.results["eth_chainId"] = "0X531"; },
       "payment is not final: RPC returned an invalid chain ID"},
      {"chain 1", [](auto& t) { t.node_.results["eth_chainId"] = "0x1"; },
       "payment is not final: RPC chain ID does not match the native-SEI rail"},
      {"chain +531 without 0x", [](auto& t) { t.node_.results["eth_chainId"] = "+531"; }, final_payment},
      {"status 0x0", [](auto& t) { t.receipt()["status"] = "0x0"; },
       "payment is not final: native-SEI transaction failed"},
      {"status 0x01", [](auto& t) { t.receipt()["status"] = "0x01"; }, final_payment},
      {"status 1", [](auto& t) { t.receipt()["status"] = "1"; }, final_payment},
      {"status as a number", [](auto& t) { t.receipt()["status"] = 1; },
       "payment is not final: native-SEI transaction failed"},
      {"no status", [](auto& t) { t.receipt().erase("status"); },
       "payment is not final: native-SEI transaction failed"},
      {"receipt of another hash", [](auto& t) { t.receipt()["transactionHash"] = "0x" + std::string(64, 'c'); },
       "payment is not final: RPC receipt transaction hash does not match the proof"},
      {"receipt hash in upper case", [](auto& t) { t.receipt()["transactionHash"] = upper_hex_digits(kProof); },
       final_payment},
      {"input in upper case", [](auto& t) { t.transaction()["input"] = upper_hex_digits(t.transaction()["input"]); },
       final_payment},
      {"input with an extra byte",
       [](auto& t) { t.transaction()["input"] = std::string(t.transaction()["input"]) + "00"; }, bound},
      {"input of another request",
       [](auto& t) {
         t.transaction()["input"] =
             "0x" + encoding::hex_encode(sei_native_payment_claim_id(t.offer_, reader_context(0x09)));
       },
       bound},
      {"one wei less", [](auto& t) { t.transaction()["value"] = "0xf423f"; }, bound},
      {"value with leading zeros", [](auto& t) { t.transaction()["value"] = "0x000f4240"; }, final_payment},
      {"from the zero address", [](auto& t) { t.transaction()["from"] = "0x" + std::string(40, '0'); }, bound},
      {"from no address", [](auto& t) { t.transaction()["from"] = "0x1"; }, bound},
      {"to in upper case", [](auto& t) { t.transaction()["to"] = "0x00000000000000000000000000000000000000AA"; },
       final_payment},
      {"to another payee", [](auto& t) { t.transaction()["to"] = "0x00000000000000000000000000000000000000ab"; },
       bound},
      {"on another chain", [](auto& t) { t.transaction()["chainId"] = "0x1"; }, bound},
      {"another transaction", [](auto& t) { t.transaction()["hash"] = "0x" + std::string(64, 'c'); }, bound},
      {"no transaction", [](auto& t) { t.transaction() = nullptr; }, bound},
      {"no block number", [](auto& t) { t.receipt().erase("blockNumber"); },
       "payment is not final: receipt has no block number"},
      {"no block", [](auto& t) { t.block() = nullptr; }, "payment is not final: settlement block has no number"},
      {"no timestamp", [](auto& t) { t.block().erase("timestamp"); },
       "payment is not final: settlement block has no timestamp"},
      {"block hash in upper case", [](auto& t) { t.block()["hash"] = upper_hex_digits(kBlockHash); }, final_payment},
      {"another block hash", [](auto& t) { t.block()["hash"] = "0x" + std::string(64, 'd'); },
       "payment is not final: settlement block does not match the receipt"},
      {"another block number", [](auto& t) { t.block()["number"] = "0x65"; },
       "payment is not final: settlement block does not match the receipt"},
      {"receipt block hash not a hash", [](auto& t) { t.receipt()["blockHash"] = "0xbb"; },
       "payment is not final: settlement block does not match the receipt"},
      {"a failing call", [](auto& t) { t.node_.results.erase("eth_getTransactionByHash"); },
       "payment is not final: RPC eth_getTransactionByHash failed"},
  };
  for (const Case& c : cases) {
    NativeSeiSettlementTest& self = *this;
    const auto saved = node_.results;
    c.change(self);
    EXPECT_EQ(outcome(settle()), c.expected) << c.what;
    node_.results = saved;
  }
}

TEST_F(NativeSeiSettlementTest, APaymentNotYetInABlockIsPendingAfterTwoCalls) {
  receipt() = nullptr;
  EXPECT_EQ(outcome(settle()), "pending");
  EXPECT_EQ(node_.methods(), (std::vector<std::string>{"eth_chainId", "eth_getTransactionReceipt"}));
}

TEST_F(NativeSeiSettlementTest, AProofInUpperCaseDigitsMatchesTheNodesLowerCaseHash) {
  EXPECT_EQ(outcome(settle(upper_hex_digits(kProof))), "final at " + std::to_string(kBlockTime));
}

TEST_F(NativeSeiSettlementTest, RefusesTheOfferAndTheProofBeforeAnyCall) {
  struct Case {
    const char* what;
    std::function<void(records::ChapterOffer&)> change;
    std::string proof;
    std::string expected;
  };
  const std::string network = "payment is not final: native-SEI offer network does not match the rail";
  const std::string offer = "payment is not final: offer is not a valid native-SEI transfer";
  const Case cases[] = {
      {"network +1329", [](auto& o) { o.network = "+1329"; }, kProof, network},
      {"network 01329", [](auto& o) { o.network = "01329"; }, kProof, network},
      {"network 0x531", [](auto& o) { o.network = "0x531"; }, kProof, network},
      {"rail SEI-NATIVE", [](auto& o) { o.rail = "SEI-NATIVE"; }, kProof, offer},
      {"asset USDC", [](auto& o) { o.asset = "USDC"; }, kProof, offer},
      {"payee 0X", [](auto& o) { o.payee = "0X" + o.payee.substr(2); }, kProof, offer},
      {"payee of 41 digits", [](auto& o) { o.payee += "a"; }, kProof, offer},
      {"amount 0", [](auto& o) { o.amount_minor = 0; }, kProof, offer},
      {"proof 0X", [](auto&) {}, "0X" + kProof.substr(2), "payment is not final: invalid native-SEI transaction hash"},
      {"proof of 63 digits", [](auto&) {}, kProof.substr(0, 65),
       "payment is not final: invalid native-SEI transaction hash"},
      {"proof with a newline", [](auto&) {}, kProof + "\n",
       "payment is not final: invalid native-SEI transaction hash"},
  };
  for (const Case& c : cases) {
    offer_ = sei_offer();
    c.change(offer_);
    node_.calls.clear();
    EXPECT_EQ(outcome(settle(c.proof)), c.expected) << c.what;
    EXPECT_TRUE(node_.calls.empty()) << c.what;
  }
}

TEST_F(NativeSeiSettlementTest, TheBindingCheckEndsTheStep) {
  offer_.publisher_id = Bytes32{};
  transaction()["input"] = "0x" + encoding::hex_encode(sei_native_payment_claim_id(offer_, context_));
  EXPECT_EQ(outcome(settle()), "payment is not final: verified payment evidence has invalid binding fields");
}

TEST(NativeSeiRailTest, IsBuiltFromAChainAndAPositiveConfirmationCount) {
  struct Case {
    std::string url;
    std::uint64_t chain_id;
    std::uint64_t confirmations;
    std::string expected;  // empty: built
  };
  const std::string counts = "invalid protocol object: invalid native-SEI RPC chain or confirmation count";
  const std::string url = "invalid protocol object: invalid native-SEI RPC URL or confirmation count";
  const Case cases[] = {
      {"https://rpc.example/", 1329, 12, ""},
      {"https://rpc.example/", 1329, 1, ""},
      {"https://rpc.example/", 1329, std::numeric_limits<std::uint64_t>::max(), ""},
      {"https://rpc.example/", 1329, 0, counts},
      {"https://rpc.example/", 0, 12, counts},
      {"not a url", 0, 12, counts},
      {"http://localhost:8545/", 1329, 12, ""},
      {"http://127.0.0.1:8545/", 1329, 12, ""},
      {"http://[::1]:8545/", 1329, 12, ""},
      {"http://rpc.example/", 1329, 12, url},
      {"https://user:pass@rpc.example/", 1329, 12, url},
      {"not a url", 1329, 12, url},
  };
  for (const Case& c : cases) {
    const auto rail = native_sei_rail_from_config(c.url, c.chain_id, c.confirmations);
    EXPECT_EQ(rail ? std::string() : rail.error().display(), c.expected) << c.url << " " << c.confirmations;
    if (rail) {
      EXPECT_EQ((*rail)->name(), "sei-native");
      EXPECT_EQ((*rail)->required_confirmations(), c.confirmations);
      EXPECT_EQ((*rail)->endpoint().target.rpc_url, c.url);
    }
  }
}

TEST(NativeSeiRailTest, ASettleStepKeepsItsRailAlive) {
  async::Runtime runtime;
  auto rail = *native_sei_rail_from_config("http://127.0.0.1:9/", 1329, 12);  // nothing listens there
  const records::ChapterOffer offer = sei_offer();
  const SettlementContext context = reader_context();
  const Bytes proof = to_bytes("0x" + std::string(64, 'a'));
  auto step = rail->settle(offer, context, proof);
  rail.reset();
  const auto settled = ruded::testing::run_sync(runtime, std::move(step));
  EXPECT_TRUE(settled.error().display().starts_with("payment is not final: error sending request for url"))
      << settled.error().display();
}

TEST(NativeSeiRailTest, StatesThePaymentRequestOfTheOfferAndContext) {
  const auto rail = *native_sei_rail_from_config("https://rpc.example/", 1329, 12);
  records::ChapterOffer offer = sei_offer();
  offer.asset = "sei";
  offer.amount_minor = ~records::UInt128{0};
  const SettlementContext context = reader_context();
  const std::string claim = encoding::hex_encode(sei_native_payment_claim_id(offer, context));
  const auto request = rail->payment_request(offer, context);
  ASSERT_TRUE(request) << request.error().display();
  EXPECT_EQ(*request, R"({"asset":"SEI","chain_id":1329,"data":"0x)" + claim + R"(","payment_claim":")" + claim +
                          R"(","rail":"sei-native","to":"0x00000000000000000000000000000000000000aA",)"
                          R"("value":"340282366920938463463374607431768211455"})");
  async::Runtime runtime;
  EXPECT_EQ(ruded::testing::run_sync(runtime, rail->payment_request_async(offer, context)), request);

  offer.amount_minor = 0;
  EXPECT_EQ(rail->payment_request(offer, context).error().display(),
            "payment is not final: offer is not a valid native-SEI transfer");
  offer = sei_offer();
  offer.network = "1328";
  EXPECT_EQ(rail->payment_request(offer, context).error().display(),
            "payment is not final: native-SEI offer network does not match the rail");
}

}  // namespace sei_native_rail_test
}  // namespace ruded::payment
