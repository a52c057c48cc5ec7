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

// The decoded size of a well-formed text, computed from its length and padding alone.
[[nodiscard]] std::size_t base64_decoded_size(std::string_view text);

}  // namespace ruded::encoding
