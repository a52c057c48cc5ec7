#include "native/crypto/sha3_256.hpp"

#include <gtest/gtest.h>

#include <string>

#include "native/encoding/hex.hpp"

namespace ruded::crypto {
namespace {

// FIPS 202 SHA3-256 examples (NIST CSRC "SHA3-256" example values): the empty message,
// "abc", and 200 bytes of 0xa3 (1600 bits: more than one 136-byte block).
TEST(Sha3256Test, MatchesTheFips202Examples) {
  struct Vector {
    std::string message;
    std::string digest;
  };
  const Vector vectors[] = {
      {"", "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
      {"abc", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
      {std::string(200, '\xa3'), "79f38adec5c20307a98ef76e8324afbfd46cfd81b22e3973c65fa1bd9de31787"},
  };
  for (const auto& vector : vectors) {
    EXPECT_EQ(encoding::hex_encode(sha3_256(as_bytes(vector.message))), vector.digest) << vector.message.size();
  }
}

}  // namespace
}  // namespace ruded::crypto
