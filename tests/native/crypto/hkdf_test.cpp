/*
 * Checks the HKDF-SHA256 functions against published vectors and at their size limits. Expected
 * values are kept as hex text, and output is hex-encoded before it is compared. The output
 * buffer's size is the requested length, so a test asks for more or less output by sizing its
 * buffer. One-shot derivation and extract followed by expand must agree.
 */
#include "native/crypto/hkdf.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native/encoding/hex.hpp"

namespace ruded::crypto {
namespace {

// Byte values count up from first, so run(0xf0, 10) gives f0 to f9. The cast wraps past ff, though
// run(0xb0, 80) stops exactly there.
Bytes run(std::uint8_t first, std::size_t count) {
  Bytes bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

struct Rfc5869Case {
  const char* name;
  Bytes ikm;
  Bytes salt;
  Bytes info;
  const char* prk;
  const char* okm;
};

// RFC 5869, Appendix A, test cases 1 to 3 (the SHA-256 ones).
std::vector<Rfc5869Case> rfc5869_cases() {
  return {
      {"A.1 basic", Bytes(22, 0x0b), run(0x00, 13), run(0xf0, 10),
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"A.2 longer inputs and outputs", run(0x00, 80), run(0x60, 80), run(0xb0, 80),
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da32756"
       "00c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"A.3 zero-length salt and info",
       Bytes(22, 0x0b),
       {},
       {},
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
}

TEST(HkdfTest, MatchesRfc5869Vectors) {
  for (const auto& c : rfc5869_cases()) {
    SCOPED_TRACE(c.name);
    const std::string expected_okm = c.okm;
    // Two hex digits stand for one byte, so the 84 digits of A.1 request 42 bytes.
    Bytes okm(expected_okm.size() / 2);
    // The salt goes before the input key here, the reverse of the field order in Rfc5869Case.
    ASSERT_TRUE(hkdf_sha256(c.salt, c.ikm, c.info, okm));
    EXPECT_EQ(encoding::hex_encode(okm), expected_okm);

    auto prk = hkdf_sha256_extract(c.salt, c.ikm);
    ASSERT_TRUE(prk);
    EXPECT_EQ(encoding::hex_encode(prk->view()), c.prk);

    Bytes expanded(okm.size());
    ASSERT_TRUE(hkdf_sha256_expand(prk->view(), c.info, expanded));
    EXPECT_EQ(expanded, okm);
  }
}

TEST(HkdfTest, AcceptsAnEmptyInputKey) {
  // Value from python3-cryptography's HKDF (salt "salt", IKM empty, info "info").
  Bytes okm(32);
  ASSERT_TRUE(hkdf_sha256(as_bytes("salt"), {}, as_bytes("info"), okm));
  EXPECT_EQ(encoding::hex_encode(okm), "7aac7b8120501c2c8e1ee50e6cde135361e99ceb9d8d406ac528b9e9175614c0");
}

TEST(HkdfTest, RefusesOutOfRangeRequestsAndWipesTheOutput) {
  const Bytes ikm(32, 0x42);
  // The 0xaa fill makes the wipe visible: a refused call that left the buffer alone would not
  // compare equal to zeros.
  Bytes too_long(kHkdfSha256MaxOutputSize + 1, 0xaa);
  EXPECT_FALSE(hkdf_sha256({}, ikm, {}, too_long));
  EXPECT_EQ(too_long, Bytes(too_long.size(), 0));

  Bytes longest(kHkdfSha256MaxOutputSize);
  EXPECT_TRUE(hkdf_sha256({}, ikm, {}, longest));

  Bytes out(32, 0xaa);
  // One byte short of a SHA-256 digest, the least RFC 5869 allows for a pseudorandom key.
  const Bytes short_prk(31, 0x01);
  const auto refused = hkdf_sha256_expand(short_prk, {}, out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), NativeError::Kind::CryptographicOperationFailed);
  EXPECT_EQ(out, Bytes(32, 0));
}

TEST(HkdfTest, AcceptsInfoUpToItsLimit) {
  const Bytes ikm(32, 0x42);
  Bytes out(32);
  EXPECT_TRUE(hkdf_sha256(as_bytes("salt"), ikm, Bytes(kHkdfSha256MaxInfoSize, 0x07), out));
  // The 32-byte ikm doubles as the pseudorandom key, being just long enough, so the info length
  // alone decides the result.
  EXPECT_TRUE(hkdf_sha256_expand(ikm, Bytes(kHkdfSha256MaxInfoSize, 0x07), out));
  EXPECT_FALSE(hkdf_sha256(as_bytes("salt"), ikm, Bytes(kHkdfSha256MaxInfoSize + 1, 0x07), out));
  EXPECT_FALSE(hkdf_sha256_expand(ikm, Bytes(kHkdfSha256MaxInfoSize + 1, 0x07), out));
}

}  // namespace
}  // namespace ruded::crypto
