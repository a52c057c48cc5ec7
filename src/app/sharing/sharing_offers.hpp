// The offers a sharing serves: before the author service serves a catalogue, every published
// chapter gets a current signed chapter offer that fits the payment configuration, and, on a
// paid rail, every comic with comic-wide products gets one product offer per product.
//
// refresh_chapter_offers reuses a stored offer still valid at `now` (expires_at > now);
// otherwise it signs a new one with the terms of the chapter's saved offer of the highest
// offer version, valid from `now` for one day. Then the chapter's stored offers that expired
// before `now` are dropped, all but that one of the highest version (the saved terms), so the
// vault stays the same size however many days sharing starts. A free offer always fits; a native-SEI one
// never does; a legacy USDC offer on Base or Base Sepolia always does; any other must name
// the configured rail and network exactly and the configured asset and payee ignoring ASCII
// letter case (the amount is not compared).
//
// build_comic_product_offers (nothing under the free rail) builds a bundle, then a
// subscription, over each configured comic head's chapters, reusing a stored matching offer
// valid at `now` or signing one under the configured terms.
//
// New offers are recorded in the unlocked vault only (in memory); the caller seals it. The
// first failure ends the step with its sentence, or a signer's NativeError display text.
// Synchronous; the caller owns the vault; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native/author/author_vault.hpp"
#include "native/author/offers.hpp"
#include "native/encoding/bytes.hpp"
#include "native/manifests/manifest_files.hpp"
#include "native/payment/offer_inputs.hpp"

namespace ruded::app {

inline constexpr std::string_view kProductChapterMissing = "A comic references a missing product chapter.";
inline constexpr std::string_view kSubscriptionDurationMissing =
    "Set a subscription duration before starting publisher sharing.";
inline constexpr std::string_view kComicOfferPriceMissing = "Set a separate price for every enabled comic-wide offer.";

// "Chapter '<title>' has no saved access price. Edit and publish it before sharing."
[[nodiscard]] std::string no_saved_price_text(std::string_view title);
// "Chapter '<title>' has a saved access price for a different payment configuration. Edit
// and publish it again before sharing."
[[nodiscard]] std::string other_payment_configuration_text(std::string_view title);

// The configured offer terms (rail, network, asset, payee) an offer is checked against.
[[nodiscard]] std::expected<void, std::string> check_offer_rail(const records::ChapterOffer& offer,
                                                                const payment::ServicePaymentTerms& terms,
                                                                std::string_view title);

// One offer per chapter, in the order given.
[[nodiscard]] std::expected<std::vector<author::SignedChapterOffer>, std::string> refresh_chapter_offers(
    author::AuthorVault& vault, std::span<const manifests::SignedChapterManifest> chapters,
    const payment::ServicePaymentTerms& terms, std::uint64_t now);

// `chapter_index`: chapter-manifest object hash -> chapter id, over the published chapters.
[[nodiscard]] std::expected<std::vector<author::SignedProductOffer>, std::string> build_comic_product_offers(
    author::AuthorVault& vault, std::span<const manifests::SignedComicManifest> heads,
    const std::map<Bytes32, payment::ComicOfferTerms>& comic_offers, const std::map<Bytes32, Bytes32>& chapter_index,
    const payment::ServicePaymentTerms& terms, std::uint64_t now);

}  // namespace ruded::app
