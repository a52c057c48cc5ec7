// Offer input validation: the author's payment choices (the rail and, service-wide and per
// comic, the products, prices and duration typed when a chapter is published or sharing
// starts) checked and turned into terms before any offer is built or signed; and the list of
// the publisher's own signed object hashes the author service keeps.
//
// Prices and durations arrive as texts typed by the author: trimmed of Unicode white space,
// an empty text means not set, a set value is an unsigned decimal number (an optional "+",
// digits only, no overflow). In this build only the free rail can be chosen.
//
// Every refusal is one complete English sentence (the constants below) that the command
// returns to the page unchanged; collect_offer_hashes fails with a NativeError's display
// text. Synchronous, pure apart from the new FreeRail handle; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native/encoding/bytes.hpp"
#include "native/manifests/manifest_files.hpp"
#include "native/payment/payment_verifier.hpp"
#include "native/records/cbor_value.hpp"
#include "native/records/purchase.hpp"

namespace ruded::payment {

inline constexpr std::string_view kBundlePriceDescription = "the comic bundle price";
inline constexpr std::string_view kSubscriptionPriceDescription = "the subscription price";
inline constexpr std::string_view kBundleProduct = "bundle";
inline constexpr std::string_view kSubscriptionProduct = "subscription";

inline constexpr std::string_view kInvalidDuration = "Enter a valid subscription duration.";
inline constexpr std::string_view kDurationOutOfRange = "Subscription duration must be between 28 and 31 days.";
inline constexpr std::string_view kSeiNativeUnavailable =
    "Native-SEI paid offers are unavailable until Reader purchase authorization is enabled.";
inline constexpr std::string_view kTestRailUnavailable =
    "The test payment rail is only available in development builds.";
inline constexpr std::string_view kUnknownRail = "Choose the free, test, or native-SEI payment rail.";
inline constexpr std::string_view kRepeatedProduct = "Choose each supported access product at most once.";
inline constexpr std::string_view kFreeWithProducts = "Free chapters cannot be sold through a paid access product.";
inline constexpr std::string_view kBundlePriceMismatch =
    "Set a separate bundle price exactly when the comic bundle is enabled.";
inline constexpr std::string_view kSubscriptionTermsMismatch =
    "Set a separate subscription price and duration exactly when the subscription is enabled.";

// 28 and 31 days of 86,400 seconds.
inline constexpr std::uint64_t kMinSubscriptionDurationSecs = 2'419'200;
inline constexpr std::uint64_t kMaxSubscriptionDurationSecs = 2'678'400;

// One offer's choices as the author typed them: the access products enabled and the
// prices and duration as texts.
struct OfferChoices {
  std::vector<std::string> access_products;
  std::string bundle_amount_minor;
  std::string subscription_amount_minor;
  std::string subscription_duration_secs;
};

// The terms of every chapter offer a publication or the start of sharing builds.
struct ServicePaymentTerms {
  records::UInt128 amount_minor = 0;
  PaymentVerifierHandle verifier;
  std::string rail;
  std::string network;
  std::string asset;
  std::string payee;
};

// A comic's product choices: prices and duration as read, the enabled products.
struct ComicOfferTerms {
  std::optional<records::UInt128> bundle_amount_minor;
  std::optional<records::UInt128> subscription_amount_minor;
  std::optional<std::uint64_t> subscription_duration_secs;
  std::set<std::string> access_products;  // "bundle", "subscription"
  friend bool operator==(const ComicOfferTerms&, const ComicOfferTerms&) = default;
};

// Absent for an empty (trimmed) text. Refusals: "Enter <description> in minor units." (not
// a number, or above 2^128 - 1) and "Enter <description> above zero.".
[[nodiscard]] std::expected<std::optional<records::UInt128>, std::string> parse_minor_amount(
    std::string_view text, std::string_view description);

// Absent for an empty (trimmed) text; else a u64 of 2,419,200 to 2,678,400 seconds.
[[nodiscard]] std::expected<std::optional<std::uint64_t>, std::string> parse_subscription_duration(
    std::string_view text);

// The service-wide choices: checks the bundle price, subscription price and duration (only
// checked, not kept; the products are not read), then the trimmed rail: "free" gives the
// free rail's terms; "sei-native", "test" and every other text are refused.
[[nodiscard]] std::expected<ServicePaymentTerms, std::string> validate_service_payment_input(
    std::string_view rail, const OfferChoices& choices);

// One comic's choices under the service-wide `rail` text: products named at most once and
// known, none with the free rail, then the prices and duration, then that each is set
// exactly when its product is enabled.
[[nodiscard]] std::expected<ComicOfferTerms, std::string> validate_comic_offer_inputs(const OfferChoices& choices,
                                                                                      std::string_view rail);

// The object hashes of the comic manifests (both lists), chapter manifests and chapter
// offers that a key other than `root_public_key` signed, ascending, each once: what the
// publisher manifest lists as authorized objects, so that a delegate's object stays valid
// after its delegation lapsed. Root-signed objects need no listing, so a publication the
// root signed alone lists nothing and its publisher manifest does not change with it.
[[nodiscard]] std::expected<std::vector<Bytes32>, std::string> collect_offer_hashes(
    const Bytes32& root_public_key, std::span<const manifests::SignedComicManifest> comic_manifests_1,
    std::span<const manifests::SignedComicManifest> comic_manifests_2,
    std::span<const manifests::SignedChapterManifest> chapter_manifests,
    std::span<const records::SignedChapterOffer> chapter_offers);

}  // namespace ruded::payment
