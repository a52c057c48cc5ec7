// The catalogue gate over a publisher whose stored catalogue is fitted, byte for byte, so
// that the next publication's worst-case catalogue lands at the 4 MiB transport limit or one
// byte past it: past it the publication is refused before any page is stored.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/publishing/publish_chapter.hpp"
#include "native/author/catalog_gate.hpp"
#include "native/author/publication.hpp"
#include "native/crypto/sha256.hpp"
#include "native/identity/publisher_identity.hpp"
#include "native/manifests/manifest_files.hpp"
#include "native/records/canonical.hpp"
#include "publication_fixture.hpp"
#include "support/test_catalog.hpp"

namespace ruded::app {
namespace {

namespace fs = std::filesystem;

class CatalogGateTest : public testing::PublicationTest {
 protected:
  // Replaces the stored manifests with one filler comic of one chapter carrying `pages`.
  void store_filler(const author::AuthorVault& current, const std::vector<records::PageBlobDescriptor>& pages) {
    fs::remove_all(data() / manifests::kChapterManifestDir);
    fs::remove_all(data() / manifests::kComicManifestDir);
    author::AuthorVault signer = current;
    const Bytes32 comic_id = crypto::sha256(as_bytes(std::string_view("Filler")));
    const std::vector<std::string> locators = {"ruded-author://blobs"};
    auto encryption = author::begin_chapter_encryption(signer, comic_id, testing::filled(0xF1), "Filler", pages.size(),
                                                       testing::kCatalogNow, "image/avif", locators);
    ASSERT_TRUE(encryption);
    encryption->pages = pages;
    auto chapter = author::sign_chapter_manifest(signer, std::move(*encryption));
    ASSERT_TRUE(chapter);
    auto chapter_hash = records::object_hash(*chapter);
    ASSERT_TRUE(chapter_hash);
    author::ComicManifestInput input;
    input.comic_id = comic_id;
    input.title = "Filler";
    input.content_language = "en";
    input.chapter_manifests = {*chapter_hash};
    input.issued_at = testing::kCatalogNow;
    auto comic = author::sign_comic_manifest(signer, input);
    ASSERT_TRUE(comic);
    auto comic_hash = records::object_hash(*comic);
    ASSERT_TRUE(comic_hash);
    write_manifest(manifests::kChapterManifestDir, *chapter_hash, records::to_canonical_cbor(*chapter).value());
    write_manifest(manifests::kComicManifestDir, *comic_hash, records::to_canonical_cbor(*comic).value());
  }

  void write_manifest(std::string_view dir, const Bytes32& hash, const Bytes& bytes) {
    fs::create_directories(data() / dir);
    testing::write_file(data() / dir / manifests::manifest_file_name(hash),
                        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

  // The size of the catalogue the gate measures before a one-page chapter of a new story.
  std::size_t measured_before(const author::AuthorVault& current, const std::string& token, std::string_view title) {
    const Bytes32 publisher_id = identity::vault_publisher_id(current.payload);
    const Bytes32 comic_id = crypto::sha256(as_bytes(title));
    const std::vector<std::string> tokens = {token};
    const auto chapter_id = author::derive_published_chapter_id(publisher_id, comic_id, "Arrival", tokens).value();
    const std::vector<std::string> locators = {std::string(kLocalBlobLocator)};
    auto chapter = author::worst_case_chapter_manifest(publisher_id, comic_id, chapter_id, 1, locators);
    auto comic = author::worst_case_comic_manifest(publisher_id, comic_id, {records::object_hash(chapter).value()}, 1,
                                                   std::nullopt);
    auto catalog = run(author::build_measured_catalog(data(), current, std::move(chapter), std::move(comic)));
    EXPECT_TRUE(catalog) << catalog.error();
    return catalog ? records::to_canonical_cbor(*catalog).value().size() : 0;
  }

  // Fits the filler so that the gate measures exactly `target` bytes before that chapter.
  void fit(const std::string& token, std::string_view title, std::size_t target) {
    const author::AuthorVault current = vault();  // unlocked once: each unlock is a slow derivation
    testing::CatalogParts parts;
    testing::fit_chapter_pages(parts, target, [&] {
      store_filler(current, parts.chapter.pages);
      return measured_before(current, token, title);
    });
    ASSERT_EQ(measured_before(current, token, title), target);
  }
};

TEST_F(CatalogGateTest, APublicationPastTheTransportLimitIsRefusedBeforeAnyUploadAndOneAtItPasses) {
  const std::string token = stage(page_bytes(400, 21));
  fit(token, "Probe", author::kCatalogTransportLimit + 1);
  const std::string vault_before = testing::read_file(data() / "author.vault");
  auto refused = publish(request({token}, "Probe"));
  ASSERT_FALSE(refused);
  // Every comic shares the one catalogue, which keeps each comic's whole history: the refusal
  // says so, rather than advise a new comic that makes no room.
  EXPECT_EQ(refused.error(),
            "Publishing this chapter would exceed the complete signed catalog transport limit. Every comic of this "
            "publisher shares this one catalog, which keeps each comic's whole history, so a new comic does not "
            "make room.");
  EXPECT_FALSE(fs::exists(data() / kLocalBlobDir));
  EXPECT_EQ(testing::read_file(data() / "author.vault"), vault_before);
  EXPECT_TRUE(fs::exists(*author::staged_page_path(data(), token)));

  fit(token, "Probe", author::kCatalogTransportLimit);
  auto published = publish(request({token}, "Probe"));
  ASSERT_TRUE(published) << published.error();
  EXPECT_EQ(published->page_count, 1u);
  EXPECT_TRUE(fs::exists(data() / manifests::kChapterManifestDir / (published->manifest_hash + ".cbor")));
}

}  // namespace
}  // namespace ruded::app
