/*
 * Exercises HPKE key derivation, sealing and opening, first against the RFC 9180 vector and then
 * with altered, malformed and fresh inputs. A recipient pair is derived from a seed, its public
 * key seals, and its secret key opens with the same encapsulated key, info and aad. A fixed
 * ephemeral seed makes sealing repeatable for the vector, while hpke_seal must produce a new
 * encapsulated key per call. Refusals on the open and seal paths are expected to carry the
 * CryptographicOperationFailed kind.
 */
#include "native/crypto/hpke.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native/encoding/hex.hpp"

namespace ruded::crypto {
namespace {

// The two overloads go in opposite directions: text is decoded to bytes, and bytes are encoded to
// text. The argument type picks one, so hex(v.enc) decodes while hex(sealed->ciphertext) encodes.
Bytes hex(std::string_view text) { return encoding::hex_decode(text).value(); }
std::string hex(ByteView bytes) { return encoding::hex_encode(bytes); }
// The text must hold at least 64 hex digits, because the fixed-size span takes 32 bytes from the
// pointer without looking at the vector's length.
SecretKey32 secret(std::string_view text) {
  const Bytes bytes = hex(text);
  return SecretKey32(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

// RFC 9180, Appendix A.2.1: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, ChaCha20Poly1305,
// mode_base (mode 0, kem_id 0x0020, kdf_id 0x0001, aead_id 0x0003); setup and the
// encryption at sequence number 0.
struct Rfc9180BaseVector {
  const char* info = "4f6465206f6e2061204772656369616e2055726e";
  const char* ikm_e = "909a9b35d3dc4713a5e72a4da274b55d3d3821a37e5d099e74a647db583a904b";
  const char* pk_em = "1afa08d3dec047a643885163f1180476fa7ddb54c6a8029ea33f95796bf2ac4a";
  const char* sk_em = "f4ec9b33b792c372c1d2c2063507b684ef925b8c75a42dbcbf57d63ccd381600";
  const char* ikm_r = "1ac01f181fdf9f352797655161c58b75c656a6cc2716dcb66372da835542e1df";
  const char* pk_rm = "4310ee97d88cc1f088a5576c77ab0cf5c3ac797f3d95139c6c84b5429c59662a";
  const char* sk_rm = "8057991eef8f1f1af18f4a9491d16a1ce333f695d4db8e38da75975c4478e0fb";
  // Equal to pk_em, since in DHKEM with X25519 the encapsulated key is the serialized ephemeral
  // public key.
  const char* enc = "1afa08d3dec047a643885163f1180476fa7ddb54c6a8029ea33f95796bf2ac4a";
  const char* pt = "4265617574792069732074727574682c20747275746820626561757479";
  const char* aad0 = "436f756e742d30";
  // Holds 45 bytes: the 29 bytes of pt followed by a 16-byte tag.
  const char* ct0 = "1c5250d8034ec2b784ba2cfd69dbdb8af406cfe3ff938e131f0def8c8b60b4db21993c62ce81883d2dd1b51a28";
};

// Curve25519 points of small order and their non-canonical encodings (RFC 7748 5; the list
// libsodium refuses): X25519 with any clamped scalar gives all zeros for each.
const std::vector<const char*> kLowOrderPoints = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
    "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "0000000000000000000000000000000000000000000000000000000000000080",
};

bool is_crypto_failure(const NativeError& error) {
  return error.kind() == NativeError::Kind::CryptographicOperationFailed;
}

TEST(HpkeTest, DeriveKeyPairMatchesRfc9180) {
  const Rfc9180BaseVector v;
  auto ephemeral = hpke_derive_key_pair(hex(v.ikm_e));
  ASSERT_TRUE(ephemeral);
  EXPECT_EQ(hex(ephemeral->secret_key.view()), v.sk_em);
  EXPECT_EQ(hex(ephemeral->public_key), v.pk_em);
  auto recipient = hpke_derive_key_pair(hex(v.ikm_r));
  ASSERT_TRUE(recipient);
  EXPECT_EQ(hex(recipient->secret_key.view()), v.sk_rm);
  EXPECT_EQ(hex(recipient->public_key), v.pk_rm);

  // A seed one byte below the 32 used above must be refused.
  EXPECT_FALSE(hpke_derive_key_pair(Bytes(31, 1)));
}

TEST(HpkeTest, SealAndOpenMatchRfc9180) {
  const Rfc9180BaseVector v;
  const Bytes ikm_e = hex(v.ikm_e);
  // Supplying the seed fixes the ephemeral key pair, which is what lets both the encapsulated key
  // and the ciphertext be compared with constants.
  auto sealed = hpke_seal_with_ephemeral_seed(std::span<const std::uint8_t, 32>(ikm_e.data(), 32), hex(v.pk_rm),
                                              hex(v.info), hex(v.aad0), hex(v.pt));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(hex(sealed->encapsulated_key), v.enc);
  EXPECT_EQ(hex(sealed->ciphertext), v.ct0);

  auto opened = hpke_open(secret(v.sk_rm), hex(v.enc), hex(v.info), hex(v.aad0), hex(v.ct0));
  ASSERT_TRUE(opened);
  EXPECT_EQ(hex(opened->view()), v.pt);
}

TEST(HpkeTest, OpenRefusesAnyChangedInput) {
  const Rfc9180BaseVector v;
  const SecretKey32 sk = secret(v.sk_rm);
  const Bytes enc = hex(v.enc), info = hex(v.info), aad = hex(v.aad0), ct = hex(v.ct0);
  // Takes the bytes by value, so the flip lands in a copy and enc, info, aad and ct stay valid for
  // the other cases.
  auto flipped = [](Bytes bytes, std::size_t at) {
    bytes[at] ^= 0x01;
    return bytes;
  };
  auto other_key = hpke_derive_key_pair(Bytes(32, 0x33));
  ASSERT_TRUE(other_key);

  struct Case {
    const char* name;
    // Points at a key owned by the enclosing test, so sk and other_key have to outlive the case
    // list.
    const SecretKey32* sk;
    Bytes enc, info, aad, ct;
  };
  // Starting from inputs that open correctly, a case changes one argument, so a success would show
  // that this argument is not bound to the message. Index 6 is the last byte of the 7-byte aad,
  // and ct.size() - 1 lands in the tag. The 15-byte ciphertext cannot even hold the 16-byte tag,
  // so it also covers the length check before decryption.
  const std::vector<Case> cases = {
      {"another recipient key", &other_key->secret_key, enc, info, aad, ct},
      {"encapsulated key altered", &sk, flipped(enc, 0), info, aad, ct},
      {"encapsulated key truncated", &sk, Bytes(enc.begin(), enc.end() - 1), info, aad, ct},
      {"info altered", &sk, enc, flipped(info, 3), aad, ct},
      {"aad altered", &sk, enc, info, flipped(aad, 6), ct},
      {"aad dropped", &sk, enc, info, {}, ct},
      {"ciphertext altered", &sk, enc, info, aad, flipped(ct, 0)},
      {"tag altered", &sk, enc, info, aad, flipped(ct, ct.size() - 1)},
      {"ciphertext truncated", &sk, enc, info, aad, Bytes(ct.begin(), ct.end() - 1)},
      {"shorter than a tag", &sk, enc, info, aad, Bytes(15, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opened = hpke_open(*c.sk, c.enc, c.info, c.aad, c.ct);
    ASSERT_FALSE(opened);
    // Bad lengths, a wrong key and a failed tag all report the same kind, so a caller cannot tell
    // them apart by kind.
    EXPECT_TRUE(is_crypto_failure(opened.error()));
  }
}

TEST(HpkeTest, RefusesLowOrderKeysOnBothSides) {
  auto recipient = hpke_derive_key_pair(Bytes(32, 0x44));
  ASSERT_TRUE(recipient);
  for (const char* point : kLowOrderPoints) {
    SCOPED_TRACE(point);
    // The point stands in for the recipient's public key. The shared secret would be all zeros
    // whatever ephemeral key was drawn, so sealing has to fail instead of using a predictable
    // secret.
    const auto sealed = hpke_seal(hex(point), {}, {}, as_bytes("chapter key"));
    ASSERT_FALSE(sealed);
    EXPECT_TRUE(is_crypto_failure(sealed.error()));
    // Here the point is the encapsulated key. The 48 bytes leave room for a tag and 32 bytes of
    // data, so the ciphertext is not refused for being too short.
    const auto opened = hpke_open(recipient->secret_key, hex(point), {}, {}, Bytes(48, 0));
    ASSERT_FALSE(opened);
    EXPECT_TRUE(is_crypto_failure(opened.error()));
  }
}

TEST(HpkeTest, RefusesRecipientKeysOfTheWrongLength) {
  auto recipient = hpke_derive_key_pair(Bytes(32, 0x55));
  ASSERT_TRUE(recipient);
  for (std::size_t size : {0U, 31U, 33U}) {
    SCOPED_TRACE(size);
    Bytes key(recipient->public_key.begin(), recipient->public_key.end());
    // Size 31 keeps a prefix of a valid key and 33 adds one 0x09 byte, so these sit directly on
    // either side of the required 32.
    key.resize(size, 0x09);
    const auto sealed = hpke_seal(key, {}, {}, as_bytes("x"));
    ASSERT_FALSE(sealed);
    EXPECT_TRUE(is_crypto_failure(sealed.error()));
  }
}

TEST(HpkeTest, FreshSealsUseFreshEphemeralKeysAndOpen) {
  auto recipient = hpke_derive_key_pair(Bytes(32, 0x66));
  ASSERT_TRUE(recipient);
  const Bytes info = to_bytes("info"), aad = to_bytes("aad");
  for (const Bytes& plaintext : {Bytes{}, Bytes(32, 0x77), Bytes(1000, 0x78)}) {
    auto first = hpke_seal(recipient->public_key, info, aad, plaintext);
    auto second = hpke_seal(recipient->public_key, info, aad, plaintext);
    ASSERT_TRUE(first && second);
    // Both seals have identical inputs, so a difference can come only from a newly drawn ephemeral
    // key.
    EXPECT_NE(first->encapsulated_key, second->encapsulated_key);
    // The tag is the whole overhead: an empty plaintext still gives a ciphertext of kHpkeTagSize
    // bytes, and it must open again to an empty result.
    EXPECT_EQ(first->ciphertext.size(), plaintext.size() + kHpkeTagSize);
    auto opened = hpke_open(recipient->secret_key, first->encapsulated_key, info, aad, first->ciphertext);
    ASSERT_TRUE(opened);
    EXPECT_EQ(Bytes(opened->view().begin(), opened->view().end()), plaintext);
  }
}

}  // namespace
}  // namespace ruded::crypto
