/*
 * Checks how an announcement is built from three signed manifests that must belong together:
 * publisher, comic and chapter. The comic lists the chapter's hash, the chapter names its comic,
 * and the signatures must lead back to the vault record that signs the announcement. The fixture
 * prepares one matching set, and its helpers make variants of it. The refusal tests break one link
 * and then rebuild what depends on it, so that the expected message comes from that link.
 */
#include <gtest/gtest.h>

#include <string>

#include "author_record_fixture.hpp"
#include "manifest_store_fixture.hpp"
#include "native/author/discovery.hpp"
#include "native/author/publication.hpp"
#include "native/records/canonical.hpp"

namespace ruded::author {
namespace {

using namespace testing;
using ruded::testing::hash_of;
using ruded::testing::sign_with;

const std::string kOnion = "abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrstuvwx.onion";
// Shared by several mismatches: an unlisted chapter, a chapter of another comic and a manifest of
// the wrong kind.
const std::string kForeign =
    "invalid protocol object: discovery announcement objects do not belong to this publisher catalog";

class AnnouncementSigningTest : public ::testing::Test {
 protected:
  AnnouncementSigningTest() : publisher_(0x11), store_(publisher_) {
    // The chapter must exist before the comic, which lists its hash.
    chapter_ = store_.chapter(kComic, 0xc1);
    comic_ = comic_with({hash_of(chapter_)});
  }

  // An author name is given only when the publisher is not the author. The issue time, kNow - 100,
  // matters to the delegation test, whose first window is chosen around it.
  manifests::SignedComicManifest comic_with(std::vector<Bytes32> chapters, bool publisher_is_author = false) {
    ComicManifestInput input;
    input.comic_id = kComic;
    input.title = "Night Ferry";
    input.content_language = "ko";
    input.publisher_is_author = publisher_is_author;
    if (!publisher_is_author) input.author_name = "Mika Sato";
    input.chapter_manifests = std::move(chapters);
    input.issued_at = kNow - 100;
    return *sign_comic_manifest(record_, input);
  }

  // `listed` takes hashes of comic manifests; a comic listed here is judged differently when its
  // delegation has lapsed.
  manifests::SignedPublisherManifest publisher_listing(std::vector<Bytes32> listed = {}) {
    return *sign_publisher_manifest(record_, "Harbour Press", kOnion, 3, filled(0x0f), kNow - 50, std::move(listed));
  }

  Result<SignedAnnouncement> announce(const manifests::SignedPublisherManifest& publisher,
                                      const manifests::SignedComicManifest& comic,
                                      const manifests::SignedChapterManifest& chapter,
                                      std::vector<std::string> tags = {"Ferry", "slice of life"}) {
    return sign_discovery_announcement(record_, publisher, comic, chapter, std::move(tags), kNow);
  }

