// Standard Base64 (RFC 4648 section 4: "+/" alphabet, "=" padding), read strictly:
// the padding must be canonical, the unused bits of the last character zero, and no
// white space or other character is skipped. Chunked transfers rely on this so that one
// text has exactly one meaning.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "native/encoding/bytes.hpp"

namespace ruded::encoding {

[[nodiscard]] std::string base64_encode(ByteView bytes);

// nullopt for any non-canonical or malformed text.
[[nodiscard]] std::optional<Bytes> base64_decode(std::string_view text);

// The decoded size of a text of whole four-character groups, computed from its length and
// the padding of its last group alone; nullopt for a text that is not a whole number of
// groups (no such text decodes).
[[nodiscard]] std::optional<std::size_t> base64_decoded_size(std::string_view text);

}  // namespace ruded::encoding
