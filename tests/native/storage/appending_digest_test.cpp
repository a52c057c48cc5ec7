#include "native/storage/appending_digest.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "native/crypto/sha256.hpp"

namespace ruded::storage {
namespace {

Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 29 + i / 977);
  return bytes;
}

// The digest and the buffer match one-shot hashing whether the bytes fit the capacity given
// (hashed on the thread), pass it midway (the thread catches up, the rest is hashed inline),
// or no capacity was given.
TEST(AppendingDigestTest, MatchesHashingTheWhole) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::size_t size;
    std::size_t piece;
  };
  const Case cases[] = {
      {"fits, background", 4 << 20, 4 << 20, 65'536},
      {"fits with room, odd pieces", 3 << 20, (2 << 20) + 17, 16'411},
      {"passes the capacity midway", kBackgroundDigestMin, (3 << 20) + 5, 65'536},
      {"too small for a thread", 4096, 300'000, 1000},
      {"nothing appended", 2 << 20, 0, 1},
  };
  for (const Case& test : cases) {
    const Bytes whole = pattern(test.size);
    Bytes buffer;
    buffer.reserve(test.capacity);
    AppendingDigest digest(buffer);
    for (std::size_t at = 0; at < whole.size(); at += test.piece) {
      digest.append(ByteView(whole).subspan(at, std::min(test.piece, whole.size() - at)));
    }
    EXPECT_EQ(digest.finish(), crypto::sha256(whole)) << test.name;
    EXPECT_EQ(buffer, whole) << test.name;
  }
}

TEST(AppendingDigestTest, StopsItsThreadWhenAbandoned) {
  Bytes buffer;
  buffer.reserve(2 << 20);
  {
    AppendingDigest digest(buffer);
    digest.append(ByteView(pattern(100'000)));
  }  // destroyed unfinished: joins
  EXPECT_EQ(buffer.size(), 100'000U);
}

}  // namespace
}  // namespace ruded::storage