  // This record signs the comic and publisher manifests, while the chapters come from the store
  // built on `publisher_`. They form one catalog only as long as both hold the same root.
  // `publisher_` must also stay declared before `store_`, which is constructed from it.
  AuthorVault record_ = make_record();  // root secret 0x11 …, as the test publisher's
  ruded::testing::TestPublisher publisher_;
  ManifestStore store_;
  manifests::SignedChapterManifest chapter_;
  manifests::SignedComicManifest comic_;
};

TEST_F(AnnouncementSigningTest, FillsTheEntryFromTheThreeManifests) {
  const auto publisher = publisher_listing();
  auto announcement = announce(publisher, comic_, chapter_);
  ASSERT_TRUE(announcement.has_value()) << announcement.error().display();
  EXPECT_EQ(announcement->kind, "discovery-announcement");
  EXPECT_EQ(announcement->signer_public_key, identity::vault_root_public_key(record_.payload));
  const records::CatalogEntry& e = announcement->payload;
  EXPECT_EQ(e.publisher_id, publisher_of(record_));
  EXPECT_EQ(e.publisher_name, "Harbour Press");
  EXPECT_EQ(e.author_onion, kOnion);
  EXPECT_EQ(e.publisher_sequence, 3u);
  EXPECT_EQ(e.comic_id, kComic);
  EXPECT_EQ(e.comic_title, "Night Ferry");
  EXPECT_EQ(e.content_language, "ko");
  EXPECT_EQ(e.author_name, "Mika Sato");
  EXPECT_EQ(e.chapter_id, chapter_.payload.chapter_id);
  EXPECT_EQ(e.chapter_title, chapter_.payload.title);
  // The hashes are taken from the signed manifests, not from their payloads alone, so signing a
  // manifest again with another key gives it another identity.
  EXPECT_EQ(e.publisher_manifest_hash, hash_of(publisher));
  EXPECT_EQ(e.comic_manifest_hash, hash_of(comic_));
  EXPECT_EQ(e.chapter_manifest_hash, hash_of(chapter_));
  EXPECT_EQ(e.tags, (std::vector<std::string>{"Ferry", "slice of life"}));
  EXPECT_EQ(e.issued_at, kNow);

  // The publisher's own comic names the publisher as author, with no author name stored.
  auto own = announce(publisher, comic_with({hash_of(chapter_)}, true), chapter_);
  ASSERT_TRUE(own.has_value()) << own.error().display();
  EXPECT_EQ(own->payload.author_name, "Harbour Press");
}

TEST_F(AnnouncementSigningTest, RefusesObjectsOfAnotherCatalog) {
  const auto publisher = publisher_listing();
  // The comic lists no chapters, so the chapter's hash is not found in it.
  EXPECT_EQ(announce(publisher, comic_with({}), chapter_).error().display(), kForeign);
  // Here the comic does list the chapter's hash, so only the comic id inside the chapter
  // disagrees.
  const auto elsewhere = store_.chapter(filled(0x0c), 0xc1);
  EXPECT_EQ(announce(publisher, comic_with({hash_of(elsewhere)}), elsewhere).error().display(), kForeign);

  // Another publisher's manifests, each signed by its own root key.
  const AuthorVault other = make_record();
  ruded::testing::TestPublisher stranger(0x12);
  ManifestStore stranger_store(stranger);
  // These two match each other and use the same comic id as the fixture, which leaves the foreign
  // root as the difference.
  const auto their_chapter = stranger_store.chapter(kComic, 0xc1);
  const auto their_comic = stranger_store.comic(kComic, {hash_of(their_chapter)});
  EXPECT_EQ(announce(publisher, their_comic, their_chapter).error().display(), "signature verification failed");

  // A publisher manifest of another kind.
  auto renamed = publisher;
  renamed.kind = "comic-manifest";
  // Signed again under the new kind, so the signature holds and the kind itself is what gets
  // refused.
  renamed = sign_with(publisher_.root(), "comic-manifest", renamed.payload);
  EXPECT_EQ(announce(renamed, comic_, chapter_).error().display(), kForeign);

  // Version 2 of a manifest.
  records::ChapterManifest v2 = chapter_.payload;
  v2.version = 2;
  // The comic below is rebuilt around this chapter's hash; with the old comic the hash link would
  // be broken as well.
  const auto chapter_v2 = sign_with(publisher_.root(), v1::kChapterManifestKind, v2);
  EXPECT_EQ(announce(publisher, comic_with({hash_of(chapter_v2)}), chapter_v2).error().display(),
            "invalid protocol object: unsupported version 2");

  // Tags are checked by the announcement rules.
  EXPECT_EQ(announce(publisher, comic_, chapter_, {"Ferry", "ferry"}).error().display(),
            "invalid protocol object: invalid discovery announcement metadata or publisher binding");
}

TEST_F(AnnouncementSigningTest, ADelegatedComicNeedsACurrentDelegationUnlessListed) {
  const ruded::testing::TestKey delegate = ruded::testing::test_key(0x44);
  // Covers the comic's own time (kNow - 100) but has lapsed by kNow.
  record_.payload.delegations.push_back(
      publisher_.delegation(delegate.public_key, {records::Capability::SignCatalog}, kNow - 1000, kNow - 10));
  // The content is that of the fixture's comic; only the signer changes, and with it the hash.
  records::ComicManifest payload = comic_.payload;
  const auto delegated = sign_with(delegate, v1::kComicManifestKind, payload);

  // Not listed, so the delegation must hold now, and it ended at kNow - 10.
  EXPECT_EQ(announce(publisher_listing(), delegated, chapter_).error().display(), "signature verification failed");
  // Listed, so the comic's own time decides: kNow - 100 lies between kNow - 1000 and kNow - 10.
  auto listed = announce(publisher_listing({hash_of(delegated)}), delegated, chapter_);
  EXPECT_TRUE(listed.has_value()) << listed.error().display();

  // A delegation for chapters only does not sign comics.
  record_.payload.delegations.clear();
  // The window covers both the comic's time and now, and the comic is listed below, so the
  // capability is the only ground left for refusal.
  record_.payload.delegations.push_back(
      publisher_.delegation(delegate.public_key, {records::Capability::SignChapter}, kNow - 1000, kNow + 1000));
  EXPECT_EQ(announce(publisher_listing({hash_of(delegated)}), delegated, chapter_).error().display(),
            "signature verification failed");
}

}  // namespace
}  // namespace ruded::author
