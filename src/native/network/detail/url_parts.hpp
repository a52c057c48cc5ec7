// Pieces of the URL parser shared by its source files: the percent-encode sets and the
// host parser. Private to src/native/network/.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "native/network/url.hpp"

namespace ruded::network::detail {

// The URL Standard's percent-encode sets, each a superset of the one before it (except
// SpecialQuery, which is Query plus "'", and Path, which is Query plus "?^`{}").
enum class EncodeSet : std::uint8_t { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component, Form };

[[nodiscard]] bool in_encode_set(std::uint8_t byte, EncodeSet set);
// Appends `bytes` (UTF-8), each byte in `set` as "%XX" with upper-case digits.
void percent_encode_append(std::string& out, std::string_view bytes, EncodeSet set);
// "%XX" with two hex digits decoded, everything else copied (a lone "%" stays).
[[nodiscard]] std::string percent_decode(std::string_view text);

struct ParsedHost {
  UrlHostKind kind = UrlHostKind::None;
  std::string serialised;
  std::uint32_t ipv4 = 0;
  std::array<std::uint16_t, 8> ipv6{};
};

// The host parser: `input` is the host text as it stood between "//" (and any userinfo)
// and the port or path; `not_special` selects the opaque-host rules.
[[nodiscard]] std::expected<ParsedHost, UrlError> parse_host(std::string_view input, bool not_special);

[[nodiscard]] std::string serialise_ipv4(std::uint32_t address);
[[nodiscard]] std::string serialise_ipv6(const std::array<std::uint16_t, 8>& address);

}  // namespace ruded::network::detail
