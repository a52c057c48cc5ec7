/*
 * Creates, checks, signs, stores and looks up the offers of an author vault, for single chapters
 * and for products that cover several. Both signing functions test their input, draw a random
 * nonce, fill the record and pass it to sign_and_keep, which signs with the vault's root secret
 * and stores the result under its object hash. Chapter offers also take a number from a
 * per-chapter counter in the vault, and a renewal goes through the same signing path. The lookups
 * scan the stored offers and return copies. The worst-case builders make unsigned offers filled
 * with extreme values and leave the vault alone.
 */
#include "native/author/offers.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>
#include <variant>

#include "native/author/detail/clock_rules.hpp"
#include "native/author/detail/placeholder.hpp"
#include "native/crypto/random.hpp"
#include "native/identity/delegation_checks.hpp"
#include "native/identity/publisher_identity.hpp"
#include "native/payment/free_rail.hpp"
#include "native/records/canonical.hpp"
#include "native/text/ascii.hpp"
#include "native/text/unicode.hpp"

namespace ruded::author {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// The lambda spells out its reference return type; without it each visit would return a copy of
// the vector. The reference lives as long as the product passed in.
const std::vector<Bytes32>& chapters_of(const records::AccessProduct& product) {
  return std::visit([](const auto& p) -> const std::vector<Bytes32>& { return p.chapter_ids; }, product);
}

// Text made up of white space counts as blank, not just empty text.
bool is_blank(std::string_view text) { return text::trim_white_space(text).empty(); }

using text::equals_ignoring_ascii_case;

// The longest texts and numbers an offer can hold.
void fill_worst_case_terms(auto& offer) {
  offer.version = 1;
  offer.rail = "evm-erc20";
  // The largest 64-bit number is 18446744073709551615, so this text has 20 digits.
  offer.network = std::to_string(kMaxU64);
  offer.asset = "0x" + std::string(40, 'f');
  offer.payee = offer.asset;
  // Inverting zero sets every bit, which gives the largest amount the type can hold.
  offer.amount_minor = ~records::UInt128{0};
  offer.expires_at = kMaxU64;
}

}  // namespace

// Requires at least one chapter, no repeats and no more than the product limit, then applies the
// rule of the product's kind. The failures share one message, so the caller doesn't learn which
// rule was broken.
Result<void> check_access_product_coverage(const records::AccessProduct& product) {
  const std::vector<Bytes32>& chapters = chapters_of(product);
  const std::set<Bytes32> distinct(chapters.begin(), chapters.end());
  // The set drops repeated ids, so a size that differs from the list's means a chapter was named
  // twice.
  bool valid = !chapters.empty() && chapters.size() <= kMaxProductChapters && distinct.size() == chapters.size();
  if (const auto* subscription = std::get_if<records::MonthlySubscription>(&product)) {
    valid = valid && subscription->duration_secs >= kMinSubscriptionSeconds &&
            subscription->duration_secs <= kMaxSubscriptionSeconds;
  } else if (const auto* prepaid = std::get_if<records::PrepaidBalance>(&product)) {
    // A prepaid balance can't promise more unlocks than it has chapters: 3 chapters allow an
    // unlock count of 1 to 3, and 4 is refused.
    valid = valid && prepaid->unlock_count >= 1 && chapters.size() >= prepaid->unlock_count;
  }
  if (!valid) return fail_protocol(std::string(kInvalidProductCoverage));
  return {};
}

// Checks the content of a product offer but not its signature. Products can't use the free rail or
// a zero amount. An offer that has already expired still passes, since expires_at is compared with
// issued_at and not with now; product_offer_matches is where expiry counts.
Result<void> check_product_offer(const records::ProductOffer& offer, std::uint64_t now) {
  if (auto version = identity::check_payload_version(offer.version); !version) return version;
  if (auto coverage = check_access_product_coverage(offer.product); !coverage) return coverage;
  const bool valid = !is_all_zero(offer.publisher_id) && !is_blank(offer.rail) && offer.rail != kFreeRail &&
                     !is_blank(offer.network) && !is_blank(offer.asset) && !is_blank(offer.payee) &&
                     offer.amount_minor != 0 &&
                     offer.issued_at <= detail::saturating_add(now, detail::kClockToleranceSeconds) &&
                     offer.expires_at >= offer.issued_at;
  if (!valid) return fail_protocol(std::string(kInvalidProductOffer));
  return {};
}

