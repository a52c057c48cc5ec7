/*
 * Prepares the signed offers a sharing serves. For chapters, it looks in the vault for an offer
 * still valid, signs a new one on the saved terms when there is none, checks the result against
 * the payment configuration and then prunes expired offers. For comic-wide products, it turns each
 * configured comic head into the enabled bundle and subscription and reuses or signs an offer for
 * each. Both paths change the caller's unlocked vault as they go, so a failure part-way leaves the
 * offers signed so far in it.
 */
#include "app/sharing/sharing_offers.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "native/payment/author_service_verifier.hpp"
#include "native/payment/free_rail.hpp"
#include "native/text/ascii.hpp"

namespace ruded::app {

namespace {

using StoredOffers = std::map<Bytes32, author::SignedChapterOffer>;

// The saved terms: the chapter's stored offer of the highest offer version (none lowest).
StoredOffers::const_iterator saved_chapter_offer(const StoredOffers& offers, const Bytes32& chapter_id) {
  auto best = offers.end();
  for (auto it = offers.begin(); it != offers.end(); ++it) {
    const records::ChapterOffer& offer = it->second.payload;
    if (offer.chapter_id != chapter_id) continue;
    // A missing version counts as 0 in the comparison, and the last condition lets an explicit
    // version 0 replace a missing one. On a tie the first in map order stays: of the versions
    // none, 2, 0 and 2, the first 2 wins. A chapter with no stored offer yields end().
    if (best == offers.end() || offer.offer_version.value_or(0) > best->second.payload.offer_version.value_or(0) ||
        (!best->second.payload.offer_version && offer.offer_version)) {
      best = it;
    }
  }
  return best;
}

// A chapter's offers that expired before now go, all but its saved terms: otherwise every
// day's start adds one offer per chapter to the vault for good. No reader can be served an
// expired offer, and the catalogue route drops them the same way.
void drop_expired_offers(author::AuthorVault& vault, const Bytes32& chapter_id, std::uint64_t now) {
  StoredOffers& offers = vault.payload.offers;
  const auto saved = saved_chapter_offer(offers, chapter_id);
  bool dropped = false;
  // The saved iterator stays usable throughout, because erasing from a std::map invalidates only
  // iterators to the erased element. With now = 1000, an offer that expires at 999 goes and one
  // that expires at 1000 stays.
  for (auto it = offers.begin(); it != offers.end();) {
    if (it != saved && it->second.payload.chapter_id == chapter_id && it->second.payload.expires_at < now) {
      it = offers.erase(it);
      dropped = true;
    } else {
      ++it;
    }
  }
  if (dropped) author::mark_payload_changed(vault);
}

author::OfferTerms configured_terms(const payment::ServicePaymentTerms& terms, records::UInt128 amount) {
  return {terms.rail, terms.network, terms.asset, amount, terms.payee};
}

}  // namespace

std::string no_saved_price_text(std::string_view title) {
  return "Chapter '" + std::string(title) + "' has no saved access price. Edit and publish it before sharing.";
}

std::string other_payment_configuration_text(std::string_view title) {
  return "Chapter '" + std::string(title) +
         "' has a saved access price for a different payment configuration. Edit and publish it again before sharing.";
}

// The order of the tests matters: a free offer passes whatever rail is configured, sei-native is
// refused even if it is the configured rail, and a legacy USDC offer passes before its fields are
// compared with the terms.
std::expected<void, std::string> check_offer_rail(const records::ChapterOffer& offer,
                                                  const payment::ServicePaymentTerms& terms, std::string_view title) {
  if (offer.rail == payment::FreeRail::kName) return {};
  if (offer.rail == "sei-native") return std::unexpected(std::string(payment::kSeiNativeUnavailable));
  if (payment::is_legacy_usdc_rail(offer)) return {};
  if (offer.rail != terms.rail || offer.network != terms.network ||
      !text::equals_ignoring_ascii_case(offer.asset, terms.asset) ||
      !text::equals_ignoring_ascii_case(offer.payee, terms.payee)) {
    return std::unexpected(other_payment_configuration_text(title));
  }
  return {};
}

std::expected<std::vector<author::SignedChapterOffer>, std::string> refresh_chapter_offers(
    author::AuthorVault& vault, std::span<const manifests::SignedChapterManifest> chapters,
    const payment::ServicePaymentTerms& terms, std::uint64_t now) {
  std::vector<author::SignedChapterOffer> offers;
  offers.reserve(chapters.size());
  for (const auto& chapter : chapters) {
    const Bytes32& chapter_id = chapter.payload.chapter_id;
    const std::string& title = chapter.payload.title;
    auto offer = author::find_unexpired_chapter_offer(vault, chapter_id, now);
    if (!offer) {
      const auto saved = saved_chapter_offer(vault.payload.offers, chapter_id);
      if (saved == vault.payload.offers.end()) return std::unexpected(no_saved_price_text(title));
      const records::ChapterOffer& p = saved->second.payload;
      // The terms come from the saved offer, not from the configuration, so a renewal keeps the
      // price: a saved amount of 500 is signed again as 500. A changed configuration shows up as
      // an error in the rail check below and does not rewrite the terms.
      const author::OfferTerms saved_terms{p.rail, p.network, p.asset, p.amount_minor, p.payee};
      auto signed_offer = author::sign_chapter_offer(vault, chapter_id, saved_terms, now, now + author::kOfferWindowSeconds);
      if (!signed_offer) return std::unexpected(signed_offer.error().display());
      offer = std::move(*signed_offer);
    }
    // Reused and newly signed offers both pass through this check, since the configuration can
    // differ from the one the terms were saved under. A misfit returns before this chapter's
    // expired offers are dropped.
    if (auto fits = check_offer_rail(offer->payload, terms, title); !fits) return std::unexpected(std::move(fits.error()));
    drop_expired_offers(vault, chapter_id, now);
    offers.push_back(std::move(*offer));
  }
  return offers;
}

std::expected<std::vector<author::SignedProductOffer>, std::string> build_comic_product_offers(
    author::AuthorVault& vault, std::span<const manifests::SignedComicManifest> heads,
    const std::map<Bytes32, payment::ComicOfferTerms>& comic_offers, const std::map<Bytes32, Bytes32>& chapter_index,
    const payment::ServicePaymentTerms& terms, std::uint64_t now) {
  std::vector<author::SignedProductOffer> offers;
  // Under the free rail the result is empty, and none of the checks below can fail the start.
  if (terms.rail == payment::FreeRail::kName) return offers;
  for (const auto& head : heads) {
    const auto entry = comic_offers.find(head.payload.comic_id);
    if (entry == comic_offers.end()) continue;
    const payment::ComicOfferTerms& wanted = entry->second;

    // The hashes are resolved before the enabled products are looked at, so a head that names an
    // unindexed chapter fails even if its entry enables neither product. The ids keep the order of
    // the head's manifests.
    std::vector<Bytes32> chapter_ids;
    for (const Bytes32& hash : head.payload.chapter_manifests) {
      const auto found = chapter_index.find(hash);
      if (found == chapter_index.end()) return std::unexpected(std::string(kProductChapterMissing));
      chapter_ids.push_back(found->second);
    }

    std::vector<std::pair<records::AccessProduct, std::optional<records::UInt128>>> products;
    if (wanted.access_products.contains(std::string(payment::kBundleProduct))) {
      products.emplace_back(records::ComicBundle{head.payload.comic_id, chapter_ids}, wanted.bundle_amount_minor);
    }
    if (wanted.access_products.contains(std::string(payment::kSubscriptionProduct))) {
      if (!wanted.subscription_duration_secs) return std::unexpected(std::string(kSubscriptionDurationMissing));
      products.emplace_back(
          records::MonthlySubscription{head.payload.comic_id, chapter_ids, *wanted.subscription_duration_secs},
          wanted.subscription_amount_minor);
    }
    for (auto& [product, price] : products) {
      // The price is checked per product inside the loop, so a priced bundle has already been
      // reused or signed when a missing subscription price ends the step.
      if (!price) return std::unexpected(std::string(kComicOfferPriceMissing));
      const author::OfferTerms offer_terms = configured_terms(terms, *price);
      auto offer = author::find_matching_product_offer(vault, product, offer_terms, now);
      if (!offer) {
        auto signed_offer =
            author::sign_product_offer(vault, product, offer_terms, now, now + author::kOfferWindowSeconds);
        if (!signed_offer) return std::unexpected(signed_offer.error().display());
        offer = std::move(*signed_offer);
      }
      offers.push_back(std::move(*offer));
    }
  }
  return offers;
}

}  // namespace ruded::app
