/*
 * Turns typed offer choices into payment terms and pins the exact sentence shown when a choice is
 * refused. The first tests cover the number parsers, whose result has two layers: the outer one
 * holds a value or an error, the inner optional is empty for blank text. Whole sets of choices
 * then go through the service validator and the comic validator, where an input with two mistakes
 * shows which check runs first. The last test signs objects with a root key and a second key and
 * checks whose hashes are collected. The tests share constants and input builders but no changing
 * state, so their order does not matter.
 */
#include "native/payment/offer_inputs.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "native/payment/free_rail.hpp"
#include "support/test_publisher.hpp"

namespace ruded::payment {
namespace {

using records::UInt128;
using ruded::testing::filled;

// Inverting zero sets all 128 bits, which gives 2^128 - 1. The decimal text below must spell the
// same number, since the tests compare the two.
constexpr UInt128 kMaxU128 = ~UInt128{0};
const std::string kMaxU128Text = "340282366920938463463374607431768211455";
// One more than the maximum. A parser that let the sum wrap would read this as 0 and answer with
// the zero message, so the expected error tells overflow apart from a real zero.
const std::string kAboveU128Text = "340282366920938463463374607431768211456";
// These sentences are compared byte for byte. The words "comic bundle" and "subscription" come
// from the description argument of parse_minor_amount, so a change of wording there has to be made
// here too.
const std::string kBundleNotANumber = "Enter the comic bundle price in minor units.";
const std::string kBundleZero = "Enter the comic bundle price above zero.";
const std::string kSubscriptionNotANumber = "Enter the subscription price in minor units.";

// Blank text is a success without a value, not an error: the validators rely on this to tell a
// price left out from a price typed wrongly.
TEST(OfferInputsTest, ReadsMinorAmounts) {
  struct Case {
    std::string text;
    std::optional<UInt128> value;
  };
  // The limit applies to the value and not to the number of digits: four zeros before the 39-digit
  // maximum make 43 characters and are still accepted. White space is cut from both ends, and one
  // leading plus sign is allowed.
  const Case cases[] = {
      {"250", 250},
      {"  250\t", 250},
      {"+250", 250},
      {"\u00a0250\u3000", 250},  // Unicode white space
      {"000250", 250},
      {"1", 1},
      {kMaxU128Text, kMaxU128},
      {"0000" + kMaxU128Text, kMaxU128},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto amount = parse_minor_amount(c.text, kBundlePriceDescription);
    // The assertion has to come first, because the next line dereferences the result and a refused
    // text has no value there.
    ASSERT_TRUE(amount) << c.text << ": " << amount.error();
    EXPECT_EQ(*amount, c.value) << c.text;
  }
}

TEST(OfferInputsTest, RefusesMinorAmountsThatAreNotPositiveNumbers) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Text that reads as a number but equals zero, such as "+0" or "000", gets the zero message; the
  // rest fails as not a number, and so does "-1", because a minus sign is not accepted. The two
  // overflow cases differ: with digit-by-digit reading, the text ending in 456 still fits after
  // the last multiplication by ten and overflows on adding 6, while the 40-digit text overflows in
  // the multiplication itself.
  const Case cases[] = {
      {"0", kBundleZero},
      {"+0", kBundleZero},
      {"000", kBundleZero},
      {"-1", kBundleNotANumber},
      {"2.5", kBundleNotANumber},
      {"1e3", kBundleNotANumber},
      {"+", kBundleNotANumber},
      {"++1", kBundleNotANumber},
      {"1 000", kBundleNotANumber},
      {"0x10", kBundleNotANumber},
      {"\u0661", kBundleNotANumber},  // Arabic-Indic digit one
      {kAboveU128Text, kBundleNotANumber},
      {kMaxU128Text + "0", kBundleNotANumber},
  };
  for (const auto& c : cases) {
    auto amount = parse_minor_amount(c.text, kBundlePriceDescription);
    ASSERT_FALSE(amount) << c.text;
    EXPECT_EQ(amount.error(), c.error) << c.text;
  }
  // The same parser with the other description, to show that the sentence follows the argument and
  // is not fixed to the bundle.
  EXPECT_EQ(parse_minor_amount("abc", kSubscriptionPriceDescription).error(), kSubscriptionNotANumber);
}

// Durations are typed in seconds. 28 days are 28 * 86,400 = 2,419,200 and 31 days are 2,678,400;
// both ends are allowed, and one second outside either end is refused.
TEST(OfferInputsTest, SubscriptionDurationsLieBetween28And31Days) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> value;  // nullopt: refused with `error`
    std::string error;
  };
  const std::string range = "Subscription duration must be between 28 and 31 days.";
  const std::string invalid = "Enter a valid subscription duration.";
  // Two messages split the refusals: a number that fits 64 bits but lies outside the range gets
  // the range message, anything else the invalid one. So 2^64 - 1 is out of range, while 2^64
  // cannot be read at all. Zero has no message of its own here, unlike a price of zero.
  const Case cases[] = {
      {"2419200", 2'419'200, ""},
      {" +2678400 ", 2'678'400, ""},
      {"2592000", 2'592'000, ""},
      {"2419199", std::nullopt, range},
      {"2678401", std::nullopt, range},
      {"0", std::nullopt, range},
      {"18446744073709551615", std::nullopt, range},
      {"18446744073709551616", std::nullopt, invalid},
      {"2592000 seconds", std::nullopt, invalid},
      {"30d", std::nullopt, invalid},
      {"-2592000", std::nullopt, invalid},
  };
  for (const auto& c : cases) {
    auto duration = parse_subscription_duration(c.text);
    // The expected value picks the branch, so a case with a value must leave its error empty, and
    // a refused case must use nullopt.
    if (c.value) {
      ASSERT_TRUE(duration) << c.text << ": " << duration.error();
      EXPECT_EQ(*duration, c.value) << c.text;
    } else {
      ASSERT_FALSE(duration) << c.text;
      EXPECT_EQ(duration.error(), c.error) << c.text;
    }
  }
  // The star takes off the outer layer alone: blank text parses without error, and what remains is
  // an empty optional, meaning no duration was chosen.
  EXPECT_EQ(*parse_subscription_duration(" \t"), std::nullopt);
}

