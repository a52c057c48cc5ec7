/*
 * Signs, renews, finds and removes offers in an author record. Signing a chapter offer raises that
 * chapter's version counter and files the offer under its object hash; renewal signs a successor
 * and leaves the old offer in place. Lookups choose among the filed offers by expiry, issue time
 * and version. All tests work on the fixture's record, so earlier calls in a test decide the
 * versions and the results of later ones. Refused calls are compared with a copy of the record
 * taken beforehand, since they must not change it.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "author_record_fixture.hpp"
#include "native/author/offers.hpp"
#include "native/payment/free_rail.hpp"
#include "native/records/canonical.hpp"

namespace ruded::author {
namespace offer_signing_test {

using namespace testing;

// The exact terms of the free rail; the spelling matters, as the tests below show by varying one
// field at a time.
const OfferTerms kFree{"free", "none", "FREE", 0, "free"};
const OfferTerms kSei{"sei-native", "1329", "SEI", 1'000'000, "0x00000000000000000000000000000000000000aa"};

// Each test gets a new fixture from GoogleTest and with it a new record, so versions start at 1 in
// each test.
class OfferSigningTest : public ::testing::Test {
 protected:
  // The defaults give a valid offer for a chapter with a key; a test names just the arguments it
  // varies.
  Result<SignedChapterOffer> sign(const OfferTerms& terms, std::uint64_t issued = kNow,
                                  std::uint64_t expires = kNow + kOfferWindowSeconds, const Bytes32& chapter = kChapter) {
    return sign_chapter_offer(record_, chapter, terms, issued, expires);
  }
  AuthorVault record_ = make_record();
};

// Follows the version counter through a signing, a renewal and another signing.
TEST_F(OfferSigningTest, SignsVersionTwoOffersWithRisingOfferVersions) {
  auto first = sign(kFree);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_TRUE(first->verify_signature().has_value());
  EXPECT_EQ(first->kind, "offer");
  EXPECT_EQ(first->signer_public_key, identity::vault_root_public_key(record_.payload));
  EXPECT_EQ(first->payload.version, 2);
  EXPECT_EQ(first->payload.offer_version, 1u);
  EXPECT_EQ(first->payload.publisher_id, publisher_of(record_));
  EXPECT_EQ(first->payload.issued_at, kNow);
  // The record keeps the same signed object that the caller receives, under its own hash.
  EXPECT_EQ(record_.payload.offers.at(*records::object_hash(*first)), *first);

  // With exactly 300 seconds left the offer is replaced; the next test shows that 301 seconds are
  // still enough to keep it.
  auto renewed = renew_chapter_offer(record_, *first, first->payload.expires_at - 300, first->payload.expires_at);
  ASSERT_TRUE(renewed.has_value());
  ASSERT_TRUE(renewed->replacement_hash.has_value());
  EXPECT_EQ(renewed->offer.payload.offer_version, 2u);
  EXPECT_NE(renewed->offer.payload.nonce, first->payload.nonce);
  EXPECT_EQ(renewed->offer.payload.issued_at, first->payload.expires_at - 300);
  // The new period counts from the time of renewal, not from the old expiry, so the two offers
  // overlap for 300 seconds.
  EXPECT_EQ(renewed->offer.payload.expires_at, first->payload.expires_at - 300 + kOfferWindowSeconds);
  EXPECT_EQ(*renewed->replacement_hash, *records::object_hash(renewed->offer));
  EXPECT_EQ(record_.payload.offers.size(), 2u);  // the old one stays
  EXPECT_EQ(record_.payload.offer_versions.at(kChapter), 2u);
  // The renewal used up version 2, so a plain signing continues with 3.
  EXPECT_EQ(sign(kFree)->payload.offer_version, 3u);
}

TEST_F(OfferSigningTest, RenewsOnlyWithinThreeHundredSecondsOfExpiry) {
  auto offer = sign(kSei);
  const std::uint64_t expires = offer->payload.expires_at;
  auto kept = renew_chapter_offer(record_, *offer, expires - 301, expires - 1);
  ASSERT_TRUE(kept.has_value());
  // No replacement hash means that the given offer came back as it was and nothing was signed or
  // filed.
  EXPECT_FALSE(kept->replacement_hash.has_value());
  EXPECT_EQ(kept->offer, *offer);
  EXPECT_EQ(record_.payload.offers.size(), 1u);
}

// The amount is 0 on the free rail and above 0 on others. The table also covers times, chapters
// without a key and blank payment fields.
TEST_F(OfferSigningTest, AmountIsZeroExactlyForTheFreeRail) {
  struct Case {
    const char* what;
    OfferTerms terms;
    std::uint64_t issued, expires;
    Bytes32 chapter;
    std::string error;
  };
  const std::string amount = "offer chapter is unavailable or its amount is invalid";
  const std::string fields = "offer payment fields must be present";
  // Each copy starts from valid terms and is broken, or merely altered, in one respect.
  OfferTerms free_paid = kFree, shouting = kFree, unpaid = kSei, blank_payee = kSei, padded = kSei, blank_rail = kSei;
  free_paid.amount_minor = 1;
  // Rails are compared with exact letter case. "FREE" therefore counts as a paid rail, and its
  // amount of 0 is what gets it refused.
  shouting.rail = "FREE";
  unpaid.rail = "evm-erc20", unpaid.amount_minor = 0;
  blank_payee.payee = "   ";
  padded.payee = " " + kSei.payee + " ";
  // The amount stays at 1,000,000, so the amount rule is met and the blank field is what gets
  // reported.
  blank_rail.rail = "\t";
  const Case cases[] = {
      {"free, nothing to pay", kFree, kNow, kNow + 1, kChapter, ""},
      {"issued at expiry", kSei, kNow, kNow, kChapter, ""},
      {"expires before issue", kSei, kNow, kNow - 1, kChapter, amount},
      {"free with an amount", free_paid, kNow, kNow + 1, kChapter, amount},
      {"FREE is no free rail", shouting, kNow, kNow + 1, kChapter, amount},
      {"paid rail without amount", unpaid, kNow, kNow + 1, kChapter, amount},
      {"chapter without key", kSei, kNow, kNow + 1, filled(0x55), amount},
      {"blank payee", blank_payee, kNow, kNow + 1, kChapter, fields},
      {"blank paid rail", blank_rail, kNow, kNow + 1, kChapter, fields},
      {"padded payee kept", padded, kNow, kNow + 1, kChapter, ""},
  };
  for (const Case& c : cases) {
    // The copy is taken before the call, so a version counter raised by a refused offer would show
    // up in the comparison.
    AuthorVault before = record_;
    auto offer = sign(c.terms, c.issued, c.expires, c.chapter);
    if (c.error.empty()) {
      ASSERT_TRUE(offer.has_value()) << c.what << ": " << offer.error().display();
      // Unlike manifest texts, the payee is not trimmed: the padded one is signed with its spaces.
      EXPECT_EQ(offer->payload.payee, c.terms.payee) << c.what;
    } else {
      ASSERT_FALSE(offer.has_value()) << c.what;
      EXPECT_EQ(offer.error().message(), c.error) << c.what;
      EXPECT_EQ(record_.payload, before.payload) << c.what;
    }
  }
}

// The free rail's settle step accepts only its own terms: a free offer signed with any other
// spelling could never be settled, so it is refused before it is signed.
TEST_F(OfferSigningTest, AFreeOfferCarriesExactlyTheTermsTheFreeRailSettles) {
  auto signed_free = sign(kFree);
  ASSERT_TRUE(signed_free.has_value()) << signed_free.error().display();
  // Runs the payment side's own check on the signed payload, so the two sides cannot drift apart
  // unnoticed.
  EXPECT_TRUE(payment::check_free_access_offer(signed_free->payload).has_value());

  struct Case {
    const char* what;
    void (*change)(OfferTerms&);
  };
  // Covers case, padding and foreign values in network, asset and payee. The amount stays 0 and
  // the rail stays "free", so the other rules are met.
  const Case cases[] = {
      {"network None", [](OfferTerms& t) { t.network = "None"; }},
      {"network padded", [](OfferTerms& t) { t.network = " none"; }},
      {"network of a chain", [](OfferTerms& t) { t.network = "1329"; }},
      {"asset in lower case", [](OfferTerms& t) { t.asset = "free"; }},
      {"asset SEI", [](OfferTerms& t) { t.asset = "SEI"; }},
      {"payee in capitals", [](OfferTerms& t) { t.payee = "FREE"; }},
      {"payee padded", [](OfferTerms& t) { t.payee = "free "; }},
  };
  for (const Case& c : cases) {
    OfferTerms terms = kFree;
    c.change(terms);
    const AuthorVault before = record_;
    auto offer = sign(terms);
    ASSERT_FALSE(offer.has_value()) << c.what;
    EXPECT_EQ(offer.error().message(), kInvalidFreeOfferTerms) << c.what;
    EXPECT_EQ(record_.payload, before.payload) << c.what;
  }
}

TEST_F(OfferSigningTest, RefusesAnExhaustedOfferVersion) {
  // One more step from the largest 64-bit value would wrap around to 0, and versions would no
  // longer rise.
  record_.payload.offer_versions[kChapter] = std::numeric_limits<std::uint64_t>::max();
  const AuthorVault before = record_;
  EXPECT_EQ(sign(kFree).error().message(), "chapter offer version overflow");
  EXPECT_EQ(record_.payload, before.payload);
}

// Three offers with staggered times show which one each lookup picks.
TEST_F(OfferSigningTest, FindsOffersByExpiryIssueAndHash) {
  auto early = sign(kSei, kNow, kNow + 100);
  auto late = sign(kSei, kNow + 10, kNow + 200);
  auto other = sign(kSei, kNow + 20, kNow + 300, kSecondChapter);
  ASSERT_TRUE(early && late && other);
  // Both offers of the chapter are valid at kNow and the one that expires later is taken. It is
  // issued ten seconds after the time asked about, which does not exclude it.
  EXPECT_EQ(find_unexpired_chapter_offer(record_, kChapter, kNow)->payload.nonce, late->payload.nonce);
  EXPECT_EQ(find_unexpired_chapter_offer(record_, kChapter, kNow + 150)->payload.nonce, late->payload.nonce);
  // At kNow + 200 the later offer ends as well. The other chapter's offer runs to kNow + 300 but
  // does not count here.
  EXPECT_FALSE(find_unexpired_chapter_offer(record_, kChapter, kNow + 200).has_value());
  EXPECT_EQ(latest_chapter_offer(record_, kChapter)->payload.nonce, late->payload.nonce);
  EXPECT_EQ(find_chapter_offer(record_, *records::object_hash(*early)), *early);
  // An unknown hash and a chapter without offers give an empty result and not an error.
  EXPECT_FALSE(find_chapter_offer(record_, filled(0x01)).has_value());
  EXPECT_FALSE(latest_chapter_offer(record_, kThirdChapter).has_value());

  // An older offer without issued_at counts as issued at 0.
  SignedChapterOffer undated = *early;
  undated.payload.version = 1;
  undated.payload.offer_version.reset();
  undated.payload.issued_at.reset();
  undated.payload.expires_at = kNow + 10'000;
  // Filed by hand, because signing makes version 2 offers with an issue time.
  record_.payload.offers.emplace(*records::object_hash(undated), undated);
  EXPECT_EQ(latest_chapter_offer(record_, kChapter)->payload.nonce, late->payload.nonce);
  // Its late expiry wins this lookup although it counts as the oldest: one function goes by
  // expiry, the other by issue time.
  EXPECT_EQ(find_unexpired_chapter_offer(record_, kChapter, kNow)->payload.expires_at, kNow + 10'000);
}

TEST_F(OfferSigningTest, OffersIssuedInTheSameSecondGoByTheirVersion) {
  // Sixteen offers of one second: their hashes fall in any order, their versions rise.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(sign(kSei, kNow, kNow + 100 + static_cast<std::uint64_t>(i)));
  // The record files offers by hash, so the newest one cannot be told from its place there; the
  // version decides.
  EXPECT_EQ(latest_chapter_offer(record_, kChapter)->payload.offer_version, 16u);
}

// Each chapter of a product needs a key in the record, just as a single chapter does for its own
// offer.
TEST_F(OfferSigningTest, SignsProductOffersOfChaptersWithKeys) {
  const records::AccessProduct bundle = records::ComicBundle{kComic, {kChapter, kSecondChapter}};
  auto offer = sign_product_offer(record_, bundle, kSei, kNow, kNow + kOfferWindowSeconds);
  ASSERT_TRUE(offer.has_value()) << offer.error().display();
  EXPECT_EQ(offer->kind, "product-offer");
  EXPECT_TRUE(offer->verify_signature().has_value());
  EXPECT_EQ(offer->payload.version, 1);
  EXPECT_EQ(record_.payload.product_offers.size(), 1u);

  const AuthorVault before = record_;
  // One known chapter beside an unknown one: a single chapter without a key refuses the whole
  // product.
  const records::AccessProduct unknown = records::ComicBundle{kComic, {kChapter, filled(0x55)}};
  EXPECT_EQ(sign_product_offer(record_, unknown, kSei, kNow, kNow + 1).error().message(),
            "product offer references an unavailable chapter");
  EXPECT_EQ(sign_product_offer(record_, records::ComicBundle{kComic, {}}, kSei, kNow, kNow + 1).error().message(),
            "invalid access product coverage");
  // The free rail with an amount is refused for products too, here with the general message of the
  // offer check.
  OfferTerms free = kFree;
  free.amount_minor = 5;
  EXPECT_EQ(sign_product_offer(record_, bundle, free, kNow, kNow + 1).error().message(), "invalid product offer");
  EXPECT_EQ(sign_product_offer(record_, bundle, kSei, kNow, kNow - 1).error().message(), "invalid product offer");
  EXPECT_EQ(record_.payload, before.payload);

  // Same product and terms as the first offer but twice the window, so that both match and the
  // lookup has to choose.
  auto later = sign_product_offer(record_, bundle, kSei, kNow, kNow + 2 * kOfferWindowSeconds);
  OfferTerms asked = kSei;
  asked.asset = "sei";
  // The lower-case asset still matches, and of the two offers the one that ends later is returned.
  EXPECT_EQ(find_matching_product_offer(record_, bundle, asked, kNow), *later);
  EXPECT_FALSE(find_matching_product_offer(record_, bundle, asked, kNow + 2 * kOfferWindowSeconds).has_value());
  remove_product_offer(record_, *records::object_hash(*later));
  // Removing a hash that is not filed does nothing, so callers need not look it up first.
  remove_product_offer(record_, filled(0x01));
  // With the longer offer gone, the first one is found again.
  EXPECT_EQ(find_matching_product_offer(record_, bundle, asked, kNow), *offer);
}

}  // namespace offer_signing_test
}  // namespace ruded::author
