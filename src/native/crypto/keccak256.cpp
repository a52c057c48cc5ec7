#include "native/crypto/keccak256.hpp"

#include <cryptopp/keccak.h>

#include <cstdlib>

namespace ruded::crypto {

Bytes32 keccak256(ByteView data) {
  Bytes32 out{};
  try {
    CryptoPP::Keccak_256 hash;
    hash.Update(data.data(), data.size());
    hash.Final(out.data());
  } catch (...) {
    // Hashing a buffer in memory has no failure of its own; treat it like a failed allocation.
    std::abort();
  }
  return out;
}

}  // namespace ruded::crypto
