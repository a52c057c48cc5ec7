// Discovery announcements: the signed catalogue entry that tells a discovery index one
// published chapter of this publisher can be fetched from its onion service, and the
// checks every announcement passes before it is sent.
//
// Pure functions; the record is only read; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "native/error/native_error.hpp"
#include "native/records/catalog.hpp"
#include "native/v1/signed_object.hpp"

namespace ruded::author {

using SignedAnnouncement = v1::SignedObject<records::CatalogEntry>;

inline constexpr std::string_view kInvalidAnnouncement = "invalid discovery announcement metadata or publisher binding";

// True when the text is empty after trimming Unicode white space, differs from its trimmed
// form, or has more than 256 characters (Unicode scalar values).
[[nodiscard]] bool is_invalid_short_text(std::string_view text);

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
