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

#include "native/content/paid_page.hpp"
#include "native/encoding/bytes.hpp"
#include "native/manifests/manifest_files.hpp"
#include "native/records/manifests.hpp"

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
// is the real one.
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
