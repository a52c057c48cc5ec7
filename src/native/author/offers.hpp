// Offers: the publisher's signed prices. A chapter offer (kind "offer") prices one chapter;
// a product offer (kind "product-offer") prices a comic-wide AccessProduct (a bundle, a
// monthly subscription or a prepaid balance of unlocks). Both are valid from `issued_at` to
// `expires_at`; callers give every offer a window of one day.
//
// Every offer signed is kept in the author vault record under its object hash (`offers`,
// `product_offers`), so a request naming an offer by hash can be answered after the
// catalogue moved on; `offer_versions` counts each chapter's offers. The signing
// operations change the record in memory only, after every check passed; the caller seals
// it again (or, in the author service, stores it).
//
// The worst-case offers are what the catalogue size gate measures: placeholders that are
// never signed (zero signer key and signature), every number at its longest encoding.
//
// Pure functions of their arguments and the record; any thread; the caller owns the
// record. Failures are NativeError::InvalidProtocolObject with the texts below, and
// "cryptographic operation failed" when the random generator fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "native/author/author_vault.hpp"
#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/payment/payment_verifier.hpp"
#include "native/records/cbor_value.hpp"
#include "native/records/offers.hpp"
#include "native/records/vault_payload.hpp"
#include "native/v1/signed_object.hpp"

namespace ruded::author {

using SignedChapterOffer = v1::SignedObject<records::ChapterOffer>;
using SignedProductOffer = v1::SignedObject<records::ProductOffer>;

inline constexpr std::string_view kFreeRail = payment::FreeRail::kName;
inline constexpr std::uint64_t kOfferWindowSeconds = 86'400;
inline constexpr std::size_t kMaxProductChapters = 1024;
inline constexpr std::uint64_t kMinSubscriptionSeconds = 2'419'200;  // 28 days
inline constexpr std::uint64_t kMaxSubscriptionSeconds = 2'678'400;  // 31 days

inline constexpr std::string_view kOfferChapterUnavailable = "offer chapter is unavailable or its amount is invalid";
inline constexpr std::string_view kOfferFieldsMissing = "offer payment fields must be present";
inline constexpr std::string_view kProductChapterUnavailable = "product offer references an unavailable chapter";
inline constexpr std::string_view kInvalidProductCoverage = "invalid access product coverage";
inline constexpr std::string_view kInvalidProductOffer = "invalid product offer";
inline constexpr std::string_view kInvalidFreeOfferTerms =
    "free offers must name network none, asset FREE and payee free";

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

// Signs a version 2 chapter offer with the chapter's next offer version and a fresh nonce,
// and keeps it in the record. The chapter must have a key, issued_at <= expires_at, and
// the amount is 0 exactly for the rail "free" (kOfferChapterUnavailable); rail, network,
// asset and payee must not be blank (kOfferFieldsMissing; stored as given); a free offer
// must carry exactly the free rail's terms (payment/free_rail.hpp), which is all its settle
// step accepts (kInvalidFreeOfferTerms); a chapter at the last version fails with
// "chapter offer version overflow".
[[nodiscard]] Result<SignedChapterOffer> sign_chapter_offer(AuthorVault& vault,
                                                            const Bytes32& chapter_id, const OfferTerms& terms,
                                                            std::uint64_t issued_at, std::uint64_t expires_at);

struct RenewedChapterOffer {
  SignedChapterOffer offer;
  std::optional<Bytes32> replacement_hash;  // set when a new offer was signed
};

// The offer unchanged while renew_before (now + 300) is earlier than its expiry; otherwise
// a new offer of the same terms issued now for one day (the old one stays in the record).
[[nodiscard]] Result<RenewedChapterOffer> renew_chapter_offer(AuthorVault& vault,
                                                              const SignedChapterOffer& offer, std::uint64_t now,
                                                              std::uint64_t renew_before);

// Signs a version 1 product offer of a product whose chapters all have keys
// (kProductChapterUnavailable) and that passes check_product_offer at issued_at, and keeps
// it in the record.
[[nodiscard]] Result<SignedProductOffer> sign_product_offer(AuthorVault& vault,
                                                            const records::AccessProduct& product,
                                                            const OfferTerms& terms, std::uint64_t issued_at,
                                                            std::uint64_t expires_at);

// The chapter's stored offer that expires last, of those expiring after `after`.
[[nodiscard]] std::optional<SignedChapterOffer> find_unexpired_chapter_offer(
    const AuthorVault& vault, const Bytes32& chapter_id, std::uint64_t after);
// The chapter's stored offer issued last (an offer without issued_at counts as issued at
// 0), expired ones included; of offers issued at the same time, the one of the higher
// offer_version (none counts as 0).
[[nodiscard]] std::optional<SignedChapterOffer> latest_chapter_offer(const AuthorVault& vault,
                                                                     const Bytes32& chapter_id);
[[nodiscard]] std::optional<SignedChapterOffer> find_chapter_offer(const AuthorVault& vault,
                                                                   const Bytes32& offer_hash);
// The stored product offer matching the wanted terms that expires last.
[[nodiscard]] std::optional<SignedProductOffer> find_matching_product_offer(
    const AuthorVault& vault, const records::AccessProduct& product, const OfferTerms& terms,
    std::uint64_t after);
// Withdraws a product offer just signed (an absent hash is ignored).
void remove_product_offer(AuthorVault& vault, const Bytes32& offer_hash);

// The largest chapter offer of `chapter_id` and product offer of `product` (measured only).
[[nodiscard]] SignedChapterOffer worst_case_chapter_offer(const Bytes32& chapter_id);
[[nodiscard]] SignedProductOffer worst_case_product_offer(records::AccessProduct product);

}  // namespace ruded::author
