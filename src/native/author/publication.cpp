#include "native/author/publication.hpp"

#include <limits>
#include <set>
#include <vector>

#include "native/author/detail/placeholder.hpp"
#include "native/crypto/sha256.hpp"
#include "native/records/canonical.hpp"
#include "native/records/cbor_value.hpp"
#include "native/records/cbor_writer.hpp"
#include "native/text/unicode.hpp"

namespace ruded::author {

std::expected<Bytes32, std::string> derive_published_chapter_id(const Bytes32& publisher_id, const Bytes32& comic_id,
                                                                std::string_view chapter_title,
                                                                std::span<const std::string> page_tokens) {
  using records::CborValue;
  std::vector<CborValue> tokens;
  tokens.reserve(page_tokens.size());
  for (const std::string& token : page_tokens) tokens.push_back(CborValue::text(token));
  std::vector<CborValue> input;
  input.push_back(CborValue::byte_array(as_bytes(kPublishedChapterLabel)));
  input.push_back(CborValue::byte_array(publisher_id));
  input.push_back(CborValue::byte_array(comic_id));
  input.push_back(CborValue::text(chapter_title));
  input.push_back(CborValue::array(std::move(tokens)));
  return crypto::sha256(records::canonical_cbor(CborValue::array(std::move(input))));
}

std::string default_chapter_title(std::string_view title, std::uint64_t chapter_number) {
  const std::string_view trimmed = text::trim_white_space(title);
  if (!trimmed.empty()) return std::string(trimmed);
  return "Chapter " + std::to_string(chapter_number == 0 ? 1 : chapter_number);
}

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// Filler lengths: the limits of the manifest builders.
constexpr std::size_t kWorstTitleBytes = 512;
constexpr std::size_t kWorstSummaryBytes = 8192;
constexpr std::size_t kWorstNameBytes = 256;
constexpr std::size_t kWorstMediaTypeBytes = 128;
constexpr std::uint64_t kWorstCiphertextSize = content::kMaxPaidPageBlobSize;

std::string filler(std::size_t bytes) { return std::string(bytes, 'x'); }

}  // namespace

records::PageBlobDescriptor original_page_variant(std::uint32_t page_index, std::string_view media_type,
                                                  std::uint64_t plaintext_size,
                                                  const content::EncryptedPaidPage& blob,
                                                  std::span<const std::string> locators) {
  records::PageBlobDescriptor descriptor;
  descriptor.page_index = page_index;
  descriptor.variant = std::string(content::kPublishedPageVariant);
  descriptor.media_type = std::string(media_type);
  descriptor.plaintext_size = plaintext_size;
  descriptor.ciphertext_size = blob.blob.size();
  descriptor.blob_id = blob.blob_id;
  descriptor.locators.assign(locators.begin(), locators.end());
  return descriptor;
}

manifests::SignedChapterManifest worst_case_chapter_manifest(const Bytes32& publisher_id, const Bytes32& comic_id,
                                                             const Bytes32& chapter_id, std::size_t page_entries,
                                                             std::span<const std::string> locators) {
  records::PageBlobDescriptor page;
  page.page_index = kMaxU32;
  page.variant = filler(kWorstMediaTypeBytes);
  page.media_type = filler(kWorstMediaTypeBytes);
  page.plaintext_size = kMaxU64;
  page.ciphertext_size = kWorstCiphertextSize;
  page.locators.assign(locators.begin(), locators.end());
  records::ChapterManifest manifest;
  manifest.version = 1;
  manifest.publisher_id = publisher_id;
  manifest.comic_id = comic_id;
  manifest.chapter_id = chapter_id;
  manifest.title = filler(kWorstTitleBytes);
  manifest.pages.assign(page_entries, page);
  manifest.offer = Bytes32{};
  manifest.sequence = kMaxU64;
  manifest.previous = Bytes32{};
  manifest.issued_at = kMaxU64;
  return detail::unsigned_placeholder(v1::kChapterManifestKind, std::move(manifest));
}

manifests::SignedComicManifest worst_case_comic_manifest(const Bytes32& publisher_id, const Bytes32& comic_id,
                                                         std::vector<Bytes32> chapter_manifests,
                                                         std::uint64_t sequence, std::optional<Bytes32> previous) {
  records::ComicManifest manifest;
  manifest.version = 1;
  manifest.publisher_id = publisher_id;
  manifest.comic_id = comic_id;
  manifest.title = filler(kWorstTitleBytes);
  manifest.summary = filler(kWorstSummaryBytes);
  manifest.content_language = "zh-Hans";
  manifest.author_name = filler(kWorstNameBytes);
  manifest.publisher_is_author = false;
  manifest.chapter_manifests = std::move(chapter_manifests);
  manifest.sequence = sequence;
  manifest.previous = previous;
  manifest.issued_at = kMaxU64;
  return detail::unsigned_placeholder(v1::kComicManifestKind, std::move(manifest));
}

manifests::SignedPublisherManifest worst_case_publisher_manifest(std::size_t authorized_objects) {
  records::PublisherManifest manifest;
  manifest.version = 1;
  manifest.display_name = filler(kWorstNameBytes);
  manifest.author_onion = std::string(56, 'a') + ".onion";
  manifest.sequence = kMaxU64;
  manifest.previous = Bytes32{};
  manifest.issued_at = kMaxU64;
  manifest.authorized_objects.assign(authorized_objects, Bytes32{});
  return detail::unsigned_placeholder(v1::kPublisherManifestKind, std::move(manifest));
}

std::expected<std::vector<manifests::SignedChapterManifest>, std::string> check_comic_history_chapters(
    std::span<const manifests::SignedComicManifest> comic_history,
    std::span<const manifests::SignedChapterManifest> stored_chapters) {
  std::set<Bytes32> wanted;
  for (const auto& comic : comic_history) {
    wanted.insert(comic.payload.chapter_manifests.begin(), comic.payload.chapter_manifests.end());
  }
  std::vector<manifests::SignedChapterManifest> kept;
  for (const auto& chapter : stored_chapters) {
    auto hash = records::object_hash(chapter);
    if (!hash) return std::unexpected(hash.error().display());
    // Erasing keeps a second stored copy of a manifest out of the result.
    if (wanted.erase(*hash) != 0) kept.push_back(chapter);
  }
  if (!wanted.empty()) return std::unexpected(std::string(kMissingChapterManifest));
  return kept;
}

std::expected<void, std::string> check_onion_publisher_key(const manifests::SignedPublisherManifest& manifest,
                                                           const Bytes32& link_publisher_id,
                                                           std::string_view onion_host) {
  if (manifest.payload.publisher_id != link_publisher_id) return std::unexpected(std::string(kOnionKeyMismatch));
  if (manifest.payload.author_onion != onion_host) return std::unexpected(std::string(kOnionHostMismatch));
  return {};
}

}  // namespace ruded::author
