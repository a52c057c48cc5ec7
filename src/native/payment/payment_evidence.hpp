// The end of every rail's settle step and what the access answers read of it: the check
// that a paid offer and its settlement context are well formed, packed with the outcome into
// VerifiedPaymentEvidence; and PaymentSettlement, the facts of a settled payment that the
// author workflow judges (its identifier, when it settled, final or not, refunded or not).
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/payment/payment_verifier.hpp"
#include "native/records/offers.hpp"

namespace ruded::payment {

inline constexpr std::string_view kInconsistentOfferSchema = "unsupported or inconsistent payment-offer schema/version";
inline constexpr std::string_view kInvalidBindingFields = "verified payment evidence has invalid binding fields";
inline constexpr std::size_t kMaxPaymentProofBytes = 4096;

// Version 1 without offer_version, or version 2 with a non-zero one; otherwise
// InvalidProtocolObject kInconsistentOfferSchema.
[[nodiscard]] Result<void> check_chapter_offer_schema(const records::ChapterOffer& offer);

// The offer's schema, then (PaymentNotFinal kInvalidBindingFields) a proof of 1 to 4096
// bytes, publisher, chapter and nonce not all zero, rail, network, asset and payee not
// blank, a reader key and request nonce not all zero, a bound claim (when there is one) not
// all zero; then the evidence, which owns copies of all it carries (never refunded here).
[[nodiscard]] Result<VerifiedPaymentEvidence> check_payment_offer_binding(const records::ChapterOffer& offer,
                                                                          const SettlementContext& context,
                                                                          Bytes payment_proof, bool is_final,
                                                                          std::optional<std::uint64_t> settled_at);

// What the access answers read of a settled payment.
struct PaymentSettlement {
  std::string payment_id;                   // the payment on its rail
  std::optional<std::uint64_t> settled_at;  // Unix seconds, when the rail reports it
  bool is_final = false;
  bool is_refunded = false;  // failed, reverted or refunded
  friend bool operator==(const PaymentSettlement&, const PaymentSettlement&) = default;
};

// The identifier of the payment a proof names. A transaction hash ("0x" and 64 hex digits) is
// accepted in either letter case, so it is lower-cased: one payment has one identifier and
// cannot unlock two requests. Any other proof (the free rail's) is its own identifier.
[[nodiscard]] std::string payment_id_of_proof(std::string_view proof);

// The settlement of settled evidence: its identifier is payment_id_of_proof(proof).
[[nodiscard]] PaymentSettlement settlement_of(const VerifiedPaymentEvidence& evidence);

}  // namespace ruded::payment