// The service-wide choices with the rail they are checked under.
struct ServiceInput : OfferChoices {
  // Kept beside the inherited choices so that a table case is one object; the validator receives
  // it as a separate first argument.
  std::string rail;
};

// The choices keep their default state, which the free rail accepts, so a case built from this
// differs from a valid input just by its rail or by what the case changes.
ServiceInput service_input(std::string rail) {
  ServiceInput input;
  input.rail = std::move(rail);
  return input;
}

TEST(OfferInputsTest, OnlyTheFreeRailGivesTerms) {
  // The rail name is trimmed before it is compared, including the no-break space U+00A0. The terms
  // below hold the constant name and not the typed text, so " free " still yields FreeRail::kName.
  for (const std::string rail : {"free", " free ", "\u00a0free\n"}) {
    auto terms = validate_service_payment_input(rail, service_input(rail));
    ASSERT_TRUE(terms) << rail << ": " << terms.error();
    EXPECT_EQ(terms->amount_minor, 0u);
    EXPECT_EQ(terms->rail, FreeRail::kName);
    EXPECT_EQ(terms->network, kFreeRailNetwork);
    EXPECT_EQ(terms->asset, kFreeRailAsset);
    EXPECT_EQ(terms->payee, kFreeRailPayee);
    // The verifier is a pointer and is used on the next line, so a null one must end the test
    // here.
    ASSERT_NE(terms->verifier, nullptr);
    EXPECT_EQ(terms->verifier->name(), FreeRail::kName);
  }
}

// Every refusal of validate_service_payment_input, in the order its checks run.
TEST(OfferInputsTest, RefusesServicePaymentInputs) {
  struct Case {
    const char* what;
    ServiceInput input;
    std::string error;
  };
  // Builds an otherwise valid input for the rail and lets the case spoil single fields. It returns
  // the changed copy, so the cases cannot affect one another.
  auto with = [](std::string rail, auto change) {
    ServiceInput input = service_input(std::move(rail));
    change(input);
    return input;
  };
  const std::string unknown = "Choose the free, test, or native-SEI payment rail.";
  // Prices are read before the rail is looked at: with rail "nope" and bundle price "0" the answer
  // is the zero price message, not the unknown rail one. Rail names are case-sensitive, so "Free"
  // is unknown, while " test " is trimmed and recognised. The known but unavailable rails have
  // sentences of their own.
  const Case cases[] = {
      {"sei-native", service_input("sei-native"),
       "Native-SEI paid offers are unavailable until Reader purchase authorization is enabled."},
      {"test", service_input(" test "), "The test payment rail is only available in development builds."},
      {"Free", service_input("Free"), unknown},
      {"FREE", service_input("FREE"), unknown},
      {"evm-erc20", service_input("evm-erc20"), unknown},
      {"empty rail", service_input(""), unknown},
      {"bad bundle price before the rail", with("free", [](auto& i) { i.bundle_amount_minor = "2.5"; }),
       kBundleNotANumber},
      {"zero bundle price", with("nope", [](auto& i) { i.bundle_amount_minor = "0"; }), kBundleZero},
      {"bad subscription price", with("free", [](auto& i) { i.subscription_amount_minor = "-1"; }),
       kSubscriptionNotANumber},
      {"bundle price checked first",
       with("free", [](auto& i) { i.bundle_amount_minor = "x", i.subscription_amount_minor = "y"; }),
       kBundleNotANumber},
      {"bad duration", with("free", [](auto& i) { i.subscription_duration_secs = "1 month"; }),
       "Enter a valid subscription duration."},
      {"short duration", with("free", [](auto& i) { i.subscription_duration_secs = "86400"; }),
       "Subscription duration must be between 28 and 31 days."},
  };
  for (const auto& c : cases) {
    auto terms = validate_service_payment_input(c.input.rail, c.input);
    ASSERT_FALSE(terms) << c.what;
    EXPECT_EQ(terms.error(), c.error) << c.what;
  }
}

