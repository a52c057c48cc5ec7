/*
 * Checks the rules that a publisher's catalogue must pass, by taking a valid one and changing one
 * thing at a time. The fixture holds unsigned payloads and the keys; build() signs them into a
 * catalogue, so a change made before it carries a good signature and a change made after it may
 * not. The verdict is reduced to "ok" or the exact error text. The same table of breaks then runs
 * through the parallel check, which must agree with the serial one whatever signatures are already
 * remembered. The remaining tests cover clock bounds, history order, lapsed delegations, the size
 * limit and offer lookup.
 */
#include "native/exchange/catalog_rules.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "native/async/runtime.hpp"
#include "native/crypto/ed25519.hpp"
#include "native/crypto/verified_signatures.hpp"
#include "native/exchange/parallel_catalog_check.hpp"
#include "native/records/canonical.hpp"
#include "support/async_run.hpp"
#include "support/test_catalog.hpp"

namespace ruded::exchange {
namespace {

using testing::CatalogParts;
using testing::filled;
using testing::kCatalogNow;
using Catalog = records::PublisherCatalog;

// Used for dates where adding the allowed 300 seconds would wrap around.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Gives both outcomes as one string, so tables can compare a pass and a refusal in the same way.
// The clock is a parameter because many rules depend on it.
std::string outcome(const Catalog& catalog, std::uint64_t now = kCatalogNow) {
  auto checked = check_publisher_catalog(catalog, now);
  return checked ? std::string("ok") : checked.error().display();
}

std::string protocol(std::string_view text) { return "invalid protocol object: " + std::string(text); }
// Several rules end in this one text, among them a blank display name on the head and a head
// issued too far ahead, so a row expecting it does not prove that the signature bytes were at
// fault.
const std::string kRefused = "signature verification failed";

TEST(CatalogRulesTest, AcceptsTheFixtureAndAFirstCatalogue) {
  CatalogParts parts;
  EXPECT_EQ(outcome(parts.build()), "ok");

  // A head at sequence 1, no history, no comics, chapters or offers.
  Catalog first;
  // Signed by the root key and set as the head, with every list left empty: at sequence 1 there is
  // no earlier manifest to prove, so an empty history is accepted here, while the fixture's later
  // head is refused without one.
  first.publisher = parts.by_root(v1::kPublisherManifestKind, parts.publisher1);
  EXPECT_EQ(outcome(first), "ok");
}

// One break of the rules, applied in up to two places: to the payloads before signing, or to the
// finished catalogue. Which place is used decides whether the signature still matches and so which
// rule answers.
struct RuleCase {
  const char* name;
  std::string want;
  // Runs before build(), so the changed values are signed properly and the refusal comes from the
  // rule about the value.
  std::function<void(CatalogParts&)> payloads;
  // Runs after build(), for duplicates, removals, reordering and damaged signatures. It gets the
  // parts as well, to sign replacement objects with the fixture's keys.
  std::function<void(const CatalogParts&, Catalog&)> signed_catalog;

