#include "native/author/offers.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <variant>

#include "native/author/detail/clock_rules.hpp"
#include "native/author/detail/placeholder.hpp"
#include "native/identity/delegation_checks.hpp"
#include "native/text/unicode.hpp"

namespace ruded::author {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

const std::vector<Bytes32>& chapters_of(const records::AccessProduct& product) {
  return std::visit([](const auto& p) -> const std::vector<Bytes32>& { return p.chapter_ids; }, product);
}

bool is_blank(std::string_view text) { return text::trim_white_space(text).empty(); }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::ranges::equal(a, b, {}, fold, fold);
}

// The longest texts and numbers an offer can hold.
void fill_worst_case_terms(auto& offer) {
  offer.version = 1;
  offer.rail = "evm-erc20";
  offer.network = std::to_string(kMaxU64);
  offer.asset = "0x" + std::string(40, 'f');
  offer.payee = offer.asset;
  offer.amount_minor = ~records::UInt128{0};
  offer.expires_at = kMaxU64;
}

}  // namespace

Result<void> check_access_product_coverage(const records::AccessProduct& product) {
  const std::vector<Bytes32>& chapters = chapters_of(product);
  const std::set<Bytes32> distinct(chapters.begin(), chapters.end());
  bool valid = !chapters.empty() && chapters.size() <= kMaxProductChapters && distinct.size() == chapters.size();
  if (const auto* subscription = std::get_if<records::MonthlySubscription>(&product)) {
    valid = valid && subscription->duration_secs >= kMinSubscriptionSeconds &&
            subscription->duration_secs <= kMaxSubscriptionSeconds;
  } else if (const auto* prepaid = std::get_if<records::PrepaidBalance>(&product)) {
    valid = valid && prepaid->unlock_count >= 1 && chapters.size() >= prepaid->unlock_count;
  }
  if (!valid) return fail_protocol(std::string(kInvalidProductCoverage));
  return {};
}

Result<void> check_product_offer(const records::ProductOffer& offer, std::uint64_t now) {
  if (auto version = identity::check_payload_version(offer.version); !version) return version;
  if (auto coverage = check_access_product_coverage(offer.product); !coverage) return coverage;
  const bool valid = offer.publisher_id != Bytes32{} && !is_blank(offer.rail) && offer.rail != kFreeRail &&
                     !is_blank(offer.network) && !is_blank(offer.asset) && !is_blank(offer.payee) &&
                     offer.amount_minor != 0 &&
                     offer.issued_at <= detail::saturating_add(now, detail::kClockToleranceSeconds) &&
                     offer.expires_at >= offer.issued_at;
  if (!valid) return fail_protocol(std::string(kInvalidProductOffer));
  return {};
}

bool product_offer_matches(const SignedProductOffer& stored, const records::AccessProduct& product,
                           const OfferTerms& terms, std::uint64_t after) {
  const records::ProductOffer& offer = stored.payload;
  return offer.product == product && offer.rail == terms.rail && offer.network == terms.network &&
         equal_ignoring_ascii_case(offer.asset, terms.asset) && equal_ignoring_ascii_case(offer.payee, terms.payee) &&
         offer.amount_minor == terms.amount_minor && offer.expires_at > after;
}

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

SignedChapterOffer worst_case_chapter_offer(const Bytes32& chapter_id) {
  records::ChapterOffer offer;
  fill_worst_case_terms(offer);
  offer.offer_version.reset();
  offer.chapter_id = chapter_id;
  offer.issued_at = kMaxU64;
  return detail::unsigned_placeholder(v1::kChapterOfferKind, std::move(offer));
}

SignedProductOffer worst_case_product_offer(records::AccessProduct product) {
  records::ProductOffer offer;
  fill_worst_case_terms(offer);
  offer.product = std::move(product);
  offer.issued_at = kMaxU64;
  return detail::unsigned_placeholder(v1::kProductOfferKind, std::move(offer));
}

}  // namespace ruded::author
