/*
 * Seals a chapter key to a reader's public key and opens it again, then feeds both directions
 * input they must refuse. The fixture supplies a reader key pair, a chapter key and associated
 * data, which the tests pass through sealing and then opening. Opening needs the matching secret
 * key, the same associated data and both outputs of sealing, the encapsulated key and the
 * ciphertext, at their exact lengths.
 */
#include "native/content/chapter_key_envelope.hpp"

#include <gtest/gtest.h>

#include "native/crypto/hpke.hpp"
#include "native/encoding/hex.hpp"

namespace ruded::content {
namespace {

bool is_crypto_failure(const NativeError& error) {
  return error.kind() == NativeError::Kind::CryptographicOperationFailed;
}

class ChapterKeyEnvelopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed 32-byte seed gives the same reader pair on each run; the 0x22 seed used further down
    // gives a different one.
    auto pair = crypto::hpke_derive_key_pair(Bytes(32, 0x21));
    ASSERT_TRUE(pair);
    reader_ = std::move(*pair);
    chapter_key_.data()[0] = 0xc4;
    chapter_key_.data()[31] = 0x7e;
  }

  crypto::HpkeKeyPair reader_;
  crypto::SecretKey32 chapter_key_;
  const Bytes aad_ = to_bytes("key-envelope associated data");
};

TEST_F(ChapterKeyEnvelopeTest, SealsToThirtyTwoAndFortyEightBytesAndOpens) {
  auto sealed = seal_chapter_key_envelope(reader_.public_key, chapter_key_.view(), aad_);
  ASSERT_TRUE(sealed);
  // 48 is the 32-byte chapter key plus a 16-byte authentication tag.
  static_assert(sizeof(sealed->encapsulated_key) == 32 && sizeof(sealed->ciphertext) == 48);
  auto opened = open_chapter_key_envelope(reader_.secret_key, sealed->encapsulated_key, sealed->ciphertext, aad_);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, chapter_key_);

  // The info string binds the envelope to this use: a plain HPKE open without it fails.
  EXPECT_FALSE(crypto::hpke_open(reader_.secret_key, sealed->encapsulated_key, {}, aad_, sealed->ciphertext));
  auto with_info = crypto::hpke_open(reader_.secret_key, sealed->encapsulated_key, as_bytes(kChapterKeyEnvelopeInfo),
                                     aad_, sealed->ciphertext);
  ASSERT_TRUE(with_info);
  EXPECT_EQ(with_info->size(), 32U);
}

TEST_F(ChapterKeyEnvelopeTest, RefusesLowOrderAndMisSizedRecipientKeys) {
  const Bytes low_order = *encoding::hex_decode("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800");
  const Bytes short_key(reader_.public_key.begin(), reader_.public_key.end() - 1);
  // The first two keys have the right length, so a length check alone would pass them; the others
  // are 31 and 33 bytes long.
  for (const Bytes& key : {low_order, Bytes(32, 0), short_key, Bytes(33, 9)}) {
    const auto sealed = seal_chapter_key_envelope(key, chapter_key_.view(), aad_);
    ASSERT_FALSE(sealed);
    EXPECT_TRUE(is_crypto_failure(sealed.error()));
  }
}

TEST_F(ChapterKeyEnvelopeTest, OpeningRefusesAnyMismatch) {
  auto sealed = seal_chapter_key_envelope(reader_.public_key, chapter_key_.view(), aad_);
  ASSERT_TRUE(sealed);
  const ByteView enc = sealed->encapsulated_key;
  const ByteView ct = sealed->ciphertext;
  Bytes other_aad = aad_;
  other_aad.back() ^= 1;
  auto stranger = crypto::hpke_derive_key_pair(Bytes(32, 0x22));
  ASSERT_TRUE(stranger);

  EXPECT_FALSE(open_chapter_key_envelope(reader_.secret_key, enc, ct, other_aad));
  EXPECT_FALSE(open_chapter_key_envelope(stranger->secret_key, enc, ct, aad_));
  EXPECT_FALSE(open_chapter_key_envelope(reader_.secret_key, enc.first(31), ct, aad_));
  EXPECT_FALSE(open_chapter_key_envelope(reader_.secret_key, enc, ct.first(47), aad_));
  // One byte too many has to be reported as a cryptographic failure, the same kind of error that a
  // bad recipient key gives.
  Bytes longer(ct.begin(), ct.end());
  longer.push_back(0);
  const auto refused = open_chapter_key_envelope(reader_.secret_key, enc, longer, aad_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_crypto_failure(refused.error()));
}

}  // namespace
}  // namespace ruded::content
