/*
 * Follows a root secret to its Ed25519 public key and on to the publisher identifier, the SHA-256
 * of that key. The functions that take a secret are compared with known answers first; those that
 * take a vault payload or a public key must then give the same values.
 */
#include "native/identity/publisher_identity.hpp"

#include <gtest/gtest.h>

#include "native/crypto/secure_buffer.hpp"
#include "native/encoding/hex.hpp"

namespace ruded::identity {
namespace {

// The text must be 64 valid hex digits: the decoded result is used without a check, and the span
// always covers 32 bytes.
crypto::SecretKey32 secret_from_hex(std::string_view hex) {
  const Bytes bytes = *encoding::hex_decode(hex);
  return crypto::SecretKey32(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

// A local type with nothing but root_secret is enough for the vault functions, which therefore
// depend on that member and not on one concrete payload type.
struct Payload {
  crypto::SecretKey32 root_secret;
};

TEST(PublisherIdentityTest, DerivesRootKeyAndIdentifier) {
  struct Case {
    std::string_view secret, public_key, publisher_id;
  };
  // RFC 8032 section 7.1 TEST 1, and the all-zero secret (valid like any other); the
  // identifiers are SHA-256 of the raw key bytes, computed with Python's hashlib.
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
       "21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9"},
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29",
       "139e3940e64b5491722088d9a0d741628fc826e09475d341a780acde3c4b8070"},
  };
  for (const auto& c : cases) {
    const Payload payload{secret_from_hex(c.secret)};
    EXPECT_EQ(encoding::hex_encode(root_public_key_from_secret(payload.root_secret.view())), c.public_key);
    EXPECT_EQ(encoding::hex_encode(publisher_id_from_secret(payload.root_secret.view())), c.publisher_id);
    // From here on the expected values come from the functions just checked against the table.
    EXPECT_EQ(vault_root_public_key(payload), root_public_key_from_secret(payload.root_secret.view()));
    EXPECT_EQ(vault_publisher_id(payload), publisher_id_from_secret(payload.root_secret.view()));
    EXPECT_EQ(publisher_id_of(vault_root_public_key(payload)), vault_publisher_id(payload));
  }
}

}  // namespace
}  // namespace ruded::identity
