// The author service's verifier: the rail each offer names, built anew, and the operations
// handed on to it.
#include "native/payment/resolving_verifier.hpp"

#include <gtest/gtest.h>

#include "native/async/runtime.hpp"
#include "native/payment/erc20_rail.hpp"
#include "native/payment/free_rail.hpp"
#include "native/payment/sei_native_rail.hpp"
#include "native/payment/wallet_networks.hpp"
#include "paid_offers.hpp"
#include "support/async_run.hpp"

namespace ruded::payment {
namespace resolving_verifier_test {

using namespace testing;

const std::string kConfiguredUrl = "https://sei.rpc.example/";

AuthorServiceVerifier author_verifier(std::uint64_t confirmations = 5) {
  return AuthorServiceVerifier(kConfiguredUrl, free_rail(), confirmations);
}

records::ChapterOffer free_offer() {
  records::ChapterOffer offer = paid_offer("free", "none", "FREE", 0);
  offer.payee = "free";
  return offer;
}

TEST(ResolvingVerifierTest, BuildsTheRailTheOfferNames) {
  const AuthorServiceVerifier config = author_verifier();
  struct Case {
    records::ChapterOffer offer;
    std::string expected;  // "<name> <url> <confirmations>" or the error
  };
  const std::string base_url(*known_usdc_rpc_url(8453, kBaseUsdc));
  const std::string lower_usdc = "0x833589fcd6edb6e08f4c7c32d4f71b54bda02913";
  const std::string sepolia_usdc = "0x036CbD53842c5426634e7929541eC2318f3dCF7e";
  const std::string sei_chain = "payment is not final: invalid Sei chain ID";
  const std::string evm_chain = "payment is not final: invalid EVM chain ID";
  const std::string legacy = "payment is not final: unsupported legacy EVM payment network or asset";
  const std::string rail = "payment is not final: unsupported Author payment rail";
  const Case cases[] = {
      {paid_offer("sei-native", "1329", "SEI"), "sei-native " + kConfiguredUrl + " 5"},
      {paid_offer("sei-native", "+1329", "SEI"), "sei-native " + kConfiguredUrl + " 5"},
      {paid_offer("sei-native", " 1329", "SEI"), sei_chain},
      {paid_offer("sei-native", "1329 ", "SEI"), sei_chain},
      {paid_offer("sei-native", "", "SEI"), sei_chain},
      {paid_offer("sei-native", "18446744073709551616", "SEI"), sei_chain},
      {paid_offer("sei-native", "0", "SEI"),
       "invalid protocol object: invalid native-SEI RPC chain or confirmation count"},
      {paid_offer("evm-erc20", "8453", std::string(kBaseUsdc)), "evm-erc20 " + base_url + " 12"},
      {paid_offer("evm-erc20", "8453", lower_usdc), "evm-erc20 " + base_url + " 12"},
      {paid_offer("evm-erc20", "84532", sepolia_usdc),
       "evm-erc20 " + std::string(*known_usdc_rpc_url(84532, sepolia_usdc)) + " 12"},
      {paid_offer("evm-erc20", "8453", sepolia_usdc), legacy},
      {paid_offer("evm-erc20", "1", std::string(kBaseUsdc)), legacy},
      {paid_offer("evm-erc20", "0x2105", std::string(kBaseUsdc)), evm_chain},
      {paid_offer("evm-erc20", "-8453", std::string(kBaseUsdc)), evm_chain},
      {paid_offer("evm-erc20", "1329", "sei"),
       "invalid protocol object: invalid EVM RPC, token contract, or confirmation count"},
      {free_offer(), "free"},
      {paid_offer("Free", "none", "FREE", 0), rail},
      {paid_offer("free ", "none", "FREE", 0), rail},
      {paid_offer("test", "none", "FREE", 0), rail},
  };
  for (const Case& c : cases) {
    const auto built = payment_rail_from_config(config, c.offer);
    std::string got;
    if (!built) {
      got = built.error().display();
    } else if (const auto* sei = dynamic_cast<const NativeSeiRail*>(built->get())) {
      got = "sei-native " + sei->endpoint().target.rpc_url + " " + std::to_string(sei->required_confirmations());
      EXPECT_EQ(sei->chain_id(), 1329u);
    } else if (const auto* erc20 = dynamic_cast<const Erc20Rail*>(built->get())) {
      got = "evm-erc20 " + erc20->endpoint().target.rpc_url + " " + std::to_string(erc20->required_confirmations());
      EXPECT_EQ(erc20->token_address(), c.offer.asset) << "kept as the offer writes it";
    } else {
      got = std::string((*built)->name());
    }
    EXPECT_EQ(got, c.expected) << c.offer.rail << " " << c.offer.network << " " << c.offer.asset;
  }
}

TEST(ResolvingVerifierTest, TheAuthorServiceNeedsNoConfirmationsOfItsOwn) {
  const AuthorServiceVerifier config = author_verifier(7);
  EXPECT_EQ(config.name(), "author-service");
  EXPECT_EQ(config.required_confirmations(), 0u);
  EXPECT_EQ(config.confirmations(), 7u);
  EXPECT_EQ((*payment_rail_from_config(config, sei_offer()))->required_confirmations(), 7u);
  EXPECT_EQ((*payment_rail_from_config(config, usdc_offer()))->required_confirmations(), 12u);
}

TEST(ResolvingVerifierTest, HandsEachOperationToTheResolvedRail) {
  async::Runtime runtime;
  const AuthorServiceVerifier config = author_verifier();
  const SettlementContext context = reader_context();
  const records::ChapterOffer offer = free_offer();
  const auto request = config.payment_request(offer, context);
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, *free_payment_request(offer, context));
  EXPECT_EQ(ruded::testing::run_sync(runtime, config.payment_request_async(offer, context)), request);

