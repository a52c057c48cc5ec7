/*
 * Checks which chapter offers may be shared under given payment terms, and how saved offers are
 * reused, renewed and dropped. A table of offers and terms goes through check_offer_rail one pair
 * at a time. The refresh tests sign offers into a vault, call refresh_chapter_offers at chosen
 * times, and look at both the offers returned and those left in the vault. The refresh changes the
 * vault in place, so the order of calls within a test matters. Time is passed in as a number, so
 * the results do not depend on the clock.
 */
#include "app/sharing/sharing_offers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "native/payment/free_rail.hpp"
#include "native/payment/payment_verifier.hpp"
#include "support/test_publisher.hpp"

namespace ruded::app {
namespace {

using ruded::testing::filled;

constexpr std::uint64_t kNow = 1'700'000'000;
// Under free terms each of these two addresses is accepted with its own chain number alone: 8453
// for the first and 84532 for the second. The table also passes the first one in capitals, which
// must be accepted too.
constexpr std::string_view kBaseUsdc = "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913";
constexpr std::string_view kBaseSepoliaUsdc = "0x036CbD53842c5426634e7929541eC2318f3dCF7e";

payment::ServicePaymentTerms terms_of(std::string rail, std::string network, std::string asset, std::string payee) {
  payment::ServicePaymentTerms terms;
  terms.rail = std::move(rail);
  terms.network = std::move(network);
  terms.asset = std::move(asset);
  terms.payee = std::move(payee);
  return terms;
}

payment::ServicePaymentTerms free_terms() { return terms_of("free", "none", "FREE", "free"); }

records::ChapterOffer offer_of(std::string rail, std::string network, std::string asset, std::string payee) {
  records::ChapterOffer offer;
  offer.rail = std::move(rail);
  offer.network = std::move(network);
  offer.asset = std::move(asset);
  offer.payee = std::move(payee);
  // The amount is the same in each case, so the verdicts differ by rail, network, asset and payee
  // alone.
  offer.amount_minor = 5;
  return offer;
}

TEST(SharingOfferRailTest, AdmitsFreeLegacyUsdcAndTheConfiguredTermsOnly) {
  const std::string other = other_payment_configuration_text("Harbour");
  // A sei-native offer gets this error even when rail, network, asset and payee all equal the
  // configured terms, so equality with the terms is not enough to be admitted.
  const std::string sei(payment::kSeiNativeUnavailable);
  const auto erc20 = terms_of("evm-erc20", "1", "0xAbCd", "0xPayee");
  struct Case {
    records::ChapterOffer offer;
    payment::ServicePaymentTerms terms;
    std::string error;  // empty: accepted
  };
  // Rail and network must match to the letter ("EVM-ERC20" and "01" are refused), while asset and
  // payee may differ in case. The USDC rows run against free terms, so they pass through the token
  // and chain pair and not through a match with the configuration.
  const std::vector<Case> cases = {
      {offer_of("free", "none", "FREE", "free"), erc20, ""},
      {offer_of("free", "anything", "x", "y"), erc20, ""},  // a free offer is never compared
      {offer_of("sei-native", "pacific-1", "usei", "sei1p"), terms_of("sei-native", "pacific-1", "usei", "sei1p"), sei},
      {offer_of("evm-erc20", "8453", std::string(kBaseUsdc), "0xP"), free_terms(), ""},
      {offer_of("evm-erc20", "84532", std::string(kBaseSepoliaUsdc), "0xP"), free_terms(), ""},
      {offer_of("evm-erc20", "8453", "0x833589FCD6EDB6E08F4C7C32D4F71B54BDA02913", "0xP"), free_terms(), ""},
      {offer_of("evm-erc20", "8453", std::string(kBaseSepoliaUsdc), "0xP"), free_terms(), other},  // wrong chain's token
      {offer_of("evm-erc20", "1", std::string(kBaseUsdc), "0xP"), free_terms(), other},
      {offer_of("evm-erc20", "1", "0xABCD", "0xpayee"), erc20, ""},  // asset and payee ignore letter case
      {offer_of("EVM-ERC20", "1", "0xAbCd", "0xPayee"), erc20, other},
      {offer_of("evm-erc20", "01", "0xAbCd", "0xPayee"), erc20, other},  // network compared exactly
      {offer_of("evm-erc20", "1", "0xAbCe", "0xPayee"), erc20, other},
      {offer_of("evm-erc20", "1", "0xAbCd", "0xOther"), erc20, other},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A success is turned into an empty string, so one comparison covers both outcomes and a wrong
    // verdict prints the actual error text with its row number.
    auto verdict = check_offer_rail(cases[i].offer, cases[i].terms, "Harbour");
    EXPECT_EQ(verdict ? std::string() : verdict.error(), cases[i].error) << "case " << i;
  }
}

// Starts each test with a vault that can sign for one chapter and holds no offers, plus a list
// with that chapter's manifest.
class SharingOfferRefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_.payment_verifier = payment::free_rail();
    vault_.payload.root_secret = crypto::SecretKey32(filled(0x11));
    // The key must be stored under the same id that the manifest below carries, since signing and
    // refreshing both look at the chapter by kChapter.
    vault_.payload.chapter_keys.emplace(kChapter, crypto::SecretKey32(filled(0x90)));
    records::ChapterManifest payload;
    payload.chapter_id = kChapter;
    // The title is not decoration: the error for a chapter without an offer quotes it.
    payload.title = "Harbour";
    chapters_.push_back({});
    chapters_.back().payload = payload;
  }
  // Adds an offer beside those already there instead of replacing them; the first call for a
  // chapter gives version 1, the next version 2. The ASSERT ends this helper only, and the test
  // that called it goes on.
  void sign(std::uint64_t issued_at, std::uint64_t expires_at) {
    const author::OfferTerms terms{"free", "none", "FREE", 0, "free"};
    ASSERT_TRUE(author::sign_chapter_offer(vault_, kChapter, terms, issued_at, expires_at));
  }