  // Starts from fresh parts on each call, so rows cannot affect each other. Both functions are
  // called without a check, so each must be set; calling an empty std::function throws.
  [[nodiscard]] Catalog catalog() const {
    CatalogParts parts;
    payloads(parts);
    Catalog built = parts.build();
    signed_catalog(parts, built);
    return built;
  }
};

// Each text of the rules with the smallest change that reaches it.
std::vector<RuleCase> smallest_breaks() {
  const auto none = [](CatalogParts&) {};
  const auto as_built = [](const CatalogParts&, Catalog&) {};
  return {
      {"head signature", kRefused, none, [](const CatalogParts&, Catalog& c) { c.publisher.signature[0] ^= 1; }},
      {"head version", protocol("unsupported version 2"), [](CatalogParts& p) { p.publisher2.version = 2; }, as_built},
      {"head kind", kRefused, none,
       [](const CatalogParts& p, Catalog& c) { c.publisher = p.by_root(v1::kComicManifestKind, c.publisher.payload); }},
      {"head display name blank", kRefused, [](CatalogParts& p) { p.publisher2.display_name = " \t"; }, as_built},
      {"head issued too far ahead", kRefused, [](CatalogParts& p) { p.publisher2.issued_at = kCatalogNow + 301; },
       as_built},
      {"head onion", protocol("expected a v3 onion hostname and non-zero port"),
       [](CatalogParts& p) { p.publisher2.author_onion = std::string(56, 'a') + ".onio"; }, as_built},
      {"history missing", protocol("publisher history proof is missing"), none,
       [](const CatalogParts&, Catalog& c) { c.publisher_history.clear(); }},
      {"history shuffled", protocol("publisher history proof is invalid or forked"), none,
       [](const CatalogParts&, Catalog& c) { std::swap(c.publisher_history[0], c.publisher_history[1]); }},
      {"history not ending at the head", protocol("publisher history does not end at the current head"), none,
       [](const CatalogParts& p, Catalog& c) {
         // Signed again after the change, so the head itself is valid; what fails is that the last
         // history entry is no longer this head.
         c.publisher = p.resigned(c.publisher, [](auto& m) { m.display_name = "Harbour Press II"; });
       }},
      {"delegation twice", protocol("duplicate key delegation"), none,
       [](const CatalogParts&, Catalog& c) { c.delegations.push_back(c.delegations[0]); }},
      {"delegation id twice", protocol("duplicate key delegation"), none,
       [](const CatalogParts& p, Catalog& c) {
         // The copy differs by one second of expiry and has its own valid signature, yet keeps the
         // delegation's id. The row shows that the id is what must be unique, not just the whole
         // object.
         c.delegations.push_back(p.resigned(c.delegations[0], [](auto& d) { d.expires_at += 1; }));
       }},
      {"revocation twice", protocol("duplicate revocation"), none,
       [](const CatalogParts&, Catalog& c) { c.revocations.push_back(c.revocations[0]); }},
      {"chapter version", protocol("unsupported version 3"), [](CatalogParts& p) { p.chapter.version = 3; }, as_built},
      {"chapter title blank", protocol("invalid or duplicate catalog chapter"),
       [](CatalogParts& p) { p.chapter.title = "\u3000"; }, as_built},
      {"chapter id twice", protocol("invalid or duplicate catalog chapter"), none,
       [](const CatalogParts& p, Catalog& c) {
         // Same chapter id under another title: distinct, properly signed content does not excuse
         // a repeated id.
         c.chapters.push_back(p.resigned(c.chapters[0], [](auto& m) { m.title = "Another"; }));
       }},
      {"second page index", protocol("invalid or duplicate catalog chapter"),
       [](CatalogParts& p) { p.chapter.pages.push_back(CatalogParts::page(2)); }, as_built},
      {"ciphertext size 44", protocol("invalid or duplicate catalog chapter"),
       [](CatalogParts& p) { p.chapter.pages[0].ciphertext_size = 44; }, as_built},
      {"chapter issued 301 s ahead", protocol("invalid or duplicate catalog chapter"),
       [](CatalogParts& p) { p.chapter.issued_at = kCatalogNow + 301; }, as_built},
      {"comic head twice", protocol("invalid catalog comic"), none,
       [](const CatalogParts&, Catalog& c) { c.comics.push_back(c.comics[0]); }},
      {"chapter of another comic", protocol("invalid catalog comic"),
       [](CatalogParts& p) { p.chapter.comic_id = filled(0xC2); }, as_built},
      {"comic language case", protocol("comic manifest fields are invalid"),
       [](CatalogParts& p) { p.comic2.content_language = "zh-hans"; }, as_built},
      {"comic by its publisher with an author name", protocol("comic manifest fields are invalid"),
       [](CatalogParts& p) { p.comic2.author_name = ""; }, as_built},
      {"chapter no comic lists", protocol("catalog chapters must belong to exactly one comic"), none,
       [](const CatalogParts& p, Catalog& c) {
         // A new id avoids the duplicate rule, so what remains is a valid chapter that no comic
         // lists.
         c.chapters.push_back(p.resigned(c.chapters[0], [](auto& m) { m.chapter_id = filled(0xA2); }));
       }},
      {"comic history missing", protocol("comic history proof is missing"), none,
       [](const CatalogParts&, Catalog& c) { c.comic_history.clear(); }},
      {"comic without history", protocol("comic history does not match current catalog heads"), none,
       [](const CatalogParts& p, Catalog& c) {
         auto other = p.publisher.comic_payload(filled(0xC3), 1, std::nullopt, kCatalogNow);
         // With the list emptied the new comic lays no claim to chapters, which leaves its absence
         // from the history as the thing to report.
         other.chapter_manifests.clear();
         c.comics.push_back(p.by_root(v1::kComicManifestKind, other));
       }},
      {"comic history sequence twice", protocol("comic history proof is invalid or forked"), none,
       [](const CatalogParts&, Catalog& c) { c.comic_history.push_back(c.comic_history[0]); }},
      {"comic history short of its head", protocol("comic history does not end at the current head"), none,
       [](const CatalogParts&, Catalog& c) { c.comic_history.pop_back(); }},
      {"offer version 1 with offer_version", protocol("unsupported or inconsistent payment-offer schema/version"),
       [](CatalogParts& p) { p.offer.version = 1; }, as_built},
      {"offer version 2 with offer_version 0", protocol("unsupported or inconsistent payment-offer schema/version"),
       [](CatalogParts& p) { p.offer.offer_version = 0; }, as_built},
      {"free offer with an amount", protocol("invalid or duplicate catalog offer"),
       [](CatalogParts& p) {
         p.offer.rail = "free";
         p.offer.amount_minor = 1;
       },
       as_built},
      {"Free offer without an amount", protocol("invalid or duplicate catalog offer"),
       [](CatalogParts& p) {
         // The rail name is compared with its case: spelled with a capital it does not count as
         // the free rail, so an amount of zero is refused.
         p.offer.rail = "Free";
         p.offer.amount_minor = 0;
       },
       as_built},
      {"offer expired a second ago", protocol("invalid or duplicate catalog offer"),
       [](CatalogParts& p) { p.offer.expires_at = kCatalogNow - 1; }, as_built},
      {"offer twice", protocol("invalid or duplicate catalog offer"), none,
       [](const CatalogParts&, Catalog& c) { c.offers.push_back(c.offers[0]); }},
      {"product offer expired", protocol("invalid or duplicate catalog product offer"),
       [](CatalogParts& p) {
         // Moved back together with the expiry, so the offer still starts before it ends, at 10
         // and 1 seconds ago, and is refused for having expired.
         p.product.issued_at = kCatalogNow - 10;
         p.product.expires_at = kCatalogNow - 1;
       },
       as_built},
      {"product offer of another comic's chapter", protocol("invalid or duplicate catalog product offer"),
       [](CatalogParts& p) {
         // The chapter exists in the catalogue, but under a different comic than the one this
         // bundle names.
         p.product.product = records::ComicBundle{filled(0xC2), {p.chapter.chapter_id}};
       },
       as_built},
      {"chapter offer missing", protocol("chapter references an unavailable offer"), none,
       [](const CatalogParts&, Catalog& c) { c.offers.clear(); }},
      {"delegation revoked", kRefused, none,
       [](const CatalogParts& p, Catalog& c) {
         // The revocation names the delegation by its hash and the delegation itself stays in the
         // catalogue. What the delegate signed loses its authority, hence the signature text
         // instead of one about revocations.
         c.revocations.push_back(p.by_root(
             v1::kRevocationKind, p.publisher.revocation_payload(testing::hash_of(c.delegations[0]), kCatalogNow)));
       }},
      {"delegation without the capability", kRefused,
       [](CatalogParts& p) { p.delegation.capabilities = {records::Capability::SignChapter}; }, as_built},
  };
}

TEST(CatalogRulesTest, EachRuleRefusesItsSmallestBreak) {
  for (const RuleCase& c : smallest_breaks()) EXPECT_EQ(outcome(c.catalog()), c.want) << c.name;
}

// Signed over another encoding of the same record than the canonical one (the envelope
// version written in two bytes): no reader rebuilds those bytes, so the signature fails.
template <class P>
void sign_non_canonically(const CatalogParts& parts, v1::SignedObject<P>& object) {
  // The ASSERT macros return from the function they stand in, so this one must return void, and
  // after a failure the object keeps its old signature.
  auto bytes = v1::signing_bytes(object.signing_input());
  ASSERT_TRUE(bytes.has_value());
  // One byte for 0x85, one for the head of the label and 22 * 2 = 44 for its integers put the
  // version at index 46, counted from 0.
  constexpr std::size_t kVersionAt = 46;  // after 0x85 and the label, 22 integers of two bytes
  // Stops here if the layout has shifted, before some other byte is overwritten and the signature
  // fails for an unintended reason.
  ASSERT_EQ((*bytes)[kVersionAt], 0x01);
  (*bytes)[kVersionAt] = 0x18;
  // The single byte 0x01 has become 0x18 0x01, which CBOR reads as the same number 1. The record's
  // meaning is unchanged and only its encoding is longer.
  bytes->insert(bytes->begin() + kVersionAt + 1, 0x01);
  const auto signature = crypto::ed25519_sign(parts.publisher.root().secret.view(), *bytes);
  object.signature.assign(signature.begin(), signature.end());
}

// The start's parallel check against the rules on one thread: on the fixture, every smallest
// break, catalogues decoded from their canonical bytes and objects signed non-canonically,
// each path from an empty memory of signatures and again with what the other remembered.
TEST(CatalogRulesTest, TheParallelCheckGivesTheSameVerdictAsTheRules) {
  std::vector<RuleCase> cases = smallest_breaks();
  const auto none = [](CatalogParts&) {};
  // Sends the catalogue through the decoder, so both checks also see objects that were read from
  // bytes and not just assembled in memory.
  const auto decoded = [](const CatalogParts&, Catalog& c) {
    auto read = records::from_canonical_cbor<Catalog>(testing::canonical_bytes(c));
    ASSERT_TRUE(read.has_value());
    c = std::move(*read);
  };
  cases.push_back({"the fixture", "ok", none, [](const CatalogParts&, Catalog&) {}});
  cases.push_back({"decoded from its canonical bytes", "ok", none, decoded});
  cases.push_back({"decoded, a chapter's signature damaged", kRefused, none, [&](const CatalogParts& p, Catalog& c) {
                     decoded(p, c);
                     // Damaged after decoding, so the decoder has nothing to object to and the
                     // signature check has to find it.
                     c.chapters[0].signature[5] ^= 0x40;
                   }});
  cases.push_back({"chapter signed non-canonically", kRefused, none,
                   [](const CatalogParts& p, Catalog& c) { sign_non_canonically(p, c.chapters[0]); }});
  cases.push_back({"head signed non-canonically", kRefused, none,
                   [](const CatalogParts& p, Catalog& c) { sign_non_canonically(p, c.publisher); }});
  cases.push_back({"last offer signed non-canonically", kRefused, none,
                   [](const CatalogParts& p, Catalog& c) { sign_non_canonically(p, c.offers.back()); }});

  // More than one thread of each kind, so that parts of the check can overlap.
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4});
  const auto in_parallel = [&](const Catalog& catalog) {
    auto checked = testing::run_sync(runtime, check_publisher_catalog_in_parallel(catalog, kCatalogNow));
    return checked ? std::string("ok") : checked.error().display();
  };
  for (const RuleCase& c : cases) {
    // Built once per row: all four runs look at the same signatures, which is what makes
    // remembering them matter.
    const Catalog catalog = c.catalog();
    // Remembered signatures outlive a single check. Without this the serial run would start with
    // those of the previous row.
    crypto::forget_remembered_signatures();
    const std::string serial = outcome(catalog);
    EXPECT_EQ(serial, c.want) << c.name;
    // Runs on the memory the serial check has just filled. A remembered signature must not turn a
    // refusal into a pass.
    EXPECT_EQ(in_parallel(catalog), serial) << c.name << ", after the serial check";
    crypto::forget_remembered_signatures();
    EXPECT_EQ(in_parallel(catalog), serial) << c.name << ", from an empty memory";
    // The reverse direction: the memory now comes from the parallel run.
    EXPECT_EQ(outcome(catalog), serial) << c.name << ", serial after the parallel check";
  }
}

