#include "native/crypto/ed25519.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <vector>

#include "native/encoding/hex.hpp"

namespace ruded::crypto {
namespace {

Bytes from_hex(std::string_view hex) { return *encoding::hex_decode(hex); }
Bytes32 key(std::string_view hex) {
  Bytes32 out{};
  const Bytes bytes = from_hex(hex);
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// RFC 8032 section 7.1: TEST 1, TEST 2, TEST 3 and TEST SHA(abc).
struct RfcVector {
  std::string_view secret, public_key, message, signature;
};
constexpr RfcVector kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
     "5141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
     "b00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
     "c027beceea1ec40a"},
    {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e"
     "2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17a"
     "d9bef1177331a704"},
};

TEST(Ed25519Test, MatchesRfc8032Vectors) {
  for (const auto& v : kRfc8032) {
    const Bytes32 secret = key(v.secret);
    const Bytes message = from_hex(v.message);
    EXPECT_EQ(encoding::hex_encode(ed25519_public_key(secret)), v.public_key);
    const Ed25519Signature signature = ed25519_sign(secret, message);
    EXPECT_EQ(encoding::hex_encode(signature), v.signature);
    EXPECT_TRUE(ed25519_verify(key(v.public_key), message, signature));
  }
}

TEST(Ed25519Test, SigningKeySignsDeterministicallyAndAgreesWithOneShotForm) {
  const Bytes32 secret = key(kRfc8032[1].secret);
  const Ed25519SigningKey signing_key(secret);
  EXPECT_EQ(signing_key.public_key(), ed25519_public_key(secret));
  const Bytes message = to_bytes("the same message");
  EXPECT_EQ(signing_key.sign(message), signing_key.sign(message));
  EXPECT_EQ(signing_key.sign(message), ed25519_sign(secret, message));
}

TEST(Ed25519Test, RefusesAnyChangeAndWrongLengths) {
  const auto& v = kRfc8032[2];
  const Bytes32 public_key = key(v.public_key);
  const Bytes message = from_hex(v.message);
  const Bytes signature = from_hex(v.signature);
  for (std::size_t i = 0; i < signature.size(); ++i) {
    Bytes changed = signature;
    changed[i] ^= 0x01;
    EXPECT_FALSE(ed25519_verify(public_key, message, changed)) << "signature byte " << i;
  }
  for (std::size_t i = 0; i < public_key.size(); ++i) {
    Bytes32 changed = public_key;
    changed[i] ^= 0x01;
    EXPECT_FALSE(ed25519_verify(changed, message, signature)) << "key byte " << i;
  }
  Bytes longer_message = message;
  longer_message.push_back(0);
  EXPECT_FALSE(ed25519_verify(public_key, longer_message, signature));
  EXPECT_FALSE(ed25519_verify(public_key, message, ByteView(signature).first(63)));
  Bytes longer = signature;
  longer.push_back(0);
  EXPECT_FALSE(ed25519_verify(public_key, message, longer));
}

// Crafted edge cases of the verification rules. Notation: le(n) is n as 32 little-endian
// bytes; p = 2^255 - 19; L = 2^252 + 27742317777372353535851937790883648493.
//   identity  = le(1)                  the neutral point (0, 1), order 1
//   order two = le(p - 1)              the point (0, -1), order 2
// With S = 0 the check is "encode(-[k]A) == R", k = SHA-512(R || A || M) mod L, so these
// signatures hold or fail for reasons that a strict (libsodium-style) verifier would not
// accept; the expected outcomes are those of the cofactorless rules.
constexpr std::string_view kIdentity = "0100000000000000000000000000000000000000000000000000000000000000";
constexpr std::string_view kOrderTwo = "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
constexpr std::string_view kZero = "0000000000000000000000000000000000000000000000000000000000000000";
constexpr std::string_view kOrderL = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";

TEST(Ed25519Test, AppliesTheCofactorlessRulesToCraftedEdgeCases) {
  struct Case {
    std::string_view what;
    std::string_view public_key, message, r, s;
    bool valid;
  };
  const Case cases[] = {
      // A small-order key and R are not refused: -[k]identity = identity = R.
      {"identity key and R", kIdentity, "", kIdentity, kZero, true},
      {"identity key and R, other message", kIdentity, "616263", kIdentity, kZero, true},
      // k = SHA-512(R || A || 0x00) mod L is odd, so -[k]A = A = R.
      {"order-two key and R, k odd", kOrderTwo, "00", kOrderTwo, kZero, true},
      // For the message 0x01 k is even: -[k]A is the identity, not R.
      {"order-two key and R, k even", kOrderTwo, "01", kOrderTwo, kZero, false},
      // S = L satisfies the equation modulo L but is not below L.
      {"S equal to L", kIdentity, "", kIdentity, kOrderL, false},
      // y = p + 1 is reduced to 1 rather than refused: the key decodes to the identity.
      {"key with y = p + 1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "", kIdentity, kZero,
       true},
      // x = 0 with the sign bit set is accepted as x = 0.
      {"identity key with sign bit", "0100000000000000000000000000000000000000000000000000000000000080", "", kIdentity,
       kZero, true},
      // No point has y = 2: the key does not decode.
      {"key that is no point", "0200000000000000000000000000000000000000000000000000000000000000", "", kIdentity, kZero,
       false},
      // R is compared byte for byte: the identity written with y = p + 1 is not its encoding.
      {"non-canonical R", kIdentity, "", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", kZero, false},
  };
  for (const auto& c : cases) {
    Bytes signature = from_hex(c.r);
    const Bytes s = from_hex(c.s);
    signature.insert(signature.end(), s.begin(), s.end());
    EXPECT_EQ(ed25519_verify(key(c.public_key), from_hex(c.message), signature), c.valid) << c.what;
  }
}

// The eight points of small order (canonical encodings), and the six further encodings that
// the lenient decoder reads as one of them. A key A of small order n accepts R = [r]B,
// S = r for any message whose k = SHA-512(R || A || M) is a multiple of n, since then
// [S]B - [k]A = R: trying r = 1, 2, ... forges a signature within a few attempts.
constexpr std::string_view kSmallOrderPoints[] = {
    kIdentity, kOrderTwo, kZero, "0000000000000000000000000000000000000000000000000000000000000080",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"};
constexpr std::string_view kNonCanonicalSmallOrder[] = {
    "0100000000000000000000000000000000000000000000000000000000000080",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"};

// A signature made without any secret, found within 200 attempts.
bool forgeable(const Bytes32& public_key, ByteView message) {
  for (unsigned r = 1; r <= 200; ++r) {
    std::uint8_t scalar[32] = {static_cast<std::uint8_t>(r)};
    Bytes signature(64, 0);
    if (crypto_scalarmult_ed25519_base_noclamp(signature.data(), scalar) != 0) continue;
    std::copy(std::begin(scalar), std::end(scalar), signature.begin() + 32);
    if (ed25519_verify(public_key, message, signature)) return true;
  }
  return false;
}

TEST(Ed25519Test, SmallOrderKeysAreExactlyTheForgeableOnes) {
  std::vector<std::string_view> small(std::begin(kSmallOrderPoints), std::end(kSmallOrderPoints));
  small.insert(small.end(), std::begin(kNonCanonicalSmallOrder), std::end(kNonCanonicalSmallOrder));
  ASSERT_EQ(small.size(), 14u);
  for (std::string_view encoding : small) {
    EXPECT_TRUE(ed25519_has_small_order(key(encoding))) << encoding;
    for (std::string_view message : {"", "00", "01", "616263", "ffffffff"}) {
      EXPECT_TRUE(forgeable(key(encoding), from_hex(message))) << encoding << " / " << message;
    }
  }
  // Ordinary keys, a key that is no point, and y = p + 2 (which reduces to 2).
  std::vector<Bytes32> ordinary;
  for (const auto& v : kRfc8032) ordinary.push_back(key(v.public_key));
  ordinary.push_back(key("0200000000000000000000000000000000000000000000000000000000000000"));
  ordinary.push_back(key("efffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"));
  for (const Bytes32& k : ordinary) {
    EXPECT_FALSE(ed25519_has_small_order(k));
    EXPECT_FALSE(forgeable(k, from_hex("616263")));
  }
}

TEST(Ed25519Test, RefusesSPlusLOfAValidSignature) {
  // TEST 1's S plus L: the same scalar modulo L, and still below 2^256.
  const auto& v = kRfc8032[0];
  Bytes signature = from_hex(v.signature);
  const Bytes order = from_hex(kOrderL);
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = signature[32 + i] + order[i] + carry;
    signature[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(ed25519_verify(key(v.public_key), {}, signature));
}

}  // namespace
}  // namespace ruded::crypto

namespace ruded::crypto {
namespace {

// y = 2 gives an x² that is not a square modulo p; y = 3 and the small-order points do.
TEST(Ed25519CurvePointTest, SquareRootExistsOrNot) {
  const auto with_y = [](std::uint8_t low, std::uint8_t top) {
    Bytes32 key{};
    key[0] = low;
    key[31] = top;
    return key;
  };
  EXPECT_FALSE(ed25519_is_curve_point(with_y(2, 0)));
  EXPECT_FALSE(ed25519_is_curve_point(with_y(2, 0x80)));
  EXPECT_TRUE(ed25519_is_curve_point(with_y(3, 0)));
  EXPECT_TRUE(ed25519_is_curve_point(with_y(1, 0)));     // the identity
  EXPECT_TRUE(ed25519_is_curve_point(with_y(0, 0x80)));  // order 4, sign bit set
  const Bytes32 secret{};
  EXPECT_TRUE(ed25519_is_curve_point(ed25519_public_key(secret)));
}

}  // namespace
}  // namespace ruded::crypto
