// Offers: the publisher's signed prices. A chapter offer (kind "offer") prices one chapter;
// a product offer (kind "product-offer") prices a comic-wide AccessProduct (a bundle, a
// monthly subscription or a prepaid balance of unlocks). Both are valid from `issued_at` to
// `expires_at`; callers give every offer a window of one day.
//
// This header holds the checks and searches that need no author vault record, and the
// worst-case offers the catalogue size gate measures (placeholders that are never signed:
// zero signer key and signature, every number at its longest encoding).
//
// Pure functions; any thread. Failures are NativeError::InvalidProtocolObject with the
// texts below.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/records/cbor_value.hpp"
#include "native/records/offers.hpp"
#include "native/v1/signed_object.hpp"

namespace ruded::author {

using SignedChapterOffer = v1::SignedObject<records::ChapterOffer>;
using SignedProductOffer = v1::SignedObject<records::ProductOffer>;

inline constexpr std::string_view kFreeRail = "free";
inline constexpr std::uint64_t kOfferWindowSeconds = 86'400;
inline constexpr std::size_t kMaxProductChapters = 1024;
inline constexpr std::uint64_t kMinSubscriptionSeconds = 2'419'200;  // 28 days
inline constexpr std::uint64_t kMaxSubscriptionSeconds = 2'678'400;  // 31 days

inline constexpr std::string_view kInvalidProductCoverage = "invalid access product coverage";
inline constexpr std::string_view kInvalidProductOffer = "invalid product offer";

// The payment terms of an offer, as the caller configured them.
struct OfferTerms {
  std::string rail;     // "free", "sei-native", "evm-erc20"
  std::string network;  // the rail's chain identifier
  std::string asset;    // asset or token contract
  records::UInt128 amount_minor = 0;
  std::string payee;  // receiving address
  friend bool operator==(const OfferTerms&, const OfferTerms&) = default;
};

// 1 to 1024 chapters, none listed twice; a subscription of 28 to 31 days; a prepaid balance
// of at least one unlock and no more unlocks than chapters.
[[nodiscard]] Result<void> check_access_product_coverage(const records::AccessProduct& product);

// Version 1 ("unsupported version <n>"), the coverage, then every item else
// kInvalidProductOffer: a publisher id that is not all zero, a paid rail (not "free"),
// rail, network, asset and payee not blank, an amount, issued_at <= now + 300 and
// expires_at >= issued_at.
[[nodiscard]] Result<void> check_product_offer(const records::ProductOffer& offer, std::uint64_t now);

// The stored offer has the wanted product (variant, comic, chapters in order, duration or
// unlocks), rail and network byte for byte, asset and payee ignoring ASCII letter case, the
// amount, and expires after `after`.
[[nodiscard]] bool product_offer_matches(const SignedProductOffer& stored, const records::AccessProduct& product,
                                         const OfferTerms& terms, std::uint64_t after);

// The payment rails judge a product purchase against a chapter offer: version 1 without
// offer_version, the product offer's terms, nonce and window, and the requested chapter.
[[nodiscard]] records::ChapterOffer product_offer_as_chapter_offer(const records::ProductOffer& offer,
                                                                   const Bytes32& chapter_id);

// The largest chapter offer of `chapter_id` and product offer of `product` (measured only).
[[nodiscard]] SignedChapterOffer worst_case_chapter_offer(const Bytes32& chapter_id);
[[nodiscard]] SignedProductOffer worst_case_product_offer(records::AccessProduct product);

}  // namespace ruded::author
