// SHA3-256 (FIPS 202) on OpenSSL's EVP interface: the checksum of a Tor v3 onion address.
// Not Keccak-256 (keccak256.hpp), which pads differently and gives other digests.
// Pure; any thread.
#pragma once

#include "native/encoding/bytes.hpp"

namespace ruded::crypto {

[[nodiscard]] Bytes32 sha3_256(ByteView data);

}  // namespace ruded::crypto