// Prices on the free rail must still parse, as the refusals above show, but they do not reach the
// terms: 500 and 300 go in and the amount stays 0. Choosing the bundle is no error here either,
// although validate_comic_offer_inputs refuses it on the free rail.
TEST(OfferInputsTest, FreeRailIgnoresValidPricesOfTheServiceInput) {
  ServiceInput input = service_input("free");
  input.bundle_amount_minor = "500";
  input.subscription_amount_minor = "300";
  input.subscription_duration_secs = "2592000";
  input.access_products = {"bundle"};
  auto terms = validate_service_payment_input(input.rail, input);
  ASSERT_TRUE(terms) << terms.error();
  EXPECT_EQ(terms->amount_minor, 0u);
}

// Fills OfferChoices by position. The last three arguments are plain strings, so a swap of price
// and duration would compile without complaint; keep the order in step with the struct.
OfferChoices comic_input(std::vector<std::string> products, std::string bundle = "", std::string subscription = "",
                         std::string duration = "") {
  return {std::move(products), std::move(bundle), std::move(subscription), std::move(duration)};
}

// Every refusal of validate_comic_offer_inputs, in the order its checks run.
TEST(OfferInputsTest, RefusesComicOfferInputs) {
  struct Case {
    const char* what;
    OfferChoices input;
    std::string rail;
    std::string error;
  };
  const std::string once = "Choose each supported access product at most once.";
  const std::string free_products = "Free chapters cannot be sold through a paid access product.";
  const std::string bundle = "Set a separate bundle price exactly when the comic bundle is enabled.";
  const std::string subscription =
      "Set a separate subscription price and duration exactly when the subscription is enabled.";
  // The product list is checked first, then the ban on products on the free rail, then the texts,
  // then whether products and prices belong together. So the bundle on " free " is refused before
  // "not a price" is read. Unknown names and names in another letter case share the message for
  // repeats.
  const Case cases[] = {
      {"bundle twice", comic_input({"bundle", "bundle"}, "5"), "evm-erc20", once},
      {"product in other case", comic_input({"Bundle"}, "5"), "evm-erc20", once},
      {"subscription in capitals", comic_input({"SUBSCRIPTION"}), "evm-erc20", once},
      {"unknown product", comic_input({"prepaid"}), "evm-erc20", once},
      {"repeat before free", comic_input({"bundle", "bundle"}), "free", once},
      {"bundle on the free rail, before any price", comic_input({"bundle"}, "not a price"), " free ", free_products},
      {"bad bundle price", comic_input({}, "1e3"), "free", kBundleNotANumber},
      {"bad subscription price", comic_input({}, "", "2.5"), "free", kSubscriptionNotANumber},
      {"bad duration", comic_input({}, "", "", "28 days"), "free", "Enter a valid subscription duration."},
      {"bundle price without the bundle", comic_input({}, "5"), "free", bundle},
      {"bundle without its price", comic_input({"bundle"}), "evm-erc20", bundle},
      {"subscription price without duration", comic_input({"subscription"}, "", "5"), "evm-erc20", subscription},
      {"subscription duration without price", comic_input({"subscription"}, "", "", "2592000"), "evm-erc20",
       subscription},
      {"subscription terms without the subscription", comic_input({}, "", "5", "2592000"), "free", subscription},
  };
  for (const auto& c : cases) {
    auto terms = validate_comic_offer_inputs(c.input, c.rail);
    ASSERT_FALSE(terms) << c.what;
    EXPECT_EQ(terms.error(), c.error) << c.what;
  }
}

