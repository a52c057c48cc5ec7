/*
 * Settles chapters that cost nothing by comparing text: the expected request is rebuilt from the
 * offer and context and matched against the proof. Building a request and settling one both pass
 * the same term check first, so neither goes on with an offer of other terms. The FreeRail methods
 * only forward to these functions, and nothing is kept between calls.
 */
#include "native/payment/free_rail.hpp"

#include "native/encoding/hex.hpp"

namespace ruded::payment {

namespace {

std::string free_access_request(const records::ChapterOffer& offer, const SettlementContext& context) {
  // Settling compares the whole text, so field order and separators are part of the format: 5 + 64
  // + 1 + 64 + 1 + 64 = 199 bytes.
  return "free:" + encoding::hex_encode(offer.nonce) + ":" + encoding::hex_encode(context.reader_public_key) + ":" +
         encoding::hex_encode(context.request_nonce);
}

}  // namespace

Result<void> check_free_access_offer(const records::ChapterOffer& offer) {
  if (offer.rail != FreeRail::kName || offer.network != kFreeRailNetwork || offer.asset != kFreeRailAsset ||
      offer.payee != kFreeRailPayee || offer.amount_minor != 0) {
    return fail(NativeError::payment_not_final(std::string(kInvalidFreeOffer)));
  }
  return {};
}

Result<std::string> free_payment_request(const records::ChapterOffer& offer, const SettlementContext& context) {
  if (auto free = check_free_access_offer(offer); !free) return fail(std::move(free.error()));
  return free_access_request(offer, context);
}

Result<VerifiedPaymentEvidence> verify_free_access_proof(const records::ChapterOffer& offer,
                                                         const SettlementContext& context, ByteView proof) {
  if (auto free = check_free_access_offer(offer); !free) return fail(std::move(free.error()));
  if (as_text(proof) != free_access_request(offer, context)) {
    return fail(NativeError::payment_not_final(std::string(kFreeProofMismatch)));
  }
  // The binding check refuses what a text match lets through, such as an all-zero nonce, which
  // encodes to a matching text. The proof is copied so that the evidence owns its bytes.
  return check_payment_offer_binding(offer, context, Bytes(proof.begin(), proof.end()), /*is_final=*/true,
                                     /*settled_at=*/std::nullopt);
}

Result<std::string> FreeRail::payment_request(const records::ChapterOffer& offer,
                                              const SettlementContext& context) const {
  return free_payment_request(offer, context);
}

async::awaitable<Result<std::string>> FreeRail::payment_request_async(const records::ChapterOffer& offer,
                                                                      const SettlementContext& context) const {
  co_return free_payment_request(offer, context);
}

// The coroutine holds references and a view, so the caller must keep what they refer to alive
// until the awaitable has finished.
async::awaitable<Result<VerifiedPaymentEvidence>> FreeRail::settle(const records::ChapterOffer& offer,
                                                                   const SettlementContext& context,
                                                                   ByteView proof) const {
  co_return verify_free_access_proof(offer, context, proof);
}

}  // namespace ruded::payment
