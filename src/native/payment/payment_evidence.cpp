/*
 * Builds the evidence record a settle step returns and reduces it to a payment id and status. The
 * offer's schema is checked before its fields, and finality and settlement time are taken from the
 * caller as given.
 */
#include "native/payment/payment_evidence.hpp"

#include <algorithm>

#include "native/text/ascii.hpp"
#include "native/text/unicode.hpp"

namespace ruded::payment {

namespace {

bool is_blank(std::string_view text) { return text::trim_white_space(text).empty(); }

}  // namespace

Result<void> check_chapter_offer_schema(const records::ChapterOffer& offer) {
  // Any version other than 1 or 2 matches neither side and is refused, as is version 2 with an
  // offer_version of 0.
  const bool consistent = (offer.version == 1 && !offer.offer_version) ||
                          (offer.version == 2 && offer.offer_version && *offer.offer_version != 0);
  if (!consistent) return fail_protocol(std::string(kInconsistentOfferSchema));
  return {};
}

Result<VerifiedPaymentEvidence> check_payment_offer_binding(const records::ChapterOffer& offer,
                                                            const SettlementContext& context, Bytes payment_proof,
                                                            bool is_final, std::optional<std::uint64_t> settled_at) {
  if (auto schema = check_chapter_offer_schema(offer); !schema) return fail(std::move(schema.error()));
  // An absent bound claim passes but an all-zero one does not: claim identifiers hash an absent
  // claim as 32 zero bytes, so the two would be indistinguishable.
  const bool bound = !payment_proof.empty() && payment_proof.size() <= kMaxPaymentProofBytes &&
                     !is_all_zero(offer.publisher_id) && !is_all_zero(offer.chapter_id) && !is_all_zero(offer.nonce) &&
                     !is_blank(offer.rail) && !is_blank(offer.network) && !is_blank(offer.asset) &&
                     !is_blank(offer.payee) && !is_all_zero(context.reader_public_key) &&
                     !is_all_zero(context.request_nonce) &&
                     (!context.bound_claim || !is_all_zero(*context.bound_claim));
  if (!bound) return fail(NativeError::payment_not_final(std::string(kInvalidBindingFields)));
  return VerifiedPaymentEvidence{settled_at, offer, std::move(payment_proof), context, is_final, /*refunded=*/false};
}

std::string payment_id_of_proof(std::string_view proof) {
  std::string id(proof);
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  // Only text shaped like a transaction hash (2 + 64 = 66 characters) is lowered, so two spellings
  // of one hash give one id. Other proofs keep their case, since it may carry meaning there. The
  // size test comes first and keeps begin() + 2 in range.
  if (id.size() == 66 && id.starts_with("0x") && std::all_of(id.begin() + 2, id.end(), hex)) {
    id = text::ascii_lower_case(id);
  }
  return id;
}

PaymentSettlement settlement_of(const VerifiedPaymentEvidence& evidence) {
  return {payment_id_of_proof(as_text(evidence.payment_proof)), evidence.settled_at, evidence.is_final,
          evidence.refunded};
}

}  // namespace ruded::payment
