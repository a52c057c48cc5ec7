// Keccak-256 as Ethereum uses it: the original Keccak padding (first pad byte 0x01,
// last 0x80, rate 136 bytes), not the SHA3-256 padding of FIPS 202. Crypto++.
#pragma once

#include "native/encoding/bytes.hpp"

namespace ruded::crypto {

[[nodiscard]] Bytes32 keccak256(ByteView data);

}  // namespace ruded::crypto
