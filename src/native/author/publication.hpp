// Building a publication: the identifiers and titles the publishing commands derive, the
// signed manifests of chapters, comics and the publisher, the worst-case manifests the
// catalogue size gate measures before anything is signed, and the small checks of comic
// histories and share links.
//
// The manifest builders sign with the author vault record's root secret; only
// sign_chapter_manifest changes the record (its chapter key and head), in memory, after
// signing succeeded, so a failure leaves the record as it was. Pure functions of their
// arguments; the calling task owns the record; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native/author/author_vault.hpp"
#include "native/content/paid_page.hpp"
#include "native/encoding/bytes.hpp"
#include "native/manifests/manifest_files.hpp"
#include "native/error/native_error.hpp"
#include "native/records/manifests.hpp"
#include "native/records/vault_payload.hpp"

namespace ruded::author {

inline constexpr std::string_view kPublishedChapterLabel = "ruded-published-chapter-v1";

// SHA-256 of the canonical CBOR of ["ruded-published-chapter-v1" as 26 integers, publisher
// id, comic id (32 integers each), title, [page tokens as texts]]. The publishing command
// passes its effective title and the tokens lower-cased, in the request's order. The text
// is the display text of an encoding failure, which cannot arise for these values.
[[nodiscard]] std::expected<Bytes32, std::string> derive_published_chapter_id(
    const Bytes32& publisher_id, const Bytes32& comic_id, std::string_view chapter_title,
    std::span<const std::string> page_tokens);

// The title trimmed of Unicode white space, or "Chapter <n>" when nothing is left (a chapter
// number of 0 counts as 1).
[[nodiscard]] std::string default_chapter_title(std::string_view title, std::uint64_t chapter_number);

inline constexpr std::size_t kMaxComicTitleBytes = 512;
inline constexpr std::size_t kMaxComicSummaryBytes = 8192;
inline constexpr std::size_t kMaxAuthorNameChars = 256;
inline constexpr std::size_t kMaxDisplayNameBytes = 256;

inline constexpr std::string_view kIncompleteChapterEncryption = "chapter encryption is incomplete or invalid";
inline constexpr std::string_view kRotatedChapterKey = "chapter revision cannot rotate its stored key";
inline constexpr std::string_view kStaleChapterRevision = "chapter revision predecessor is stale";
inline constexpr std::string_view kUnrelatedChapterEncryption =
    "chapter encryption does not extend the stored chapter state";
inline constexpr std::string_view kInvalidComicManifestInput =
    "comic title and sequence are required and chapter hashes must be unique";
inline constexpr std::string_view kInvalidPublisherManifestInput =
    "publisher name, history position, or object authorizations are invalid";

// Signs the chapter manifest of an encryption state (consumed; its key is wiped whatever
// the outcome) and records the chapter in the vault record: a new chapter (sequence 1)
// stores its key, every version moves the chapter's head. The state must come from this
// publisher and hold page_count descriptors, with sequence 1 exactly without previous
// (kIncompleteChapterEncryption). A new chapter must be unknown to the record, unless the
// state resumes an unstored first version (resume_chapter_encryption): then the record must
// hold that very key and at most a first-version head, which the new manifest replaces; a revision
// must use the stored key (kRotatedChapterKey) and follow the stored head, or be sequence 2
// when there is none (kStaleChapterRevision); anything else is kUnrelatedChapterEncryption.
[[nodiscard]] Result<manifests::SignedChapterManifest> sign_chapter_manifest(AuthorVault& vault,
                                                                             ChapterEncryption state);

// The inputs of a comic manifest, as the publishing and story commands pass them.
struct ComicManifestInput {
  Bytes32 comic_id{};
  std::string title;
  std::string summary;
  std::string content_language;
  bool publisher_is_author = true;
  std::optional<std::string> author_name;
  std::vector<Bytes32> chapter_manifests;  // in the comic's order
  std::uint64_t sequence = 1;
  std::optional<Bytes32> previous;
  std::uint64_t issued_at = 0;
};

// Signs a comic manifest under the root key; reads the record only. Texts are trimmed of
// Unicode white space: the title 1 to 512 bytes, the summary at most 8192, the language
// one of "en", "vi", "ja", "ko", "zh-Hans"; the author name absent or blank when the
// publisher is the author (none is stored), else 1 to 256 characters; sequence 1 exactly
// without previous; no chapter hash twice. Any failure: kInvalidComicManifestInput.
[[nodiscard]] Result<manifests::SignedComicManifest> sign_comic_manifest(const AuthorVault& vault,
                                                                         const ComicManifestInput& input);

// Signs a publisher manifest under the root key; reads the record only. The display name,
// trimmed, 1 to 256 bytes; sequence 1 exactly without previous; no authorised object twice
// (kInvalidPublisherManifestInput); then the onion host with port 80 (the onion
// authority's error). The host and the object list are stored as given.
[[nodiscard]] Result<manifests::SignedPublisherManifest> sign_publisher_manifest(
    const AuthorVault& vault, std::string_view display_name, std::string_view author_onion,
    std::uint64_t sequence, std::optional<Bytes32> previous, std::uint64_t issued_at,
    std::vector<Bytes32> authorized_objects);

// The descriptor of one encrypted page under the variant "original": the page's index,
// media type, plaintext size and locators, the blob's length and id.
[[nodiscard]] records::PageBlobDescriptor original_page_variant(std::uint32_t page_index, std::string_view media_type,
                                                                std::uint64_t plaintext_size,
                                                                const content::EncryptedPaidPage& blob,
                                                                std::span<const std::string> locators);

// Worst-case manifests: never signed (zero signer key and signature), only encoded and
// measured by the catalogue size gate. Every text is filled to its builder's limit with
// "x", every number takes its longest encoding and every optional field is present; the
// structure given (identifiers, chapter list, sequence, previous, page entries, locators)
// is the real one. The publisher manifest's authorized objects are the given count of hashes
// of 32 bytes 0xff each (66 bytes encoded, as long as any real hash).
[[nodiscard]] manifests::SignedChapterManifest worst_case_chapter_manifest(const Bytes32& publisher_id,
                                                                           const Bytes32& comic_id,
                                                                           const Bytes32& chapter_id,
                                                                           std::size_t page_entries,
                                                                           std::span<const std::string> locators);
[[nodiscard]] manifests::SignedComicManifest worst_case_comic_manifest(const Bytes32& publisher_id,
                                                                       const Bytes32& comic_id,
                                                                       std::vector<Bytes32> chapter_manifests,
                                                                       std::uint64_t sequence,
                                                                       std::optional<Bytes32> previous);
[[nodiscard]] manifests::SignedPublisherManifest worst_case_publisher_manifest(std::size_t authorized_objects);

inline constexpr std::string_view kMissingChapterManifest = "Comic history references a missing chapter manifest.";
inline constexpr std::string_view kOnionKeyMismatch = "The Onion Service publisher key does not match this link.";
inline constexpr std::string_view kOnionHostMismatch = "The signed publisher manifest does not match this Onion Service.";

// The stored chapter manifests that the comic history names, in stored order, each once;
// kMissingChapterManifest when a named hash has no stored manifest, or the display text of
// an encoding failure.
[[nodiscard]] std::expected<std::vector<manifests::SignedChapterManifest>, std::string> check_comic_history_chapters(
    std::span<const manifests::SignedComicManifest> comic_history,
    std::span<const manifests::SignedChapterManifest> stored_chapters);

// A publisher manifest fetched through a share link belongs to the link's publisher and
// names the onion host it came from (kOnionKeyMismatch, then kOnionHostMismatch).
[[nodiscard]] std::expected<void, std::string> check_onion_publisher_key(
    const manifests::SignedPublisherManifest& manifest, const Bytes32& link_publisher_id, std::string_view onion_host);
}  // namespace ruded::author