// Asset and payee are compared without regard to ASCII case, because the same hex address can be
// written in upper or lower case; rail and network must match exactly. Expiry is strict: an offer
// that expires at 100 doesn't match when after is 100.
bool product_offer_matches(const SignedProductOffer& stored, const records::AccessProduct& product,
                           const OfferTerms& terms, std::uint64_t after) {
  const records::ProductOffer& offer = stored.payload;
  return offer.product == product && offer.rail == terms.rail && offer.network == terms.network &&
         equals_ignoring_ascii_case(offer.asset, terms.asset) && equals_ignoring_ascii_case(offer.payee, terms.payee) &&
         offer.amount_minor == terms.amount_minor && offer.expires_at > after;
}

// Gives one chapter of a product the shape of a chapter offer, with the product's price, nonce and
// times. The result is unsigned, and chapter_id is taken as given without being looked up in the
// product.
records::ChapterOffer product_offer_as_chapter_offer(const records::ProductOffer& offer, const Bytes32& chapter_id) {
  records::ChapterOffer view;
  view.version = 1;
  view.offer_version.reset();
  view.publisher_id = offer.publisher_id;
  view.chapter_id = chapter_id;
  view.rail = offer.rail;
  view.network = offer.network;
  view.asset = offer.asset;
  view.amount_minor = offer.amount_minor;
  view.payee = offer.payee;
  view.nonce = offer.nonce;
  view.issued_at = offer.issued_at;
  view.expires_at = offer.expires_at;
  return view;
}

namespace {

// The payment terms of either kind of offer, stored exactly as given.
template <class Offer>
void set_terms(Offer& offer, const OfferTerms& terms) {
  offer.rail = terms.rail;
  offer.network = terms.network;
  offer.asset = terms.asset;
  offer.amount_minor = terms.amount_minor;
  offer.payee = terms.payee;
}

// Signs the offer under the root key and keeps a copy under its object hash; nothing is
// kept unless both succeed.
template <class Signed, class Payload, class Kept>
Result<Signed> sign_and_keep(AuthorVault& vault, std::string_view kind, Payload offer, Kept& kept) {
  // The hash is taken over the signed object, so signing has to come first. The payload is marked
  // as changed after the offer is in the map.
  auto signed_offer = Signed::sign(vault.payload.root_secret.view(), kind, std::move(offer));
  if (!signed_offer) return fail(std::move(signed_offer.error()));
  auto hash = records::object_hash(*signed_offer);
  if (!hash) return fail(std::move(hash.error()));
  kept.insert_or_assign(*hash, *signed_offer);
  mark_payload_changed(vault);
  return signed_offer;
}

}  // namespace

