// Standard Base64 (RFC 4648 section 4: "+/" alphabet, "=" padding), read strictly:
// the padding must be canonical, the unused bits of the last character zero, and no
// white space or other character is skipped. Chunked transfers rely on this so that one
// text has exactly one meaning.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "native/encoding/bytes.hpp"

namespace ruded::encoding {

[[nodiscard]] std::string base64_encode(ByteView bytes);
// The length of base64_encode's text for `size` bytes.
[[nodiscard]] constexpr std::size_t base64_encoded_size(std::size_t size) { return (size + 2) / 3 * 4; }
// The same text into `out`, which must be exactly base64_encoded_size(bytes.size()) long:
// for secrets written as text into a wiping buffer, where no std::string copy may be left.
void base64_encode_into(ByteView bytes, std::span<char> out);

// nullopt for any non-canonical or malformed text.
[[nodiscard]] std::optional<Bytes> base64_decode(std::string_view text);

// The decoded size of a text of whole four-character groups, computed from its length and
// the padding of its last group alone; nullopt for a text that is not a whole number of
// groups (no such text decodes).
[[nodiscard]] std::optional<std::size_t> base64_decoded_size(std::string_view text);

}  // namespace ruded::encoding
