/*
 * Checks that secret-holding memory is cleared on request and on move, and that SHA-256 and the
 * random source behave as callers expect. The wipe tests first store nonzero data, so that zeros
 * afterwards prove a write.
 */
#include "native/crypto/secure_buffer.hpp"

#include <gtest/gtest.h>

#include "native/crypto/random.hpp"
#include "native/crypto/sha256.hpp"
#include "native/encoding/hex.hpp"

namespace ruded::crypto {
namespace {

TEST(SecureBufferTest, ClearReleasesEverything) {
  SecureBuffer buffer(as_bytes("secret"));
  buffer.append(as_bytes(" more"));
  EXPECT_EQ(buffer.text_view(), "secret more");
  buffer.clear();
  EXPECT_TRUE(buffer.empty());
}

TEST(SecureBufferTest, WipeStringCoversSpareCapacity) {
  std::string text(100, 'k');
  text.resize(3);
  // Shrinking keeps the allocation, so old 'k' bytes remain from index 4 on, beyond the terminator
  // at index 3. The pointer lets the loop look at them.
  const char* data = text.data();
  wipe_string(text);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(data[i], 0) << i;
}

TEST(SecretArrayTest, MoveWipesTheSource) {
  SecretArray<4> a;
  a.data()[0] = 7;
  SecretArray<4> b(std::move(a));
  EXPECT_EQ(b.data()[0], 7);
  EXPECT_EQ(a.data()[0], 0);  // NOLINT(bugprone-use-after-move): the wipe is the point
}

TEST(CryptoTest, Sha256MatchesFips180Vectors) {
  EXPECT_EQ(encoding::hex_encode(sha256(as_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 incremental;
  incremental.update(as_bytes("a"));
  incremental.update(as_bytes("bc"));
  EXPECT_EQ(incremental.finish(), sha256(as_bytes("abc")));
  // Finishing resets the hasher: a second finish without an update yields the digest of the empty
  // message.
  EXPECT_EQ(encoding::hex_encode(incremental.finish()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(CryptoTest, RandomBytesDiffer) {
  auto a = random_bytes32();
  auto b = random_bytes32();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace ruded::crypto
