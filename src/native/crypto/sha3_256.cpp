#include "native/crypto/sha3_256.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace ruded::crypto {

Bytes32 sha3_256(ByteView data) {
  Bytes32 out{};
  unsigned int length = 0;
  // Fails only when OpenSSL cannot allocate: treat it like any allocation failure.
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha3_256(), nullptr) != 1) std::abort();
  return out;
}

}  // namespace ruded::crypto
