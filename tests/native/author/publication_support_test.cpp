/*
 * Pins down the helpers behind publishing: deriving a chapter id, choosing a title, picking the
 * chapter manifests that a comic history names, matching a publisher manifest to its onion host,
 * building manifests filled to their limits and describing an encrypted page. The tests share no
 * state and mostly compare results with fixed values. Only the history test needs a publisher and
 * a manifest store.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manifest_store_fixture.hpp"
#include "native/author/publication.hpp"
#include "native/encoding/hex.hpp"

namespace ruded::author {
namespace {

// Returns the bytes 0, 1, up to 31. Unlike a filled id, it would give a different digest if the
// bytes were reversed or shifted.
Bytes32 counting() {
  Bytes32 id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i);
  return id;
}

using ruded::testing::filled;

TEST(PublishedChapterIdTest, MatchesTheDigestOfCbor2sCanonicalEncoding) {
  // Expected digests: hashlib.sha256(cbor2.dumps([list(label), list(publisher), list(comic),
  // title, tokens], canonical=True)).
  struct Case {
    std::string title;
    std::vector<std::string> tokens;
    std::string id;
  };
  std::string ab_token, cd_token;
  // Thirty-two repeats of two characters give 64, the length of a SHA-256 digest in hex.
  for (int i = 0; i < 32; ++i) ab_token += "ab", cd_token += "cd";
  // The first two rows hold the same tokens in opposite order, so token order must affect the id.
  // The last has no tokens and a title of three characters in five UTF-8 bytes, which matters
  // because CBOR text lengths count bytes.
  const Case cases[] = {
      {"Chapter 1", {ab_token, cd_token}, "1974f7435ba4bbebc857e145b3b835e7f58cdd195a1495b9169d85d65c7f1ddb"},
      {"Chapter 1", {cd_token, ab_token}, "5f5acd427dc75d35da655a785804e4b338358452a1ad88b67b660f0197f0228f"},
      {"\xc3\xa9t\xc3\xa9", {}, "366fac8e095be79dbdb8c69551946120d995b03ce73d125e213f17d41bccb112"},
  };
  for (const Case& c : cases) {
    const auto id = derive_published_chapter_id(counting(), filled(0xff), c.title, c.tokens);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(encoding::hex_encode(*id), c.id) << c.title;
  }
}

TEST(DefaultChapterTitleTest, TrimsOrNamesTheChapterByNumber) {
  struct Case {
    std::string title;
    std::uint64_t number;
    std::string expected;
  };
  // Text left after trimming wins, even when the number is 0. Otherwise the number names the
  // chapter, with 0 treated as 1. The ideographic space U+3000 is trimmed like ASCII white space,
  // and the last row is the largest 64-bit value, which must print without wrapping.
  const Case cases[] = {
      {"  Prologue \t", 7, "Prologue"},
      {"The Long Way Home", 0, "The Long Way Home"},
      {"", 0, "Chapter 1"},
      {" \u3000\n", 1, "Chapter 1"},
      {"", 12, "Chapter 12"},
      {"", 18446744073709551615u, "Chapter 18446744073709551615"},
  };
  for (const Case& c : cases) EXPECT_EQ(default_chapter_title(c.title, c.number), c.expected) << c.title;
}

TEST(ComicHistoryChaptersTest, KeepsTheNamedManifestsOnceInStoredOrder) {
  ruded::testing::TestPublisher publisher;
  testing::ManifestStore store(publisher);
  const auto a = store.chapter(filled(0xc0), 1), b = store.chapter(filled(0xc0), 2), c = store.chapter(filled(0xc0), 3);
  using ruded::testing::hash_of;
  const std::vector<manifests::SignedComicManifest> history = {store.comic(filled(0xc0), {hash_of(b)}),
                                                               store.comic(filled(0xc0), {hash_of(a), hash_of(b)})};
  // The history names b twice and a once. Walking this list drops c, keeps the first b, keeps a
  // and skips the second b, which gives {b, a}.
  const std::vector<manifests::SignedChapterManifest> stored = {c, b, a, b};
  const auto kept = check_comic_history_chapters(history, stored);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, (std::vector<manifests::SignedChapterManifest>{b, a}));
  EXPECT_TRUE(check_comic_history_chapters({}, stored)->empty());
  // b is named but not stored, so the whole call fails instead of returning a alone.
  EXPECT_EQ(check_comic_history_chapters(history, std::vector<manifests::SignedChapterManifest>{a}).error(),
            "Comic history references a missing chapter manifest.");
}

TEST(OnionPublisherKeyTest, TheManifestBelongsToTheLinkAndItsHost) {
  manifests::SignedPublisherManifest manifest;
  manifest.payload.publisher_id = filled(0x11);
  // 56 characters and ".onion" make 62, the length of a version 3 onion host name.
  manifest.payload.author_onion = std::string(56, 'a') + ".onion";
  EXPECT_TRUE(check_onion_publisher_key(manifest, filled(0x11), manifest.payload.author_onion).has_value());
  // Each failing call changes one argument, so the key and the host are shown to be checked
  // separately.
  EXPECT_EQ(check_onion_publisher_key(manifest, filled(0x12), manifest.payload.author_onion).error(),
            "The Onion Service publisher key does not match this link.");
  EXPECT_EQ(check_onion_publisher_key(manifest, filled(0x11), std::string(56, 'b') + ".onion").error(),
            "The signed publisher manifest does not match this Onion Service.");
}

TEST(WorstCaseManifestTest, FillsEveryFieldToItsLimit) {
  const std::vector<std::string> locators = {"ruded-author://blobs"};
  const auto chapter = worst_case_chapter_manifest(filled(1), filled(2), filled(3), 0, locators);
  EXPECT_TRUE(chapter.payload.pages.empty());
  const auto one = worst_case_chapter_manifest(filled(1), filled(2), filled(3), 1, locators);
  const auto two = worst_case_chapter_manifest(filled(1), filled(2), filled(3), 2, locators);
  const std::size_t base = ruded::testing::canonical_bytes(chapter).size();
  // The cost of one page is the difference from an empty manifest. A second page must add exactly
  // as much, so a size limit can be worked out from the page count.
  const std::size_t page = ruded::testing::canonical_bytes(one).size() - base;
  EXPECT_EQ(ruded::testing::canonical_bytes(two).size(), base + 2 * page);  // linear in the page count
  const records::PageBlobDescriptor& d = one.payload.pages[0];
  EXPECT_EQ(d.page_index, 0xffffffffu);
  EXPECT_EQ(d.variant.size(), 128u);
  // 64 MiB, that is 64 x 1,048,576 bytes.
  EXPECT_EQ(d.ciphertext_size, 67'108'864u);
  EXPECT_EQ(one.payload.title, std::string(512, 'x'));
  // Both optional parts must be present, since leaving one out would make the encoding smaller
  // than the worst case.
  EXPECT_TRUE(one.payload.offer.has_value() && one.payload.previous.has_value());

  const auto comic = worst_case_comic_manifest(filled(1), filled(2), {filled(4)}, 7, std::nullopt);
  EXPECT_EQ(comic.payload.summary.size(), 8192u);
  EXPECT_EQ(comic.payload.author_name, std::string(256, 'x'));
  EXPECT_EQ(comic.payload.content_language, "zh-Hans");
  EXPECT_FALSE(comic.payload.publisher_is_author);
  EXPECT_EQ(comic.payload.sequence, 7u);
  // The caller decides this one: std::nullopt was passed, so it stays absent, unlike in the
  // chapter manifest.
  EXPECT_FALSE(comic.payload.previous.has_value());

  const auto publisher = worst_case_publisher_manifest(3);
  EXPECT_EQ(publisher.payload.authorized_objects, std::vector<Bytes32>(3, filled(0xff)));
  EXPECT_EQ(publisher.payload.author_onion.size(), 62u);
  // Zero bytes are enough here, because the placeholder only has to take up the 64 bytes of a
  // signature.
  EXPECT_EQ(publisher.signature, Bytes(64, 0));
}

TEST(OriginalPageVariantTest, DescribesTheEncryptedBlob) {
  // A hand-made blob. The plaintext size comes from the argument 1000, while the ciphertext size
  // and the id come from the blob.
  content::EncryptedPaidPage blob{Bytes(1045, 7), filled(0x5a)};
  const std::vector<std::string> locators = {"ruded-author://blobs", "https://cdn.example/"};
  const auto d = original_page_variant(4, "image/avif", 1000, blob, locators);
  EXPECT_EQ(d.page_index, 4u);
  EXPECT_EQ(d.variant, "original");
  EXPECT_EQ(d.media_type, "image/avif");
  EXPECT_EQ(d.plaintext_size, 1000u);
  EXPECT_EQ(d.ciphertext_size, 1045u);
  EXPECT_EQ(d.blob_id, filled(0x5a));
  EXPECT_EQ(d.locators, locators);
}

}  // namespace
}  // namespace ruded::author
