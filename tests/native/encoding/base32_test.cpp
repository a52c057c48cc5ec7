/*
 * Compares the unpadded lower-case base32 writer with the standard's vectors and with an input
 * that yields each letter of the alphabet once.
 */
#include "native/encoding/base32.hpp"

#include <gtest/gtest.h>

namespace ruded::encoding {
namespace {

// RFC 4648 section 10, in lower case with the "=" padding left off.
TEST(Base32Test, WritesTheRfc4648VectorsLowerCaseUnpadded) {
  struct Vector {
    const char* bytes;
    const char* text;
  };
  // "f" is 01100110: the groups 01100 and 11000, the second filled up with zero bits, are 12 and
  // 24, hence "my".
  const Vector vectors[] = {{"", ""},
                            {"f", "my"},
                            {"fo", "mzxq"},
                            {"foo", "mzxw6"},
                            {"foob", "mzxw6yq"},
                            {"fooba", "mzxw6ytb"},
                            {"foobar", "mzxw6ytboi"}};
  for (const auto& vector : vectors) EXPECT_EQ(base32_lower_unpadded(as_bytes(vector.bytes)), vector.text);
}

TEST(Base32Test, UsesTheWholeAlphabet) {
  // The 5-bit groups 0 to 31 in order.
  const Bytes bytes = {0x00, 0x44, 0x32, 0x14, 0xc7, 0x42, 0x54, 0xb6, 0x35, 0xcf,
                       0x84, 0x65, 0x3a, 0x56, 0xd7, 0xc6, 0x75, 0xbe, 0x77, 0xdf};
  // Twenty bytes are 160 bits, so 32 groups.
  EXPECT_EQ(base32_lower_unpadded(bytes), "abcdefghijklmnopqrstuvwxyz234567");
}

}  // namespace
}  // namespace ruded::encoding