  // A free offer settles without any network access.
  const Bytes proof = to_bytes(*request);
  const auto evidence = ruded::testing::run_sync(runtime, config.settle(offer, context, proof));
  ASSERT_TRUE(evidence) << evidence.error().display();
  EXPECT_TRUE(evidence->is_final);

  const records::ChapterOffer unknown = paid_offer("Free", "none", "FREE", 0);
  EXPECT_EQ(config.payment_request(unknown, context).error().display(),
            "payment is not final: unsupported Author payment rail");
  EXPECT_EQ(ruded::testing::run_sync(runtime, config.payment_request_async(unknown, context)).error().display(),
            "payment is not final: unsupported Author payment rail");
  EXPECT_EQ(ruded::testing::run_sync(runtime, config.settle(unknown, context, proof)).error().display(),
            "payment is not final: unsupported Author payment rail");

  // A paid rail's request: the native-SEI one on the configured chain.
  const auto sei_request = config.payment_request(sei_offer(), context);
  ASSERT_TRUE(sei_request) << sei_request.error().display();
  EXPECT_TRUE(sei_request->starts_with(R"({"asset":"SEI","chain_id":1329,)"));
}

TEST(ResolvingVerifierTest, AnUnboundClaimIsRefusedBeforeAnyCall) {
  async::Runtime runtime;
  // Nothing listens on the configured endpoint: a call would fail otherwise.
  const AuthorServiceVerifier config("http://127.0.0.1:9/", free_rail(), 12);
  const Bytes proof = to_bytes("0x" + std::string(64, 'a'));
  const Bytes32 claim = filled(0x0c);
  Bytes32 other = claim;
  other[0] ^= 1;
  for (const std::optional<Bytes32>& bound : {std::optional<Bytes32>(), std::optional<Bytes32>(other)}) {
    SettlementContext context = reader_context();
    context.bound_claim = bound;
    const auto refused =
        ruded::testing::run_sync(runtime, config.verify_payment_claim(sei_offer(), context, proof, claim));
    EXPECT_EQ(refused.error().display(), "payment is not final: payment claim is not bound to the settlement context");
  }
  SettlementContext bound = reader_context();
  bound.bound_claim = claim;
  const auto unreached =
      ruded::testing::run_sync(runtime, config.verify_payment_claim(sei_offer(), bound, proof, claim));
  EXPECT_TRUE(unreached.error().display().starts_with("payment is not final: error sending request for url"))
      << unreached.error().display();
}

}  // namespace resolving_verifier_test
}  // namespace ruded::payment
