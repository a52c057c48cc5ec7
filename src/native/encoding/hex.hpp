// Hexadecimal text: lower-case writing, case-insensitive reading, and the
// 32-byte parser used for identifiers that arrive from the pages.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "native/encoding/bytes.hpp"

namespace ruded::encoding {

// Lower-case, two digits per byte, high half first.
[[nodiscard]] std::string hex_encode(ByteView bytes);
// The same digits into `out`, which must be exactly twice as long as `bytes`: for secrets
// written as text into a wiping buffer, where no std::string copy may be left behind.
void hex_encode_into(ByteView bytes, std::span<char> out);

// Accepts 0-9, a-f, A-F; nullopt for an odd length or any other character.
[[nodiscard]] std::optional<Bytes> hex_decode(std::string_view text);

// Exactly 64 characters of 0-9a-f: the form of every token and identifier used in a path.
[[nodiscard]] bool is_lower_hex64(std::string_view text);
// Exactly 64 characters of 0-9, a-f, A-F: a hash or token as it may come back from outside.
[[nodiscard]] bool is_hex64(std::string_view text);

// The 32-byte value written as 64 hex digits, Unicode White_Space trimmed at both ends.
// Fails with "The <label> is not valid hexadecimal." (checked first) or
// "The <label> must be 32 bytes.".
[[nodiscard]] std::expected<Bytes32, std::string> parse_hex32(std::string_view text, std::string_view label);

}  // namespace ruded::encoding
