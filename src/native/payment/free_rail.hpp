// The free rail's payment request and settle step. A free chapter still has a signed offer
// (rail "free", network "none", asset "FREE", payee "free", amount 0, compared byte for
// byte); the Reader asks for access with the free access request of that offer as its
// proof: "free:" + the offer's nonce + ":" + the Reader's key + ":" + the request's nonce,
// each 64 lower-case hex digits (199 bytes). The settle step accepts exactly that text and
// reports a final, unrefunded payment without a settlement time.
//
// Pure functions; nothing waits, nothing is stored; any thread. Failures are PaymentNotFinal
// with the texts below (and the binding check's errors).
#pragma once

#include <string>
#include <string_view>

#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/payment/payment_evidence.hpp"
#include "native/payment/payment_verifier.hpp"
#include "native/records/offers.hpp"

namespace ruded::payment {

// The free rail's offer terms beside its name (FreeRail::kName, "free") and amount 0. Offer
// input validation hands them out, offer signing refuses a free offer with any other terms
// and the settle step accepts only these: one spelling everywhere.
inline constexpr std::string_view kFreeRailNetwork = "none";
inline constexpr std::string_view kFreeRailAsset = "FREE";
inline constexpr std::string_view kFreeRailPayee = "free";

inline constexpr std::string_view kInvalidFreeOffer = "invalid free access offer";
inline constexpr std::string_view kFreeProofMismatch = "free access proof does not match this request";
inline constexpr std::size_t kFreeAccessRequestSize = 199;

// The free rail's name and terms and amount 0, exactly.
[[nodiscard]] Result<void> check_free_access_offer(const records::ChapterOffer& offer);

// The free access request of the offer and context (checked with check_free_access_offer).
[[nodiscard]] Result<std::string> free_payment_request(const records::ChapterOffer& offer,
                                                       const SettlementContext& context);

// The free rail's settle step: the proof must be the free access request of this offer and
// context, byte for byte; the evidence is final, not refunded, without settled_at.
[[nodiscard]] Result<VerifiedPaymentEvidence> verify_free_access_proof(const records::ChapterOffer& offer,
                                                                       const SettlementContext& context,
                                                                       ByteView proof);

}  // namespace ruded::payment
