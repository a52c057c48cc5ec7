#include "native/payment/payment_verifier.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "native/async/runtime.hpp"
#include "support/async_run.hpp"

namespace ruded::payment {
namespace payment_verifier_test {

// A rail whose settle step succeeds with evidence of the context it was given, counting calls.
class CountingRail final : public PaymentVerifier {
 public:
  std::string_view name() const override { return "counting"; }
  std::uint64_t required_confirmations() const override { return 1; }
  Result<std::string> payment_request(const records::ChapterOffer&, const SettlementContext&) const override {
    return std::string("request");
  }
  async::awaitable<Result<std::string>> payment_request_async(const records::ChapterOffer& offer,
                                                              const SettlementContext& context) const override {
    co_return payment_request(offer, context);
  }
  async::awaitable<Result<VerifiedPaymentEvidence>> settle(const records::ChapterOffer& offer,
                                                           const SettlementContext& context,
                                                           ByteView proof) const override {
    ++settles;
    co_return VerifiedPaymentEvidence{.settled_at = std::nullopt,
                                      .offer = offer,
                                      .payment_proof = Bytes(proof.begin(), proof.end()),
                                      .context = context,
                                      .is_final = true,
                                      .refunded = false};
  }
  mutable std::atomic<int> settles = 0;
};

Bytes32 filled(std::uint8_t byte) {
  Bytes32 value{};
  value.fill(byte);
  return value;
}

TEST(PaymentVerifierTest, AClaimIsVerifiedOnlyWhenTheContextIsBoundToIt) {
  async::Runtime runtime;
  const CountingRail rail;
  const records::ChapterOffer offer;
  const Bytes proof = to_bytes(std::string_view("proof"));
  const Bytes32 claim = filled(7);
  Bytes32 other = claim;
  other[31] ^= 1;

  for (const std::optional<Bytes32>& bound : {std::optional<Bytes32>(), std::optional<Bytes32>(other)}) {
    const SettlementContext context{.bound_claim = bound, .reader_public_key = filled(1), .request_nonce = filled(2)};
    auto refused = ruded::testing::run_sync(runtime, rail.verify_payment_claim(offer, context, proof, claim));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "payment is not final: payment claim is not bound to the settlement context");
  }
  EXPECT_EQ(rail.settles, 0) << "an unbound claim is refused before anything is settled";

  const SettlementContext context{.bound_claim = claim, .reader_public_key = filled(1), .request_nonce = filled(2)};
  auto verified = ruded::testing::run_sync(runtime, rail.verify_payment_claim(offer, context, proof, claim));
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->claim, claim);
  EXPECT_EQ(verified->evidence.context, context);
  EXPECT_EQ(rail.settles, 1);

  // Evidence whose own context lost the claim is not bound to it.
  auto evidence = verified->evidence;
  evidence.context.bound_claim.reset();
  EXPECT_EQ(bind_evidence_to_claim(evidence, claim).error().message(),
            "payment claim is not bound to the settlement context");
}

TEST(PaymentVerifierTest, TheFreeRailNamesItselfAndNeedsNoConfirmations) {
  const PaymentVerifierHandle rail = free_rail();
  EXPECT_EQ(rail->name(), "free");
  EXPECT_EQ(rail->required_confirmations(), 0u);
  EXPECT_NE(free_rail(), rail) << "every vault gets a handle of its own";
}

}  // namespace payment_verifier_test
}  // namespace ruded::payment
