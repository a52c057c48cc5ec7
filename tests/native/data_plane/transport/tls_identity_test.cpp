/*
 * Checks that one Ed25519 seed leads to the same public key in the identity and in its
 * certificate, and that damaged or empty DER gives no endpoint id.
 */
#include "native/data_plane/transport/tls_identity.hpp"

#include <gtest/gtest.h>

#include "native/encoding/hex.hpp"

namespace ruded::data_plane {
namespace {

crypto::SecretKey32 rfc8032_test1_seed() {
  auto seed = encoding::hex_decode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60").value();
  return crypto::SecretKey32(std::span<const std::uint8_t, 32>(seed.data(), 32));
}

TEST(TlsIdentityTest, TheRfc8032SeedGivesItsPublicKeyInGnuTlsAndOpenSsl) {
  auto identity = TlsIdentity::create(rfc8032_test1_seed());
  ASSERT_TRUE(identity);
  const std::string want = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  EXPECT_EQ(encoding::hex_encode(identity->public_key()), want);  // OpenSSL's derivation
  auto from_certificate = endpoint_id_from_certificate(identity->certificate_der());
  ASSERT_TRUE(from_certificate);
  EXPECT_EQ(encoding::hex_encode(*from_certificate), want);  // what GnuTLS put in the certificate
}

TEST(TlsIdentityTest, ACertificateWithABrokenSelfSignatureIsRefused) {
  auto identity = TlsIdentity::create(rfc8032_test1_seed());
  ASSERT_TRUE(identity);
  Bytes der = identity->certificate_der();
  ASSERT_GT(der.size(), 10U);
  // An X.509 certificate ends with its signature, 64 bytes for Ed25519. Changing one bit there
  // leaves the DER structure whole, so only the signature check can refuse it.
  der[der.size() - 5] ^= 0x01;  // inside the signature
  EXPECT_FALSE(endpoint_id_from_certificate(der));
  // An empty DER sequence: well formed, but without the fields of a certificate.
  EXPECT_FALSE(endpoint_id_from_certificate(Bytes{0x30, 0x00}));
}

}  // namespace
}  // namespace ruded::data_plane