TEST(CatalogRulesTest, BoundsFollowTheClockAndSaturate) {
  struct Case {
    const char* name;
    std::uint64_t now;
    std::function<void(CatalogParts&)> change;
    bool passes;
  };
  // With the clock near the largest value the fixture's ordinary expiry dates would lie in the
  // past, so they are moved out of the way.
  const auto far_expiry = [](CatalogParts& p) {
    p.offer.expires_at = kMaxU64;
    p.product.expires_at = kMaxU64;
    p.delegation.expires_at = kMaxU64;
  };
  // The first rows are the accepted side of limits refused above: 300 seconds ahead passes and 301
  // does not, size 45 passes and 44 does not, and an offer is still good in the very second it
  // expires. The last two need a sum that saturates: the largest value minus 10, plus 300, would
  // wrap to 289, and a date at the largest value would then look far too early.
  const Case cases[] = {
      {"chapter 300 s ahead", kCatalogNow, [](CatalogParts& p) { p.chapter.issued_at = kCatalogNow + 300; }, true},
      {"offer expiring now", kCatalogNow, [](CatalogParts& p) { p.offer.expires_at = kCatalogNow; }, true},
      {"zh-Hans", kCatalogNow, [](CatalogParts& p) { p.comic2.content_language = "zh-Hans"; }, true},
      {"ciphertext size 45", kCatalogNow, [](CatalogParts& p) { p.chapter.pages[0].ciphertext_size = 45; }, true},
      {"dates at the largest value, now 10 s short of it", kMaxU64 - 10,
       [&](CatalogParts& p) {
         far_expiry(p);
         p.chapter.issued_at = kMaxU64;
         p.comic2.issued_at = kMaxU64;
         p.publisher2.issued_at = kMaxU64;
       },
       true},
      {"now at the largest value", kMaxU64,
       [&](CatalogParts& p) {
         far_expiry(p);
         p.chapter.issued_at = kMaxU64;
       },
       true},
  };
  for (const Case& c : cases) {
    CatalogParts parts;
    c.change(parts);
    EXPECT_EQ(outcome(parts.build(), c.now), c.passes ? "ok" : "refused") << c.name;
  }
}

