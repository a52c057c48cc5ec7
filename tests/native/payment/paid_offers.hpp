// Paid offers and a settlement context for the rail tests.
#pragma once

#include <cstdint>
#include <string>

#include "native/payment/payment_verifier.hpp"
#include "native/records/offers.hpp"
#include "support/test_publisher.hpp"

namespace ruded::payment::testing {

using ruded::testing::filled;

inline constexpr std::string_view kPayee = "0x00000000000000000000000000000000000000aA";
inline constexpr std::string_view kBaseUsdc = "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913";
inline constexpr std::uint64_t kIssuedAt = 1'700'000'000;

inline records::ChapterOffer paid_offer(std::string rail, std::string network, std::string asset,
                                        records::UInt128 amount = 1'000'000) {
  records::ChapterOffer offer;
  offer.version = 2;
  offer.offer_version = 1;
  offer.publisher_id = filled(0x01);
  offer.chapter_id = filled(0x02);
  offer.rail = std::move(rail);
  offer.network = std::move(network);
  offer.asset = std::move(asset);
  offer.amount_minor = amount;
  offer.payee = std::string(kPayee);
  offer.nonce = filled(0x05);
  offer.issued_at = kIssuedAt;
  offer.expires_at = kIssuedAt + 86'400;
  return offer;
}
inline records::ChapterOffer sei_offer() { return paid_offer("sei-native", "1329", "SEI"); }
inline records::ChapterOffer usdc_offer() { return paid_offer("evm-erc20", "8453", std::string(kBaseUsdc)); }

inline SettlementContext reader_context(std::uint8_t nonce = 0x04) {
  return SettlementContext{std::nullopt, filled(0x03), filled(nonce)};
}

// A hash text with its hex digits in upper case ("0x" kept).
inline std::string upper_hex_digits(std::string text) {
  for (std::size_t i = 2; i < text.size(); ++i) {
    if (text[i] >= 'a' && text[i] <= 'f') text[i] = static_cast<char>(text[i] - 'a' + 'A');
  }
  return text;
}

// A settle step's result in words: "final at <time>", "not final at <time>" (or without the
// time), "pending", or the error's display text.
inline std::string outcome(const Result<VerifiedPaymentEvidence>& evidence, bool with_time = true) {
  if (!evidence) return evidence.error().display();
  if (!evidence->settled_at) return evidence->is_final ? "final, no block" : "pending";
  const std::string state = evidence->is_final ? "final" : "not final";
  return with_time ? state + " at " + std::to_string(*evidence->settled_at) : state;
}

}  // namespace ruded::payment::testing
