/*
 * Verifies a claim around a rail's own settle step. The context must already carry the claim
 * before settle runs, and the context inside the returned evidence is compared once more before
 * evidence and claim are joined.
 */
#include "native/payment/payment_verifier.hpp"

#include <utility>

namespace ruded::payment {

async::awaitable<Result<ClaimedPaymentEvidence>> PaymentVerifier::verify_payment_claim(
    const records::ChapterOffer& offer, const SettlementContext& context, ByteView proof, Bytes32 claim) const {
  // Refused before any settle step starts, so no network call is made for an unbound claim.
  if (!context.bound_claim || *context.bound_claim != claim) {
    co_return fail(NativeError::payment_not_final(std::string(kClaimNotBound)));
  }
  auto evidence = co_await settle(offer, context, proof);
  if (!evidence) co_return fail(std::move(evidence.error()));
  co_return bind_evidence_to_claim(std::move(*evidence), claim);
}

Result<ClaimedPaymentEvidence> bind_evidence_to_claim(VerifiedPaymentEvidence evidence, const Bytes32& claim) {
  // This looks at the context the evidence carries, not the caller's, so a rail that handed back
  // another context is refused even after verify_payment_claim passed its first check.
  if (!evidence.context.bound_claim || *evidence.context.bound_claim != claim) {
    return fail(NativeError::payment_not_final(std::string(kClaimNotBound)));
  }
  return ClaimedPaymentEvidence{std::move(evidence), claim};
}

PaymentVerifierHandle free_rail() { return std::make_shared<const FreeRail>(); }

}  // namespace ruded::payment
