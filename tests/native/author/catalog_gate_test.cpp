#include "native/author/catalog_gate.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "manifest_store_fixture.hpp"
#include "native/async/runtime.hpp"
#include "native/author/offers.hpp"
#include "native/author/publication.hpp"
#include "native/records/canonical.hpp"
#include "support/async_run.hpp"

namespace ruded::author {
namespace {

using ruded::testing::filled;
using ruded::testing::hash_of;
using ruded::testing::run_sync;

class CatalogGateTest : public ::testing::Test {
 protected:
  CatalogGateTest() : store_(publisher_) { vault_.payload.root_secret = publisher_.root().secret; }

  records::PublisherCatalog measured(const manifests::SignedChapterManifest& chapter,
                                     const manifests::SignedComicManifest& comic) {
    auto catalog = run_sync(runtime_, build_measured_catalog(store_.dir(), vault_, chapter, comic));
    EXPECT_TRUE(catalog.has_value()) << catalog.error();
    return catalog.value_or(records::PublisherCatalog{});
  }

  std::expected<void, std::string> check(const manifests::SignedChapterManifest& chapter,
                                         const manifests::SignedComicManifest& comic) {
    return run_sync(runtime_, check_catalog_transport_limit(store_.dir(), vault_, chapter, comic));
  }