// Checks the terms, takes the chapter's next offer number and signs. The counter is raised at the
// very end, so a failed attempt doesn't use up a number.
Result<SignedChapterOffer> sign_chapter_offer(AuthorVault& vault, const Bytes32& chapter_id,
                                              const OfferTerms& terms, std::uint64_t issued_at,
                                              std::uint64_t expires_at) {
  const bool free_rail = terms.rail == kFreeRail;
  // The last test demands that the amount is zero exactly when the rail is free: 0 on the free
  // rail passes, while 5 on the free rail and 0 on a paid rail are both refused. Equal issue and
  // expiry times are allowed.
  if (!vault.payload.chapter_keys.contains(chapter_id) || issued_at > expires_at ||
      (terms.amount_minor == 0) != free_rail) {
    return fail_protocol(std::string(kOfferChapterUnavailable));
  }
  if (is_blank(terms.rail) || is_blank(terms.network) || is_blank(terms.asset) || is_blank(terms.payee)) {
    return fail_protocol(std::string(kOfferFieldsMissing));
  }
  // A free offer has fixed network, asset and payee texts, compared exactly, so other values can't
  // be signed under the free rail.
  if (free_rail && (terms.network != payment::kFreeRailNetwork || terms.asset != payment::kFreeRailAsset ||
                    terms.payee != payment::kFreeRailPayee)) {
    return fail_protocol(std::string(kInvalidFreeOfferTerms));
  }
  // A chapter's first offer gets 1; after a stored 7 the next gets 8. At the 64-bit maximum the
  // call fails, because wrapping to 0 would make a newer offer look older.
  std::uint64_t offer_version = 1;
  if (const auto last = vault.payload.offer_versions.find(chapter_id); last != vault.payload.offer_versions.end()) {
    if (last->second == kMaxU64) return fail(chapter_offer_version_overflow());
    offer_version = last->second + 1;
  }
  auto nonce = crypto::random_bytes32();
  if (!nonce) return fail(NativeError::cryptographic_operation_failed());

  records::ChapterOffer offer;
  // This is the version of the record's format and is fixed, unlike offer_version, which grows
  // with each offer of the chapter.
  offer.version = 2;
  offer.publisher_id = identity::vault_publisher_id(vault.payload);
  offer.chapter_id = chapter_id;
  offer.offer_version = offer_version;
  set_terms(offer, terms);
  offer.nonce = *nonce;
  offer.issued_at = issued_at;
  offer.expires_at = expires_at;
  auto signed_offer =
      sign_and_keep<SignedChapterOffer>(vault, v1::kChapterOfferKind, std::move(offer), vault.payload.offers);
  // Raised only once the offer is signed and stored, so the counter doesn't run ahead of the
  // offers kept.
  if (signed_offer) vault.payload.offer_versions.insert_or_assign(chapter_id, offer_version);
  return signed_offer;
}

// Keeps or replaces an offer depending on its expiry. The new one has the same terms, a new nonce,
// the next offer number and a window that starts at now; the old offer stays in the vault.
Result<RenewedChapterOffer> renew_chapter_offer(AuthorVault& vault,
                                                const SignedChapterOffer& offer, std::uint64_t now,
                                                std::uint64_t renew_before) {
  // An offer that expires at 1000 is returned unchanged for renew_before 999 and is renewed for
  // 1000. The empty hash tells the caller that nothing new was signed.
  if (renew_before < offer.payload.expires_at) return RenewedChapterOffer{offer, std::nullopt};
  const records::ChapterOffer& old = offer.payload;
  // Filled by position, so the order must follow the fields of OfferTerms; four of the five are
  // texts that could be swapped unnoticed.
  const OfferTerms terms{old.rail, old.network, old.asset, old.amount_minor, old.payee};
  auto renewed = sign_chapter_offer(vault, old.chapter_id, terms, now, detail::saturating_add(now, kOfferWindowSeconds));
  if (!renewed) return fail(std::move(renewed.error()));
  // Hashing the same signed object again gives the key under which sign_and_keep stored it.
  auto hash = records::object_hash(*renewed);
  if (!hash) return fail(std::move(hash.error()));
  return RenewedChapterOffer{std::move(*renewed), *hash};
}

// Checks coverage, then that the vault has a key for every chapter, and only then builds the
// offer. One chapter without a key refuses the whole product.
Result<SignedProductOffer> sign_product_offer(AuthorVault& vault,
                                              const records::AccessProduct& product, const OfferTerms& terms,
                                              std::uint64_t issued_at, std::uint64_t expires_at) {
  if (auto coverage = check_access_product_coverage(product); !coverage) return fail(std::move(coverage.error()));
  for (const Bytes32& chapter : chapters_of(product)) {
    if (!vault.payload.chapter_keys.contains(chapter)) return fail_protocol(std::string(kProductChapterUnavailable));
  }
  auto nonce = crypto::random_bytes32();
  if (!nonce) return fail(NativeError::cryptographic_operation_failed());
  records::ProductOffer offer;
  offer.version = 1;
  offer.publisher_id = identity::vault_publisher_id(vault.payload);
  offer.product = product;
  set_terms(offer, terms);
  offer.nonce = *nonce;
  offer.issued_at = issued_at;
  offer.expires_at = expires_at;
  // With issued_at passed as now, the clock test can't fail, so what remains to be checked of the
  // times is that the expiry isn't before the issue. It runs before signing, so an offer that
  // breaks a rule is neither signed nor stored.
  if (auto checked = check_product_offer(offer, issued_at); !checked) return fail(std::move(checked.error()));
  return sign_and_keep<SignedProductOffer>(vault, v1::kProductOfferKind, std::move(offer), vault.payload.product_offers);
}

