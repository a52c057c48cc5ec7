// Base32 (RFC 4648 section 6) written in lower case without padding: the form of a Tor v3
// onion address. Writing only; nothing in the system reads base32 back. Pure; any thread.
#pragma once

#include <string>

#include "native/encoding/bytes.hpp"

namespace ruded::encoding {

// Eight characters per five bytes; a final partial group has no "=" padding (1 byte gives
// 2 characters, 2 give 4, 3 give 5, 4 give 7).
[[nodiscard]] std::string base32_lower_unpadded(ByteView bytes);

}  // namespace ruded::encoding
