/*
 * Checks the rules that product and chapter offers follow, without any author record or stored
 * state. Coverage limits what a product may contain, the offer check adds version, times and
 * payment terms to that, and matching decides whether a stored offer answers a request. The last
 * tests cover two conversions: a product offer shown as a chapter offer, and offers filled with
 * their longest values. The cases start from one valid offer or product and change it, so a
 * refusal points to the change.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "native/author/offers.hpp"
#include "native/records/canonical.hpp"
#include "support/test_publisher.hpp"

namespace ruded::author {
namespace offer_rules_test {

using records::AccessProduct;
using records::ComicBundle;
using records::MonthlySubscription;
using records::PrepaidBalance;
using ruded::testing::filled;

// A fixed clock, handed to the checks as an argument, makes the time limits exact to the second.
constexpr std::uint64_t kNow = 1'700'000'000;

// Makes distinct ids by writing the index into the first two bytes, high byte first: index 1 gives
// 00 01, index 256 gives 01 00. One byte would repeat after 256 ids, and the tests need 1025. The
// last byte is set so that index 0 is not an all-zero id.
std::vector<Bytes32> chapters(std::size_t count) {
  std::vector<Bytes32> ids(count);
  for (std::size_t i = 0; i < count; ++i) {
    ids[i][0] = static_cast<std::uint8_t>(i >> 8);
    ids[i][1] = static_cast<std::uint8_t>(i);
    ids[i][31] = 1;
  }
  return ids;
}

// Passes the offer check at kNow as it stands. Issue time and expiry are one offer window apart.
records::ProductOffer valid_product_offer() {
  records::ProductOffer offer;
  offer.publisher_id = filled(0x11);
  offer.product = ComicBundle{filled(0xc0), chapters(2)};
  offer.rail = "sei-native";
  offer.network = "1329";
  offer.asset = "SEI";
  offer.payee = "0x00000000000000000000000000000000000000aa";
  offer.amount_minor = 5;
  offer.nonce = filled(0x77);
  offer.issued_at = kNow;
  offer.expires_at = kNow + kOfferWindowSeconds;
  return offer;
}

// Tests each limit with the last accepted and the first refused value where there is one.
TEST(ProductCoverageTest, BoundsChaptersDurationsAndUnlocks) {
  struct Case {
    const char* what;
    AccessProduct product;
    bool valid;
  };
  const Bytes32 comic = filled(0xc0);
  // The repeated id comes third, after a different one, so a check that compared neighbours alone
  // would miss it.
  std::vector<Bytes32> repeated = chapters(2);
  repeated.push_back(repeated[0]);
  // At 86,400 seconds a day, 28 days are 2,419,200 seconds and 31 days are 2,678,400; both ends
  // are allowed. Prepaid unlocks run from 1 up to the number of chapters, so 4 over 3 chapters
  // could never all be used.
  const Case cases[] = {
      {"a bundle of one", ComicBundle{comic, chapters(1)}, true},
      {"1024 chapters", ComicBundle{comic, chapters(1024)}, true},
      {"1025 chapters", ComicBundle{comic, chapters(1025)}, false},
      {"no chapter", ComicBundle{comic, {}}, false},
      {"a chapter twice", ComicBundle{comic, repeated}, false},
      {"28 days", MonthlySubscription{comic, chapters(3), 2'419'200}, true},
      {"31 days", MonthlySubscription{comic, chapters(3), 2'678'400}, true},
      {"a second under 28 days", MonthlySubscription{comic, chapters(3), 2'419'199}, false},
      {"a second over 31 days", MonthlySubscription{comic, chapters(3), 2'678'401}, false},
      {"3 unlocks over 3", PrepaidBalance{comic, chapters(3), 3}, true},
      {"4 unlocks over 3", PrepaidBalance{comic, chapters(3), 4}, false},
      {"no unlock", PrepaidBalance{comic, chapters(3), 0}, false},
  };
  for (const Case& c : cases) {
    const auto checked = check_access_product_coverage(c.product);
    EXPECT_EQ(checked.has_value(), c.valid) << c.what;
    // The error exists only on a refusal, so a case that wrongly passes is reported above and its
    // message is not read.
    if (!c.valid && !checked) {
      EXPECT_EQ(checked.error().display(), "invalid protocol object: invalid access product coverage") << c.what;
    }
  }
}

// Two cases break two rules at once to show which one is reported first: the version before the
// coverage, and the coverage before the terms.
TEST(ProductOfferCheckTest, VersionThenCoverageThenEveryTerm) {
  struct Case {
    const char* what;
    void (*change)(records::ProductOffer&);
    const char* error;  // nullptr: valid
  };
  // An issue time may lie up to 300 seconds ahead of the clock, and an offer may expire in the
  // second it is issued. The blank asset is the UTF-8 form of the wide ideographic space U+3000,
  // so blank means more than ASCII spaces and tabs.
  const Case cases[] = {
      {"valid", [](records::ProductOffer&) {}, nullptr},
      {"300 s ahead", [](records::ProductOffer& o) { o.issued_at = kNow + 300, o.expires_at = o.issued_at; }, nullptr},
      {"301 s ahead", [](records::ProductOffer& o) { o.issued_at = kNow + 301, o.expires_at = o.issued_at; },
       "invalid product offer"},
      {"version 2 before bad coverage",
       [](records::ProductOffer& o) { o.version = 2, o.product = ComicBundle{}; }, "unsupported version 2"},
      {"coverage before terms", [](records::ProductOffer& o) { o.product = ComicBundle{}, o.amount_minor = 0; },
       "invalid access product coverage"},
      {"zero publisher", [](records::ProductOffer& o) { o.publisher_id = {}; }, "invalid product offer"},
      {"free rail", [](records::ProductOffer& o) { o.rail = "free"; }, "invalid product offer"},
      {"blank rail", [](records::ProductOffer& o) { o.rail = " \t"; }, "invalid product offer"},
      {"blank network", [](records::ProductOffer& o) { o.network = ""; }, "invalid product offer"},
      {"blank asset", [](records::ProductOffer& o) { o.asset = "\xe3\x80\x80"; }, "invalid product offer"},
      {"blank payee", [](records::ProductOffer& o) { o.payee = "\n"; }, "invalid product offer"},
      {"no amount", [](records::ProductOffer& o) { o.amount_minor = 0; }, "invalid product offer"},
      {"expires before issue", [](records::ProductOffer& o) { o.expires_at = o.issued_at - 1; },
       "invalid product offer"},
  };
  for (const Case& c : cases) {
    records::ProductOffer offer = valid_product_offer();
    c.change(offer);
    const auto checked = check_product_offer(offer, kNow);
    // A null message marks a case that must pass; the others compare the bare message, without the
    // prefix that display() adds.
    if (!c.error) {
      EXPECT_TRUE(checked.has_value()) << c.what;
    } else {
      ASSERT_FALSE(checked.has_value()) << c.what;
      EXPECT_EQ(checked.error().message(), c.error) << c.what;
    }
  }
}

// A request must agree with the stored offer in product and terms; letter case is forgiven in two
// fields, since hexadecimal addresses are written in mixed case too.
TEST(ProductOfferMatchTest, IgnoresLetterCaseOnlyInAssetAndPayee) {
  // Left without a signature: the match rests on the payload, and checking a signature is not part
  // of it.
  SignedProductOffer stored;
  stored.payload = valid_product_offer();
  stored.payload.asset = "0x833589fcd6edb6e08f4c7c32d4f71b54bda02913";
  const records::AccessProduct product = stored.payload.product;
  const OfferTerms terms{"sei-native", "1329", "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913", 5,
                         "0x00000000000000000000000000000000000000AA"};
  EXPECT_TRUE(product_offer_matches(stored, product, terms, kNow));
  // The expiry second itself is already too late.
  EXPECT_FALSE(product_offer_matches(stored, product, terms, stored.payload.expires_at));

  // Each variation starts again from the matching terms, so a single difference causes the
  // refusal.
  OfferTerms other = terms;
  other.rail = "SEI-native";
  EXPECT_FALSE(product_offer_matches(stored, product, other, kNow));
  other = terms;
  other.amount_minor = 6;
  EXPECT_FALSE(product_offer_matches(stored, product, other, kNow));
  other = terms;
  other.asset += "0";
  EXPECT_FALSE(product_offer_matches(stored, product, other, kNow));
  // The same two chapters in another order are another product.
  const records::AccessProduct reordered = ComicBundle{filled(0xc0), {chapters(2)[1], chapters(2)[0]}};
  EXPECT_FALSE(product_offer_matches(stored, reordered, terms, kNow));
  // Comic and chapters are equal here, but a prepaid balance is never the same product as a
  // bundle.
  const records::AccessProduct as_prepaid = PrepaidBalance{filled(0xc0), chapters(2), 2};
  EXPECT_FALSE(product_offer_matches(stored, as_prepaid, terms, kNow));
}

// Lets code that reads chapter offers handle a product offer. The chapter id comes from the
// caller: 0x42 is not among the chapters of the bundle and is still taken over.
TEST(ProductOfferViewTest, PresentsTheProductAsAVersionOneChapterOffer) {
  const records::ProductOffer offer = valid_product_offer();
  const records::ChapterOffer view = product_offer_as_chapter_offer(offer, filled(0x42));
  EXPECT_EQ(view.version, 1);
  EXPECT_FALSE(view.offer_version.has_value());
  EXPECT_EQ(view.chapter_id, filled(0x42));
  EXPECT_EQ(view.issued_at, offer.issued_at);
  EXPECT_EQ(view.expires_at, offer.expires_at);
  EXPECT_EQ(view.nonce, offer.nonce);
  EXPECT_EQ(view.publisher_id, offer.publisher_id);
  // Comparing whole terms covers rail, network, asset, amount and payee in one step.
  EXPECT_EQ((OfferTerms{view.rail, view.network, view.asset, view.amount_minor, view.payee}),
            (OfferTerms{offer.rail, offer.network, offer.asset, offer.amount_minor, offer.payee}));
}

// Such offers give an upper bound for encoded size, so the numbers and texts must be as long as
// they can get. Keys, nonces and signatures have a fixed length, so zero bytes take the place a
// real value would.
TEST(WorstCaseOfferTest, EveryFieldAtItsLongest) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const SignedChapterOffer chapter = worst_case_chapter_offer(filled(0x21));
  EXPECT_EQ(chapter.kind, "offer");
  EXPECT_EQ(chapter.signer_public_key, Bytes32{});
  EXPECT_EQ(chapter.signature, Bytes(64, 0));
  const records::ChapterOffer& c = chapter.payload;
  EXPECT_EQ(c.version, 1);
  EXPECT_FALSE(c.offer_version.has_value());
  EXPECT_EQ(c.chapter_id, filled(0x21));
  EXPECT_EQ(c.publisher_id, Bytes32{});
  EXPECT_EQ(c.nonce, Bytes32{});
  EXPECT_EQ(c.rail, "evm-erc20");
  // The largest 64-bit number in decimal, 20 digits.
  EXPECT_EQ(c.network, "18446744073709551615");
  // An address in hexadecimal: "0x" and 40 digits, 42 characters in all.
  EXPECT_EQ(c.asset, "0x" + std::string(40, 'f'));
  EXPECT_EQ(c.payee, c.asset);
  // All 128 bits set, the largest amount the field can hold.
  EXPECT_EQ(c.amount_minor, ~records::UInt128{0});
  EXPECT_EQ(c.issued_at, kMax);
  EXPECT_EQ(c.expires_at, kMax);

  const records::AccessProduct product = PrepaidBalance{filled(0xc0), chapters(3), 3};
  const SignedProductOffer offer = worst_case_product_offer(product);
  EXPECT_EQ(offer.kind, "product-offer");
  EXPECT_EQ(offer.payload.product, product);
  EXPECT_EQ(offer.payload.version, 1);
  EXPECT_EQ(offer.payload.issued_at, kMax);
  // Both encode; a product offer holds one more field and the product.
  ASSERT_TRUE(records::to_canonical_cbor(chapter).has_value());
  // Extreme values must still be encodable, or no size could be measured from them.
  ASSERT_TRUE(records::to_canonical_cbor(offer).has_value());
}

}  // namespace offer_rules_test
}  // namespace ruded::author