TEST(CatalogRulesTest, ShuffledComicHistoryPassesAndAListedObjectOutlivesItsDelegation) {
  CatalogParts parts;
  Catalog shuffled = parts.build();
  // The same swap in the publisher history is refused; comic history entries may come in another
  // order.
  std::swap(shuffled.comic_history[0], shuffled.comic_history[1]);
  EXPECT_EQ(outcome(shuffled), "ok");

  // The delegate's product offer, once the delegation has lapsed: refused unless listed.
  parts.delegation.expires_at = kCatalogNow - 1;
  // Issued 2000 seconds ago, inside the delegation's span from 3000 seconds ago to 1 second ago,
  // so the lapse is what stands against the offer.
  parts.product.issued_at = kCatalogNow - 2'000;
  parts.delegation.not_before = kCatalogNow - 3'000;
  Catalog lapsed = parts.build();
  EXPECT_EQ(outcome(lapsed), kRefused);
  const Bytes32 product_hash = testing::hash_of(lapsed.product_offers[0]);
  // The publisher's head now vouches for the offer by hash. Rebuilding changes the head but not
  // the offer, so the hash taken from the earlier build still fits.
  parts.publisher2.authorized_objects = {product_hash};
  EXPECT_EQ(outcome(parts.build()), "ok");
}