  async::Runtime runtime_;
  ruded::testing::TestPublisher publisher_;
  testing::ManifestStore store_;
  AuthorVault vault_;
};

TEST_F(CatalogGateTest, ASecondChapterAddsOneChapterOfferAndThreeProductOffers) {
  const Bytes32 comic_id = filled(0xc0);
  const auto first = store_.chapter(comic_id, 0x01);
  const auto one = measured(first, store_.comic(comic_id, {hash_of(first)}));
  EXPECT_EQ(one.chapters.size(), 1u);
  EXPECT_EQ(one.offers.size(), 1u);
  EXPECT_TRUE(one.product_offers.empty());
  // Root-signed objects need no vouching: none is listed.
  EXPECT_TRUE(one.publisher.payload.authorized_objects.empty());

  // Published: the first chapter and its comic manifest are stored.
  store_.store(manifests::kChapterManifestDir, first);
  const Bytes32 comic_v1 = store_.store(manifests::kComicManifestDir, store_.comic(comic_id, {hash_of(first)}));
  const auto second = store_.chapter(comic_id, 0x02);
  const auto comic_v2 = store_.comic(comic_id, {hash_of(first), hash_of(second)}, 2, comic_v1);
  const auto two = measured(second, comic_v2);
  ASSERT_EQ(two.chapters.size(), 2u);
  EXPECT_EQ(two.offers.size(), 2u);
  ASSERT_EQ(two.product_offers.size(), 3u);
  EXPECT_EQ(two.comic_history.size(), 2u);
  EXPECT_EQ(two.comics.size(), 1u);
  EXPECT_EQ(two.comics[0], comic_v2);
  EXPECT_TRUE(two.publisher.payload.authorized_objects.empty());
  EXPECT_EQ(two.publisher_history.size(), 1u);
  EXPECT_EQ(two.publisher_history.back(), two.publisher);

  const std::vector<Bytes32> ids = {two.chapters[0].payload.chapter_id, two.chapters[1].payload.chapter_id};
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(two.offers[i], worst_case_chapter_offer(ids[i]));
  EXPECT_EQ(two.product_offers[0], worst_case_product_offer(records::ComicBundle{comic_id, ids}));
  EXPECT_EQ(two.product_offers[1],
            worst_case_product_offer(records::MonthlySubscription{comic_id, ids, 2'678'400}));
  EXPECT_EQ(two.product_offers[2], worst_case_product_offer(records::PrepaidBalance{comic_id, ids, 2}));
}

// The worst-case publisher manifest lists what the author service would list: the objects
// that a key other than the root signed (a placeholder's zero key counts), each once, and
// the offer of every chapter whose vault offers a delegate signed; every entry takes the
// longest form a real hash can take.
TEST_F(CatalogGateTest, CountsWhatTheServiceWouldListAtItsLongestEncoding) {
  const ruded::testing::TestKey delegate = ruded::testing::test_key(0x77);
  vault_.payload.delegations.push_back(publisher_.delegation(
      delegate.public_key,
      {records::Capability::SignCatalog, records::Capability::SignChapter, records::Capability::SignOffer}, 0,
      4'000'000'000));
  const Bytes32 comic_id = filled(0xc0);
  const auto by_delegate =
      ruded::testing::sign_with(delegate, v1::kChapterManifestKind, store_.chapter(comic_id, 0x01).payload);
  store_.store(manifests::kChapterManifestDir, by_delegate);
  const auto comic_v1 = ruded::testing::sign_with(delegate, v1::kComicManifestKind,
                                                  store_.comic(comic_id, {hash_of(by_delegate)}).payload);
  const Bytes32 v1_hash = store_.store(manifests::kComicManifestDir, comic_v1);
  const auto second = store_.chapter(comic_id, 0x02);
  const auto comic_v2 = store_.comic(comic_id, {hash_of(by_delegate), hash_of(second)}, 2, v1_hash);
  for (const auto* signer : {&delegate, &publisher_.root()}) {
    records::ChapterOffer offer;
    offer.publisher_id = publisher_.publisher_id();
    offer.chapter_id = signer == &delegate ? filled(0x02) : filled(0x01);
    const auto signed_offer = ruded::testing::sign_with(*signer, v1::kChapterOfferKind, offer);
    vault_.payload.offers.emplace(hash_of(signed_offer), signed_offer);
  }

  // The delegate's chapter and comic manifest, and the second chapter's offer.
  const auto catalog = measured(second, comic_v2);
  ASSERT_EQ(catalog.publisher.payload.authorized_objects.size(), 3u);
  // The first pass's placeholders count as well: their zero key is not the root's.
  const std::vector<std::string> locators = {"ruded-author://blobs"};
  const auto placeholder = worst_case_chapter_manifest(publisher_.publisher_id(), comic_id, filled(0x02), 1, locators);
  const auto placeholders = measured(
      placeholder, worst_case_comic_manifest(publisher_.publisher_id(), comic_id,
                                             {hash_of(by_delegate), hash_of(placeholder)}, 2, v1_hash));
  EXPECT_EQ(placeholders.publisher.payload.authorized_objects.size(), 5u);

  const auto listed = [](std::size_t n) { return ruded::testing::canonical_bytes(worst_case_publisher_manifest(n)).size(); };
  EXPECT_EQ(listed(3) - listed(2), 66u);  // 32 bytes of two-byte form and a two-byte array head
  Bytes32 largest{};
  largest.fill(0xff);
  EXPECT_EQ(catalog.publisher.payload.authorized_objects, std::vector<Bytes32>(3, largest));
}

TEST_F(CatalogGateTest, CountsOnlyNamedChaptersAndEachOnce) {
  const Bytes32 comic_id = filled(0xc0);
  const auto named = store_.chapter(comic_id, 0x01);
  store_.store(manifests::kChapterManifestDir, named);
  store_.store(manifests::kChapterManifestDir, store_.chapter(comic_id, 0x09, "Never listed"));
  // A story update: the given chapter manifest is the stored one.
  const auto catalog = measured(named, store_.comic(comic_id, {hash_of(named)}));
  ASSERT_EQ(catalog.chapters.size(), 1u);
  EXPECT_EQ(catalog.chapters[0], named);
  EXPECT_EQ(catalog.offers.size(), 1u);

  // Two comics come out in ascending order of id, whatever order they were made in.
  const auto other = store_.chapter(filled(0x0c), 0x03);
  store_.store(manifests::kComicManifestDir, store_.comic(comic_id, {hash_of(named)}));
  const auto both = measured(other, store_.comic(filled(0x0c), {hash_of(other)}));
  ASSERT_EQ(both.comics.size(), 2u);
  EXPECT_EQ(both.comics[0].payload.comic_id, filled(0x0c));
  EXPECT_EQ(both.comics[1].payload.comic_id, comic_id);
}

TEST_F(CatalogGateTest, RefusesAHistoryNamingAMissingChapter) {
  const auto chapter = store_.chapter(filled(0xc0), 0x01);
  const auto comic = store_.comic(filled(0xc0), {hash_of(chapter), filled(0xee)});
  EXPECT_EQ(check(chapter, comic).error(), kMissingChapterManifest);
}

TEST_F(CatalogGateTest, ExactlyFourMebibytesPassesAndOneByteMoreIsRefused) {
  // A long chapter title brings the catalogue near the limit; the comic's summary then
  // fills it exactly. The summary is in the catalogue twice (the comic's current manifest
  // and its history) and its manifest's hash nowhere, so a letter adds two bytes; the
  // chapter's hash is listed as 32 integers of one or two bytes each and moves with the
  // title, so titles are tried until the remainder is even.
  const Bytes32 comic_id = filled(0xc0);
  auto measure = [&](std::size_t title_bytes, std::size_t summary_bytes) {
    const auto chapter = store_.chapter(comic_id, 0x01, std::string(title_bytes, 't'));
    const auto comic = store_.comic(comic_id, {hash_of(chapter)}, 1, std::nullopt, std::string(summary_bytes, 's'));
    return std::pair{records::to_canonical_cbor(measured(chapter, comic))->size(), check(chapter, comic)};
  };
  auto sized = [&](std::size_t target) {
    constexpr std::size_t kSummary = 300;  // 256 to 65,535 bytes: a three-byte head
    std::size_t title = 4'100'000;
    for (; (target - measure(title, kSummary).first) % 2 != 0; ++title) {
    }
    const std::size_t summary = kSummary + (target - measure(title, kSummary).first) / 2;
    auto [size, checked] = measure(title, summary);
    EXPECT_EQ(size, target);
    return checked;
  };
  const auto fitting = sized(kCatalogTransportLimit);
  EXPECT_TRUE(fitting.has_value()) << fitting.error();
  const auto over = sized(kCatalogTransportLimit + 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), kCatalogTooLarge);
}

TEST_F(CatalogGateTest, PassesOnTheLoadersFailures) {
  std::filesystem::create_directories(store_.dir() / "manifests");
  ruded::testing::write_file(store_.dir() / "manifests" / "z.cbor", "stray");
  const auto chapter = store_.chapter(filled(0xc0), 0x01);
  EXPECT_EQ(check(chapter, store_.comic(filled(0xc0), {hash_of(chapter)})).error(), "Invalid manifest hash.");
}

}  // namespace
}  // namespace ruded::author
