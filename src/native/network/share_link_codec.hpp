// The share link codec: writes and reads a ShareLink (share_link.hpp) in its two forms and
// normalises what a user pasted:
//
//   ruded://<publisher ID, 64 hex>@<v3 onion host>[/chapter/<chapter ID, 64 hex>]
//   <public base>?target=<the share link, form-urlencoded>
//
// The public base is the build setting RUDED_PUBLIC_LINK_BASE (an https address whose path
// is "/open" and which has no query; configure refuses anything else). The share link
// addresses port 80 of the onion host; nothing may follow the host or the chapter ID.
// Pure functions; any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/network/share_link.hpp"

namespace ruded::network {

inline constexpr std::string_view kShareLinkScheme = "ruded://";
inline constexpr std::string_view kChapterPathPrefix = "chapter/";
inline constexpr std::string_view kPublicLinkTargetKey = "target";

// The build setting RUDED_PUBLIC_LINK_BASE ("https://ruded.example/open" by default).
[[nodiscard]] std::string_view public_link_base();

// "ruded://", the publisher ID in lower-case hex, "@", the host as stored and, for a
// chapter, "/chapter/" and the chapter ID: 135 or 208 characters for a valid link.
[[nodiscard]] std::string format_share_link(const ShareLink& link);

// Reads a share link, White_Space trimmed at both ends. Failures (InvalidProtocolObject),
// the first that applies, the onion host checked last:
//   "Ruded links must start with ruded://"                (scheme case-sensitive)
//   "Ruded links must bind a publisher ID to an Onion Service"   (no "@")
//   "Ruded link publisher ID must be 32 hexadecimal bytes"
//   "Ruded links contain an unsupported target"            (a path not "chapter/...")
//   "Ruded chapter links contain an invalid path"          (a "/" after "chapter/")
//   "Ruded link chapter ID must be 32 hexadecimal bytes"
//   "expected a v3 onion hostname and non-zero port"
[[nodiscard]] Result<ShareLink> parse_share_link(std::string_view input);

// 64 hex digits of either case as 32 bytes, else "Ruded link <label> must be 32
// hexadecimal bytes". `label` is "publisher ID" or "chapter ID".
[[nodiscard]] Result<Bytes32> parse_link_hex32(std::string_view text, std::string_view label);

// parse_share_link with its failure as the display text ("invalid protocol object: ...").
[[nodiscard]] std::expected<ShareLink, std::string> parse_share_link_text(std::string_view input);

// `base` with the single query pair target=<share_link_text form-urlencoded>, serialised.
// A base that does not parse gives the URL parser's text (the build setting always parses).
[[nodiscard]] std::expected<std::string, std::string> build_public_share_link(
    std::string_view share_link_text, std::string_view base = public_link_base());

// What a user pasted, either form, as the canonical share link text; nullopt when it is
// neither a share link nor an https public share link on `base`'s host with path "/open"
// whose first "target" pair is one. A public link inside the target is not followed.
[[nodiscard]] std::optional<std::string> resolve_share_input(std::string_view input,
                                                             std::string_view base = public_link_base());

}  // namespace ruded::network