// Pages of eight locators, the last ones shortened until the catalogue is `target` bytes.
Catalog catalog_of_size(std::size_t target) {
  CatalogParts parts;
  // The size is measured on a complete, newly signed catalogue each time, so signatures and length
  // prefixes are counted and not estimated.
  testing::fit_chapter_pages(parts, target, [&] { return testing::canonical_bytes(parts.build()).size(); });
  return parts.build();
}

TEST(CatalogRulesTest, SizeLimitIsExactAndComesBeforeAnySignature) {
  Catalog catalog = catalog_of_size(kCatalogTransportLimit);
  ASSERT_EQ(testing::canonical_bytes(catalog).size(), kCatalogTransportLimit);
  EXPECT_EQ(outcome(catalog), "ok");

  // One byte more, and the chapter's signature no longer matches: the size decides.
  catalog.chapters[0].payload.pages.back().locators.back().push_back('l');
  ASSERT_EQ(testing::canonical_bytes(catalog).size(), kCatalogTransportLimit + 1);
  EXPECT_EQ(outcome(catalog), protocol("catalog exceeds the Author transport limit"));
}

TEST(CatalogRulesTest, FindsAnOfferByItsHash) {
  const Catalog catalog = CatalogParts().build();
  const Bytes32 hash = testing::hash_of(catalog.offers[0]);
  auto found = find_catalog_offer(catalog.offers, hash);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, catalog.offers[0]);
  // An unknown hash comes back as an error with its own text, not as an empty result.
  EXPECT_EQ(find_catalog_offer(catalog.offers, filled(0)).error().display(),
            protocol("offer is not in the current catalog"));
}

}  // namespace
}  // namespace ruded::exchange
