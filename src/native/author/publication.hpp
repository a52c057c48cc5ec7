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
#include <span>
#include <string>
#include <string_view>

#include "native/encoding/bytes.hpp"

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

}  // namespace ruded::author