  const Bytes32 kChapter = filled(0xc1);
  author::AuthorVault vault_;
  std::vector<manifests::SignedChapterManifest> chapters_;
};

TEST_F(SharingOfferRefreshTest, AChapterWithoutAnOfferHasNoSavedPrice) {
  EXPECT_EQ(refresh_chapter_offers(vault_, chapters_, free_terms(), kNow).error(),
            "Chapter 'Harbour' has no saved access price. Edit and publish it before sharing.");
}

// An offer can be served only while its expiry is later than now. At kNow both are valid and the
// one ending at kNow + 50 wins over the newer one ending at kNow + 10. At kNow + 50 neither is
// later than now, so a new offer is signed.
TEST_F(SharingOfferRefreshTest, ReusesAnOfferValidAfterNowAndRenewsOneExpiringAtNow) {
  sign(kNow - 100, kNow + 50);
  sign(kNow - 100, kNow + 10);
  auto reused = refresh_chapter_offers(vault_, chapters_, free_terms(), kNow);
  ASSERT_TRUE(reused) << reused.error();
  EXPECT_EQ(reused->at(0).payload.expires_at, kNow + 50);  // the one expiring last
  // Still the two signed above: reusing an offer adds none and drops none.
  EXPECT_EQ(vault_.payload.offers.size(), 2u);

  auto renewed = refresh_chapter_offers(vault_, chapters_, free_terms(), kNow + 50);
  ASSERT_TRUE(renewed) << renewed.error();
  EXPECT_EQ(renewed->at(0).payload.issued_at, kNow + 50);
  // A renewed offer starts at the time of the refresh and lasts 86,400 seconds, which is one day.
  EXPECT_EQ(renewed->at(0).payload.expires_at, kNow + 50 + 86'400);
  // The highest version in the vault was 2, so the renewal is 3. Version 2, which ended at kNow +
  // 10, is dropped, leaving versions 1 and 3.
  EXPECT_EQ(renewed->at(0).payload.offer_version, 3u);
  // The one that expired before now went; the one expiring at now is not yet expired.
  EXPECT_EQ(vault_.payload.offers.size(), 2u);
}

// A start while offline, day after day: the expired offers go, and each chapter keeps its
// offer of the highest version (the saved terms) whether or not it is still valid. Offers of
// a chapter that is not published are not this refresh's to judge.
TEST_F(SharingOfferRefreshTest, DropsExpiredOffersButKeepsTheSavedTerms) {
  // This chapter has a key, so an offer can be signed for it, but it is not in chapters_. Its
  // offer has already expired before the first step and must still be there after each one.
  const Bytes32 unpublished = filled(0xc2);
  vault_.payload.chapter_keys.emplace(unpublished, crypto::SecretKey32(filled(0x91)));
  const author::OfferTerms terms{"free", "none", "FREE", 0, "free"};
  ASSERT_TRUE(author::sign_chapter_offer(vault_, unpublished, terms, kNow - 10, kNow - 5));
  sign(kNow - 100, kNow + 50);  // version 1
  sign(kNow - 100, kNow + 10);  // version 2
  const auto versions = [this](const Bytes32& chapter) {
    std::vector<std::uint64_t> kept;
    for (const auto& [hash, offer] : vault_.payload.offers) {
      if (offer.payload.chapter_id == chapter) kept.push_back(offer.payload.offer_version.value_or(0));
    }
    // The offers are stored by hash, an order unrelated to their versions, so the list is sorted
    // before it is compared.
    std::ranges::sort(kept);
    return kept;
  };
  struct Step {
    std::uint64_t at;
    std::uint64_t served_version;
    std::vector<std::uint64_t> kept;
  };
  // The steps share one vault and must run in this order. At kNow + 20 the served offer is version
  // 1, still valid, although version 2 is kept as the highest. Thirty days on, version 3 has
  // expired but still supplies the terms and the number for version 4, and is dropped once version
  // 4 is the highest.
  const Step steps[] = {
      {kNow, 1, {1, 2}},
      {kNow + 20, 1, {1, 2}},  // version 2 expired, but it holds the saved terms
      {kNow + 50, 3, {1, 3}},  // version 1 expires at now: renewed, not yet dropped
      {kNow + 51, 3, {3}},
      {kNow + 30 * 86'400, 4, {4}},
  };
  for (const Step& step : steps) {
    auto offers = refresh_chapter_offers(vault_, chapters_, free_terms(), step.at);
    ASSERT_TRUE(offers) << offers.error();
    EXPECT_EQ(offers->at(0).payload.offer_version, step.served_version) << step.at - kNow;
    EXPECT_EQ(versions(kChapter), step.kept) << step.at - kNow;
    EXPECT_EQ(versions(unpublished), std::vector<std::uint64_t>{1}) << step.at - kNow;
  }
}

// The comic does ask for a bundle at 100, yet the free rail gives a success with an empty list,
// not an error. The second call keeps the same wishes and changes the terms to a paid rail.
TEST_F(SharingOfferRefreshTest, NoProductOffersUnderTheFreeRail) {
  payment::ComicOfferTerms wanted;
  wanted.access_products = {"bundle"};
  wanted.bundle_amount_minor = 100;
  std::vector<manifests::SignedComicManifest> heads(1);
  heads[0].payload.comic_id = filled(0xa1);
  const std::map<Bytes32, payment::ComicOfferTerms> table{{filled(0xa1), wanted}};
  auto offers = build_comic_product_offers(vault_, heads, table, {}, free_terms(), kNow);
  ASSERT_TRUE(offers);
  EXPECT_TRUE(offers->empty());
  // Under a paid rail the head's unpublished chapter is refused first.
  heads[0].payload.chapter_manifests = {filled(0x77)};
  EXPECT_EQ(build_comic_product_offers(vault_, heads, table, {}, terms_of("evm-erc20", "1", "0xA", "0xP"), kNow)
                .error(),
            "A comic references a missing product chapter.");
}

}  // namespace
}  // namespace ruded::app
