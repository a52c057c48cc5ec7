/*
 * Turns payment choices typed as text into checked terms, and gathers the hashes of objects signed
 * by delegates. Both validators share two small parsers that tell three outcomes apart: an error
 * sentence, a set value, or an empty optional for a blank field. The service-wide validator uses
 * them only to reject bad text, while the per-comic one keeps the values and compares their
 * presence with the enabled products. Checks stop at the first refusal, so the author sees one
 * sentence at a time.
 */
#include "native/payment/offer_inputs.hpp"

#include <algorithm>

#include "native/numeric/decimal_text.hpp"
#include "native/payment/free_rail.hpp"
#include "native/records/canonical.hpp"
#include "native/text/unicode.hpp"

namespace ruded::payment {

namespace {

std::unexpected<std::string> refuse(std::string_view sentence) { return std::unexpected(std::string(sentence)); }

// Adds the object hash of every object that a key other than `root` signed to `hashes`: a
// root-signed object is authorized whatever the time, a delegate's only while its delegation
// holds unless the publisher manifest lists it.
template <class Signed>
std::expected<void, std::string> add_delegated(std::set<Bytes32>& hashes, const Bytes32& root,
                                               std::span<const Signed> objects) {
  // Hashes inserted before a failing object stay in the set, so the caller must drop the set on
  // error.
  for (const Signed& object : objects) {
    if (object.signer_public_key == root) continue;
    auto hash = records::object_hash(object);
    if (!hash) return std::unexpected(hash.error().display());
    hashes.insert(*hash);
  }
  return {};
}

}  // namespace

// Callers need two tests: the outer result for an error, the inner optional for a blank field. A
// text of spaces gives nullopt, " 250 " gives 250, and "2.5" is refused.
std::expected<std::optional<records::UInt128>, std::string> parse_minor_amount(std::string_view text,
                                                                               std::string_view description) {
  const std::string_view trimmed = text::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  const auto value = numeric::parse_decimal_u128(trimmed);
  if (!value) return std::unexpected("Enter " + std::string(description) + " in minor units.");
  // Zero is refused rather than read as not set, so a present price is above zero and has_value()
  // alone can later decide whether a product is priced.
  if (*value == 0) return std::unexpected("Enter " + std::string(description) + " above zero.");
  return *value;
}

std::expected<std::optional<std::uint64_t>, std::string> parse_subscription_duration(std::string_view text) {
  const std::string_view trimmed = text::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  const auto value = numeric::parse_decimal_u64(trimmed);
  if (!value) return refuse(kInvalidDuration);
  // Both bounds are inclusive: 30 days (2,592,000) and exactly 2,678,400 pass, 2,678,401 is
  // refused.
  if (*value < kMinSubscriptionDurationSecs || *value > kMaxSubscriptionDurationSecs) {
    return refuse(kDurationOutOfRange);
  }
  return *value;
}

std::expected<ServicePaymentTerms, std::string> validate_service_payment_input(std::string_view rail_text,
                                                                               const OfferChoices& choices) {
  // The prices and duration are only checked: no free offer carries them.
  if (auto bundle = parse_minor_amount(choices.bundle_amount_minor, kBundlePriceDescription); !bundle) {
    return std::unexpected(std::move(bundle.error()));
  }
  if (auto subscription = parse_minor_amount(choices.subscription_amount_minor, kSubscriptionPriceDescription);
      !subscription) {
    return std::unexpected(std::move(subscription.error()));
  }
  if (auto duration = parse_subscription_duration(choices.subscription_duration_secs); !duration) {
    return std::unexpected(std::move(duration.error()));
  }
  // The rail is read last, so a malformed price is reported even when the rail would be refused
  // too. Case counts after trimming: " free " is accepted, while "Free" falls through to the
  // unknown-rail sentence.
  const std::string_view rail = text::trim_white_space(rail_text);
  if (rail == FreeRail::kName) {
    // The values are matched to members by position. The last four are all strings, so swapping
    // two would still compile, but offers built from them would then fail check_free_access_offer.
    return ServicePaymentTerms{0,
                               free_rail(),
                               std::string(FreeRail::kName),
                               std::string(kFreeRailNetwork),
                               std::string(kFreeRailAsset),
                               std::string(kFreeRailPayee)};
  }
  if (rail == "sei-native") return refuse(kSeiNativeUnavailable);
  if (rail == "test") return refuse(kTestRailUnavailable);
  return refuse(kUnknownRail);
}

std::expected<ComicOfferTerms, std::string> validate_comic_offer_inputs(const OfferChoices& choices,
                                                                        std::string_view rail) {
  ComicOfferTerms terms;
  terms.access_products.insert(choices.access_products.begin(), choices.access_products.end());
  const bool known = std::ranges::all_of(terms.access_products, [](const std::string& product) {
    return product == kBundleProduct || product == kSubscriptionProduct;
  });
  // The set collapses repeats, so a size below the input's reveals one: "bundle" given twice
  // leaves 1 < 2. An unknown name gets the same sentence.
  if (terms.access_products.size() < choices.access_products.size() || !known) return refuse(kRepeatedProduct);
  // The rail is tested only for being free; other texts pass here, and
  // validate_service_payment_input is what refuses them.
  if (text::trim_white_space(rail) == FreeRail::kName && !terms.access_products.empty()) {
    return refuse(kFreeWithProducts);
  }

  auto bundle = parse_minor_amount(choices.bundle_amount_minor, kBundlePriceDescription);
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  auto subscription = parse_minor_amount(choices.subscription_amount_minor, kSubscriptionPriceDescription);
  if (!subscription) return std::unexpected(std::move(subscription.error()));
  auto duration = parse_subscription_duration(choices.subscription_duration_secs);
  if (!duration) return std::unexpected(std::move(duration.error()));

  const bool bundle_enabled = terms.access_products.contains(std::string(kBundleProduct));
  // A mismatch is refused in both directions: a price of 500 without the product, or the product
  // with a blank price.
  if (bundle->has_value() != bundle_enabled) return refuse(kBundlePriceMismatch);
  // Disabled, a price alone or a duration alone is accepted; only the full pair is refused.
  const bool subscription_enabled = terms.access_products.contains(std::string(kSubscriptionProduct));
  // An enabled subscription needs both values: a price of 900 with a blank duration makes this
  // false and is refused.
  const bool subscription_set = subscription->has_value() && duration->has_value();
  if (subscription_set != subscription_enabled) return refuse(kSubscriptionTermsMismatch);

  // A lone price or duration of a disabled subscription is copied too, so access_products, not the
  // presence of a value, tells whether the subscription is on.
  terms.bundle_amount_minor = *bundle;
  terms.subscription_amount_minor = *subscription;
  terms.subscription_duration_secs = *duration;
  return terms;
}

std::expected<std::vector<Bytes32>, std::string> collect_offer_hashes(
    const Bytes32& root_public_key, std::span<const manifests::SignedComicManifest> comic_manifests_1,
    std::span<const manifests::SignedComicManifest> comic_manifests_2,
    std::span<const manifests::SignedChapterManifest> chapter_manifests,
    std::span<const records::SignedChapterOffer> chapter_offers) {
  // One set serves all four lists, so an object present in both comic lists yields a single hash,
  // and the result does not depend on input order.
  std::set<Bytes32> hashes;
  std::expected<void, std::string> added = add_delegated(hashes, root_public_key, comic_manifests_1);
  // Each list is read only if the ones before it succeeded, so the first failure's text is
  // returned and the partly filled set is discarded.
  if (added) added = add_delegated(hashes, root_public_key, comic_manifests_2);
  if (added) added = add_delegated(hashes, root_public_key, chapter_manifests);
  if (added) added = add_delegated(hashes, root_public_key, chapter_offers);
  if (!added) return std::unexpected(std::move(added.error()));
  return std::vector<Bytes32>(hashes.begin(), hashes.end());
}

}  // namespace ruded::payment
