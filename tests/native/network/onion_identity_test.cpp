/*
 * Checks the chain from a publisher's root secret to its onion service against fixed vectors. The
 * root secret yields a service seed, and from that seed come the Ed25519 public key, the .onion
 * address and the key blob handed to tor. The first two tests pin each half separately, and the
 * last joins them and passes the result to the host rule. A changed vector would mean that
 * existing publishers get a new address.
 */
#include "native/network/onion_identity.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include "native/encoding/hex.hpp"
#include "native/network/onion_authority.hpp"

namespace ruded::network {
namespace {

// The text must be valid hex for at least 32 bytes, 64 digits: the decode result is dereferenced
// unchecked and the span reads exactly 32 bytes.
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
      {"000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0",
       "cdcf15285f9c60e27dd5a3e287a64ccd72ff72473e71e26f3275ee50f2363859"},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "f31eaae704ab77a39f21e5e51a8358aee884e8b379a03d0b0a17c248bec9a9a7"},
  }};
  for (const auto& vector : kVectors) {
    const auto root = secret_from_hex(vector.root_secret);
    auto seed = derive_onion_service_identity(root.view());
    // Stops here on failure, because the lines below dereference the result.
    ASSERT_TRUE(seed);
    EXPECT_EQ(encoding::hex_encode(seed->view()), vector.seed);
    // Deterministic: the same publisher always gets the same onion identity.
    EXPECT_EQ(*derive_onion_service_identity(root.view()), *seed);
  }
}

// Addresses and key blobs computed independently in Python (hashlib's SHA3-256 and SHA-512,
// base64/base32 of the standard library, python3-cryptography's Ed25519): the first seed is
// RFC 8032's test 1 secret key, whose public key is d75a9801...07511a.
TEST(OnionIdentityTest, WritesTheAddressAndKeyBlobOfASeed) {
  struct Vector {
    std::string_view seed;
    std::string_view public_key;
    std::string_view address;
    std::string_view key_blob;
  };
  // The address encodes the 32-byte key, a 2-byte checksum and a version byte: 35 bytes are 280
  // bits, or 56 base32 characters before ".onion". The version byte 3 ends in the bits 00011, so
  // both addresses end in "d". The blob is a 64-byte expanded key, hence 88 base64 characters
  // ending in "==".
  constexpr std::array<Vector, 2> kVectors = {{
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
       "25njqamcweflpvkl73j4szahhihoc4xt3ktcgjnpaingr5yhkenl5sid.onion",
       "MHyDhk8oM8tCei7xwAoBPP3/J2jZgMCjpSDwBpBN6U+bTwr+KAt0aneGhOdUQlAgV7dHOgPwj5b1o46Sh+Afjw=="},
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29",
       "hnvcppgow2sc2yvdvdicu3ynonsteflxdxrehjr2ybekdc2z3iu63yid.onion",
       "UEatwduoOIZ7K7v90MNCPli1eXC1JnqQ9XlgkkqH8VYKaoXqpkLayDVCS118jWN8AECMenPaZyt/SYUhQgtt0w=="},
  }};
  for (const auto& vector : kVectors) {
    const auto seed = secret_from_hex(vector.seed);
    EXPECT_EQ(encoding::hex_encode(onion_service_public_key(seed.view())), vector.public_key);
    EXPECT_EQ(onion_service_address(seed.view()), vector.address);
    EXPECT_EQ(onion_service_key_blob(seed.view()).view(), vector.key_blob);
  }
}

TEST(OnionIdentityTest, ThePublishersAddressIsFixedByItsRootSecretAndPassesTheAuthorityRule) {
  const auto first = secret_from_hex("000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0");
  const auto second = secret_from_hex("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff");
  // The derived seed is a temporary that lives until the end of this statement, long enough for
  // its view to be read; the address is kept as a string of its own.
  const std::string address = onion_service_address(derive_onion_service_identity(first.view())->view());
  EXPECT_EQ(address.size(), kOnionHostSize);
  EXPECT_TRUE(validate_onion_authority(address, kAuthorServicePort));
  // Derives everything again from the root secret, so equality shows that no random input enters
  // at either step. The second root then shows that the address does depend on the secret.
  EXPECT_EQ(onion_service_address(derive_onion_service_identity(first.view())->view()), address);
  EXPECT_NE(onion_service_address(derive_onion_service_identity(second.view())->view()), address);
}

}  // namespace
}  // namespace ruded::network
