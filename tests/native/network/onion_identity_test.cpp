#include "native/network/onion_identity.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include "native/encoding/hex.hpp"

namespace ruded::network {
namespace {

crypto::SecretKey32 secret_from_hex(std::string_view text) {
  const Bytes bytes = *encoding::hex_decode(text);
  return crypto::SecretKey32(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

// Seeds computed independently with python3-cryptography: HKDF(SHA256, salt =
// "ruded-onion-service-identity-v1", IKM = root secret, info = SHA-256 of the root secret's
// Ed25519 public key, length 32).
TEST(OnionIdentityTest, DerivesTheSeedFromTheRootSecretAndItsPublisherId) {
  struct Vector {
    std::string_view root_secret;
    std::string_view seed;
  };
  constexpr std::array<Vector, 2> kVectors = {{
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "cdcf15285f9c60e27dd5a3e287a64ccd72ff72473e71e26f3275ee50f2363859"},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "f31eaae704ab77a39f21e5e51a8358aee884e8b379a03d0b0a17c248bec9a9a7"},
  }};
  for (const auto& vector : kVectors) {
    const auto root = secret_from_hex(vector.root_secret);
    auto seed = derive_onion_service_identity(root.view());
    ASSERT_TRUE(seed);
    EXPECT_EQ(encoding::hex_encode(seed->view()), vector.seed);
    // Deterministic: the same publisher always gets the same onion identity.
    EXPECT_EQ(*derive_onion_service_identity(root.view()), *seed);
  }
}

}  // namespace
}  // namespace ruded::network
