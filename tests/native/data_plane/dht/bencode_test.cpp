/*
 * Pins down what the bencode decoder refuses, how deep it nests and how values are written back.
 * Refusals run as a parameterized test over input and message pairs, while the other tests decode
 * accepted text and encode it again.
 */
#include "native/data_plane/dht/bencode.hpp"

#include <gtest/gtest.h>

namespace ruded::data_plane::dht {
namespace {

struct RefusedCase {
  std::string input;
  std::string message;
};

class BencodeRefusalTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(BencodeRefusalTest, IsRefused) {
  auto decoded = decode_bencode(as_bytes(GetParam().input));
  ASSERT_FALSE(decoded) << GetParam().input;
  // The table holds the message without the common prefix, which is added here.
  EXPECT_EQ(decoded.error().display(), "invalid protocol object: " + GetParam().message);
}

// The number 9223372036854775808 is one above the largest signed 64-bit value. "-1:a" counts as an
// unknown type because a string length must start with a digit. The last input closes all 33
// lists, so depth is its sole defect.
INSTANTIATE_TEST_SUITE_P(
    Strict, BencodeRefusalTest,
    ::testing::Values(
        RefusedCase{"i03e", "bencode number has a leading zero"}, RefusedCase{"i-0e", "bencode has negative zero"},
        RefusedCase{"ie", "bencode has a malformed number"}, RefusedCase{"i1x2e", "bencode has a malformed number"},
        RefusedCase{"i9223372036854775808e", "bencode number is out of range"},
        RefusedCase{"03:abc", "bencode number has a leading zero"},
        RefusedCase{"-1:a", "bencode has an unknown value type"}, RefusedCase{"5:abc", "bencode ends early"},
        RefusedCase{"d1:ai1e1:ai2ee", "bencode dictionary has a duplicate key"},
        RefusedCase{"di1ei2ee", "bencode dictionary key is not a string"},
        RefusedCase{"i1ei2e", "bencode has bytes after its value"}, RefusedCase{"l", "bencode ends early"},
        RefusedCase{"", "bencode ends early"}, RefusedCase{"x", "bencode has an unknown value type"},
        RefusedCase{std::string(33, 'l') + std::string(33, 'e'), "bencode nests too deeply"}));

TEST(BencodeTest, ThirtyTwoLevelsDecodeAndValuesRoundTrip) {
  const std::string deep = std::string(32, 'l') + std::string(32, 'e');
  EXPECT_TRUE(decode_bencode(as_bytes(deep)));
  // The keys are already in order, which is why the encoder can reproduce the text byte for byte.
  // The list also covers an empty string.
  const std::string text = "d1:ai-42e1:bl0:4:spamee";
  auto decoded = decode_bencode(as_bytes(text));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded->find_integer("a"), -42);
  EXPECT_EQ(encode_bencode(*decoded), text);
}

// Key order is not enforced on input, so decoding and encoding again may change the bytes.
TEST(BencodeTest, UnsortedKeysAreReadAndWrittenSorted) {
  auto decoded = decode_bencode(as_bytes("d1:bi2e1:ai1ee"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(encode_bencode(*decoded), "d1:ai1e1:bi2ee");
}

}  // namespace
}  // namespace ruded::data_plane::dht