TEST(OfferInputsTest, AcceptsComicOfferInputs) {
  struct Case {
    const char* what;
    OfferChoices input;
    std::string rail;
    ComicOfferTerms terms;
  };
  // The subscription must be listed exactly when both its price and its duration are given. A
  // price of 5 alone, or a duration alone, does not make the pair, so without the product it
  // passes and is kept in the terms; both together without the product are refused above. Products
  // come back with the bundle first, whatever order they were chosen in.
  const Case cases[] = {
      {"nothing on the free rail", comic_input({}), "free", {}},
      {"a subscription price alone", comic_input({}, "", "5"), "free", {std::nullopt, 5, std::nullopt, {}}},
      {"a duration alone", comic_input({}, "", "", "2419200"), "free", {std::nullopt, std::nullopt, 2'419'200, {}}},
      {"both products on a paid rail",
       comic_input({"subscription", "bundle"}, " 900 ", "+300", "2678400"),
       "evm-erc20",
       {900, 300, 2'678'400, {"bundle", "subscription"}}},
  };
  for (const auto& c : cases) {
    auto terms = validate_comic_offer_inputs(c.input, c.rail);
    ASSERT_TRUE(terms) << c.what << ": " << terms.error();
    EXPECT_EQ(*terms, c.terms) << c.what;
  }
}

// Root-signed objects need no vouching; the list keeps a delegate's objects valid after its
// delegation lapsed, and nothing else.
TEST(OfferInputsTest, CollectsTheDelegatesObjectHashesOnceInByteOrder) {
  const ruded::testing::TestPublisher publisher;
  // A second key, different from the publisher's root. Which of the two signed an object is what
  // decides whether its hash is listed.
  const ruded::testing::TestKey delegate = ruded::testing::test_key(0x77);

  const auto comic = ruded::testing::sign_with(publisher.root(), v1::kComicManifestKind,
                                        publisher.comic_payload(filled(0x01), 1, std::nullopt, 1'000));
  const auto delegate_comic = ruded::testing::sign_with(delegate, v1::kComicManifestKind,
                                                 publisher.comic_payload(filled(0x02), 1, std::nullopt, 1'000));
  // Same comic as the one before but with another version number and time, so it is a different
  // object with its own hash, and both hashes are expected.
  const auto newer_delegate_comic = ruded::testing::sign_with(
      delegate, v1::kComicManifestKind, publisher.comic_payload(filled(0x02), 2, std::nullopt, 2'000));
  // One payload is signed by both keys, here and for the offer below. The two objects of a pair
  // then differ by their signer alone, so content cannot explain why one is listed and the other
  // is not.
  records::ChapterManifest chapter_payload;
  chapter_payload.publisher_id = publisher.publisher_id();
  chapter_payload.chapter_id = filled(0x03);
  const auto chapter = ruded::testing::sign_with(publisher.root(), v1::kChapterManifestKind, chapter_payload);
  const auto delegate_chapter = ruded::testing::sign_with(delegate, v1::kChapterManifestKind, chapter_payload);
  records::ChapterOffer offer_payload;
  offer_payload.publisher_id = publisher.publisher_id();
  offer_payload.chapter_id = filled(0x03);
  const auto offer = ruded::testing::sign_with(publisher.root(), v1::kChapterOfferKind, offer_payload);
  const auto delegate_offer = ruded::testing::sign_with(delegate, v1::kChapterOfferKind, offer_payload);

  // The heads and the whole history: a head stands in both lists and is listed once.
  const std::vector<manifests::SignedComicManifest> heads = {comic, newer_delegate_comic};
  const std::vector<manifests::SignedComicManifest> history = {comic, delegate_comic, newer_delegate_comic};
  const std::vector<manifests::SignedChapterManifest> chapters = {chapter, delegate_chapter};
  const std::vector<records::SignedChapterOffer> offers = {delegate_offer, offer};
  auto hashes = collect_offer_hashes(publisher.root_public_key(), heads, history, chapters, offers);
  ASSERT_TRUE(hashes) << hashes.error();

  // Four hashes from nine list entries: the three root-signed objects drop out, one of them
  // present in both comic lists, and the newer comic counts once.
  std::vector<Bytes32> expected = {ruded::testing::hash_of(delegate_comic), ruded::testing::hash_of(newer_delegate_comic),
                                   ruded::testing::hash_of(delegate_chapter), ruded::testing::hash_of(delegate_offer)};
  // The order depends on the hash values, so the test sorts instead of writing it down. Comparing
  // whole vectors afterwards catches a repeated hash and a wrong order as well as a missing one.
  std::ranges::sort(expected);
  EXPECT_EQ(*hashes, expected);

  // A publication signed by the root alone lists nothing, however many versions it has.
  const std::vector<manifests::SignedComicManifest> root_history = {comic};
  const std::vector<manifests::SignedChapterManifest> root_chapters = {chapter};
  const std::vector<records::SignedChapterOffer> root_offers = {offer};
  EXPECT_EQ(*collect_offer_hashes(publisher.root_public_key(), root_history, root_history, root_chapters, root_offers),
            std::vector<Bytes32>{});
  // Empty lists are a success with an empty result, not an error.
  EXPECT_EQ(*collect_offer_hashes(publisher.root_public_key(), {}, {}, {}, {}), std::vector<Bytes32>{});
}

}  // namespace
}  // namespace ruded::payment
