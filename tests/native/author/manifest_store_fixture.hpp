// A data directory with signed manifests stored as the publishing commands store them
// (directory/<object hash>.cbor holding the canonical bytes), and chapter and comic
// manifests signed by a test publisher.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "native/manifests/manifest_files.hpp"
#include "support/sandbox.hpp"
#include "support/test_publisher.hpp"

namespace ruded::author::testing {

using ruded::testing::filled;

// The descriptor of an encrypted page `index` of 1000 bytes.
inline records::PageBlobDescriptor page_descriptor(std::size_t index) {
  // The sizes, media type and locator are the same for each page; the index and blob id vary.
  records::PageBlobDescriptor page;
  page.page_index = static_cast<std::uint32_t>(index);
  page.variant = "original";
  page.media_type = "image/avif";
  page.plaintext_size = 1000;
  page.ciphertext_size = 1045;
  // The blob id comes from the low byte of the index, so ids stay distinct for up to 256 pages;
  // page 256 would get the id of page 0 again.
  page.blob_id = filled(static_cast<std::uint8_t>(index));
  page.locators = {"ruded-author://blobs"};
  return page;
}

// Signs manifests with the publisher's root key and writes them into a directory of its own.
// Building a manifest and storing it are separate steps, so a test can use one that was never
// written.
class ManifestStore {
 public:
  explicit ManifestStore(const ruded::testing::TestPublisher& publisher) : publisher_(publisher) {}

  [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }

  // The file name is derived from the hash of the object, so name and content agree. The returned
  // hash is what other manifests or lookups use to refer to the file.
  template <class P>
  Bytes32 store(std::string_view directory, const v1::SignedObject<P>& object) const {
    const Bytes32 hash = ruded::testing::hash_of(object);
    std::filesystem::create_directories(dir() / directory);
    ruded::testing::write_file(dir() / directory / manifests::manifest_file_name(hash),
                               as_text(ruded::testing::canonical_bytes(object)));
    return hash;
  }

  // A first version without a predecessor. Its issue time is fixed, so the arguments alone make
  // one chapter differ from another.
  [[nodiscard]] manifests::SignedChapterManifest chapter(const Bytes32& comic_id, std::uint8_t id,
                                                         std::string title = "Departure",
                                                         std::size_t pages = 1) const {
    records::ChapterManifest m;
    m.publisher_id = publisher_.publisher_id();
    m.comic_id = comic_id;
    m.chapter_id = filled(id);
    m.title = std::move(title);
    for (std::size_t i = 0; i < pages; ++i) m.pages.push_back(page_descriptor(i));
    // The sequence is always 1; a test that needs a later version has to build it elsewhere.
    m.sequence = 1;
    m.issued_at = 1'700'000'000;
    return ruded::testing::sign_with(publisher_.root(), v1::kChapterManifestKind, std::move(m));
  }

  [[nodiscard]] manifests::SignedComicManifest comic(const Bytes32& comic_id, std::vector<Bytes32> chapters,
                                                     std::uint64_t sequence = 1,
                                                     std::optional<Bytes32> previous = std::nullopt,
                                                     std::optional<std::string> summary = std::nullopt) const {
    records::ComicManifest m = publisher_.comic_payload(comic_id, sequence, previous, 1'700'000'000);
    // The publisher's sample payload supplies the other fields. The chapter list is replaced in
    // any case, the summary only when one is given.
    m.chapter_manifests = std::move(chapters);
    if (summary) m.summary = std::move(*summary);
    return ruded::testing::sign_with(publisher_.root(), v1::kComicManifestKind, std::move(m));
  }

 private:
  // Not owned: the publisher must outlive this store, because each signing reads its root key.
  const ruded::testing::TestPublisher& publisher_;
  ruded::testing::TempDir dir_;
};

}  // namespace ruded::author::testing
