// Discovery announcements: the signed catalogue entry that tells a discovery index one
// published chapter of this publisher can be fetched from its onion service, and the
// checks every announcement passes before it is sent.
//
// Pure functions; the record is only read; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "native/author/author_vault.hpp"
#include "native/error/native_error.hpp"
#include "native/manifests/manifest_files.hpp"
#include "native/records/catalog.hpp"
#include "native/records/vault_payload.hpp"
#include "native/v1/signed_object.hpp"

namespace ruded::author {

using SignedAnnouncement = v1::SignedObject<records::CatalogEntry>;

inline constexpr std::string_view kForeignAnnouncementObjects =
    "discovery announcement objects do not belong to this publisher catalog";
inline constexpr std::string_view kInvalidAnnouncement = "invalid discovery announcement metadata or publisher binding";

// True when the text is empty after trimming Unicode white space, differs from its trimmed
// form, or has more than 256 characters (Unicode scalar values).
[[nodiscard]] bool is_invalid_short_text(std::string_view text);

// Builds and signs (under the root key) the announcement of one chapter from the newest
// publisher manifest and a comic and chapter manifest; `now` is its issued_at and the time
// at which the manifests' authority is judged. In order: the three object hashes; the
// publisher manifest's signature; payload version 1 of all three; the comic manifest
// authorised for SignCatalog and the chapter manifest for SignChapter by the root key or a
// delegation of the record (covering the manifest's own time, and `now` as well unless the
// publisher manifest lists the manifest's hash); then the three kinds, the publisher
// manifest signed by and naming the root key and the record's publisher, the comic and
// chapter manifests naming that publisher, the chapter in the comic and listed by it
// (kForeignAnnouncementObjects); last validate_discovery_announcement. Tags are copied as
// given. Reads the record only.
[[nodiscard]] Result<SignedAnnouncement> sign_discovery_announcement(
    const AuthorVault& vault, const manifests::SignedPublisherManifest& publisher_manifest,
    const manifests::SignedComicManifest& comic_manifest, const manifests::SignedChapterManifest& chapter_manifest,
    std::vector<std::string> tags, std::uint64_t now);

// The rules every announcement passes before it is sent, in order: the envelope signature
// (its error unchanged); payload version 1 ("unsupported version <n>"); then, each failing
// with InvalidProtocolObject kInvalidAnnouncement: kind "discovery-announcement", a
// publisher id that is the SHA-256 of the signer key (only the root key announces),
// publisher name (256 bytes), comic and chapter titles (512 bytes) non-empty and untrimmed
// of nothing, one of the five content languages, an author name that is not an invalid
// short text, a publisher sequence of 1 or more, at most 16 tags distinct once trimmed and
// Unicode lower-cased, none with white space at an end and each 1 to 64 bytes lower-cased,
// and issued_at <= now + 300; last the author onion host with port 80 (the onion
// authority's own error).
[[nodiscard]] Result<void> validate_discovery_announcement(const SignedAnnouncement& announcement, std::uint64_t now);

}  // namespace ruded::author