// Picks the offer that stays valid longest, not the one issued last. One that expires exactly at
// after is skipped, and on equal expiry the first one met is kept.
std::optional<SignedChapterOffer> find_unexpired_chapter_offer(const AuthorVault& vault,
                                                               const Bytes32& chapter_id, std::uint64_t after) {
  const SignedChapterOffer* best = nullptr;
  for (const auto& [hash, offer] : vault.payload.offers) {
    if (offer.payload.chapter_id != chapter_id || offer.payload.expires_at <= after) continue;
    if (!best || offer.payload.expires_at > best->payload.expires_at) best = &offer;
  }
  if (!best) return std::nullopt;
  return *best;
}

// Takes expired offers into account as well, unlike find_unexpired_chapter_offer.
std::optional<SignedChapterOffer> latest_chapter_offer(const AuthorVault& vault,
                                                       const Bytes32& chapter_id) {
  // Offers issued in the same second are told apart by their version, which only grows:
  // never by the order of their hashes.
  auto issue_order = [](const SignedChapterOffer& offer) {
    // Pairs compare by issue time first and by version on a tie, so (100, 4) beats (100, 3) and
    // (101, 1) beats both. A missing value counts as 0 and loses to a present one above it.
    return std::pair(offer.payload.issued_at.value_or(0), offer.payload.offer_version.value_or(0));
  };
  const SignedChapterOffer* best = nullptr;
  for (const auto& [hash, offer] : vault.payload.offers) {
    if (offer.payload.chapter_id != chapter_id) continue;
    if (!best || issue_order(offer) > issue_order(*best)) best = &offer;
  }
  if (!best) return std::nullopt;
  return *best;
}

std::optional<SignedChapterOffer> find_chapter_offer(const AuthorVault& vault,
                                                     const Bytes32& offer_hash) {
  const auto found = vault.payload.offers.find(offer_hash);
  if (found == vault.payload.offers.end()) return std::nullopt;
  return found->second;
}

// Several stored offers may match the same terms; the one with the latest expiry is returned, so
// the result stays usable longest.
std::optional<SignedProductOffer> find_matching_product_offer(const AuthorVault& vault,
                                                              const records::AccessProduct& product,
                                                              const OfferTerms& terms, std::uint64_t after) {
  const SignedProductOffer* best = nullptr;
  for (const auto& [hash, offer] : vault.payload.product_offers) {
    if (!product_offer_matches(offer, product, terms, after)) continue;
    if (!best || offer.payload.expires_at > best->payload.expires_at) best = &offer;
  }
  if (!best) return std::nullopt;
  return *best;
}

void remove_product_offer(AuthorVault& vault, const Bytes32& offer_hash) {
  // erase returns how many entries it removed, so an unknown hash doesn't mark the payload as
  // changed.
  if (vault.payload.product_offers.erase(offer_hash) != 0) mark_payload_changed(vault);
}

// Contains the maximum numbers and a placeholder in place of a signature, so it is no offer to
// hand out. Nothing is signed or stored.
SignedChapterOffer worst_case_chapter_offer(const Bytes32& chapter_id) {
  records::ChapterOffer offer;
  fill_worst_case_terms(offer);
  offer.offer_version.reset();
  offer.chapter_id = chapter_id;
  offer.issued_at = kMaxU64;
  return detail::unsigned_placeholder(v1::kChapterOfferKind, std::move(offer));
}

// The real product is moved in, so its own chapter list is kept while the terms are set to their
// extremes. The product is not checked here.
SignedProductOffer worst_case_product_offer(records::AccessProduct product) {
  records::ProductOffer offer;
  fill_worst_case_terms(offer);
  offer.product = std::move(product);
  offer.issued_at = kMaxU64;
  return detail::unsigned_placeholder(v1::kProductOfferKind, std::move(offer));
}

}  // namespace ruded::author
