// Signed objects for the record tests: envelopes around offers and grants with a
// recognisable (not a real) signature; the records that hold them check form only.
#pragma once

#include "native/records/access.hpp"
#include "native/records/offers.hpp"
#include "native/records/record_fixtures.hpp"
#include "native/v1/signed_object.hpp"

namespace ruded::records::testing {

// Signer key and signature depend on the seed alone, so two envelopes with one seed carry equal
// signatures even when their payloads differ. Seed 1 gives 64 bytes of 41.
template <class P>
v1::SignedObject<P> envelope(std::string_view kind, P payload, std::uint8_t seed = 1) {
  v1::SignedObject<P> object;
  object.kind = std::string(kind);
  object.signer_public_key = counting(seed, 3);
  object.payload = std::move(payload);
  object.signature = Bytes(64, static_cast<std::uint8_t>(seed + 40));
  return object;
}

// Neighbouring seeds overlap: the chapter id for seed 1 and the publisher id for seed 2 are both
// counting(2). A test that needs unrelated offers must space its seeds further apart.
inline ChapterOffer chapter_offer(std::uint8_t seed = 1) {
  ChapterOffer offer;
  offer.publisher_id = counting(seed);
  offer.chapter_id = counting(seed + 1);
  offer.rail = "free";
  offer.network = "sei";
  offer.asset = "SEI";
  offer.amount_minor = 0;
  offer.payee = "0xpayee";
  offer.nonce = counting(seed + 2);
  offer.issued_at = 1700000000;
  offer.expires_at = 1700086400;
  offer.offer_version = 1;
  return offer;
}

inline ProductOffer product_offer(std::uint8_t seed = 1) {
  ProductOffer offer;
  offer.publisher_id = counting(seed);
  offer.product = ComicBundle{counting(seed + 5), {counting(seed + 6), counting(seed + 7)}};
  offer.rail = "sei-native";
  offer.network = "1329";
  offer.asset = "SEI";
  // The cast has to come before the shift, since an int cannot be shifted by 70. The result does
  // not fit in 64 bits, so the amount needs the full UInt128 path.
  offer.amount_minor = static_cast<UInt128>(1) << 70;
  offer.payee = "0xpayee";
  offer.nonce = counting(seed + 8);
  offer.issued_at = 1700000000;
  offer.expires_at = 1700086400;
  return offer;
}

// Filled by position, so the order must follow the declaration of AccessGrant; swapping two ids of
// the same type would still compile.
inline AccessGrant access_grant(std::uint8_t seed = 1) {
  return {1, counting(seed), counting(seed + 1), counting(seed + 2), counting(seed + 3), counting(seed + 4),
          Bytes(32, 0x11), Bytes(48, 0x22), 1700000001};
}

// The nested offer takes the same seed, so its publisher id equals the grant's first id. Its
// envelope keeps the default seed 1, whatever seed is passed here.
inline ProductAccessGrant product_access_grant(std::uint8_t seed = 1, std::optional<std::uint64_t> expires = {}) {
  return {1, counting(seed), counting(seed + 4), envelope("product-offer", product_offer(seed)), 1700000002, expires};
}

inline ProductAccessResponse product_access_response(std::uint8_t seed = 1) {
  return {envelope("key-envelope", access_grant(seed)), envelope("access-grant", product_access_grant(seed, 1800000000))};
}

inline AccessRequest access_request(std::uint8_t seed = 1) {
  return {1, counting(seed), counting(seed + 1), counting(seed + 2), "tx:0xabc", counting(seed + 3),
          counting(seed + 4), 1700000000};
}

// Built without a grant first; the optional one added below has no expiry.
inline ProductAccessRequest product_access_request(std::uint8_t seed = 1, bool with_grant = false) {
  ProductAccessRequest r{1, counting(seed), counting(seed + 1), counting(seed + 2), "tx:0xdef", counting(seed + 3),
                         counting(seed + 4), 1700000000, std::nullopt};
  if (with_grant) r.grant = envelope("access-grant", product_access_grant(seed));
  return r;
}

}  // namespace ruded::records::testing
