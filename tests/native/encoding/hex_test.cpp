/*
 * Covers the plain hex codec, the strict check for 64 lower-case digits, and parse_hex32, which is
 * lenient about case and surrounding white space and puts the given name into its error text.
 */
#include "native/encoding/hex.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ruded::encoding {
namespace {

const std::string kLower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(HexTest, EncodesLowerCaseAndDecodesEitherCase) {
  const Bytes bytes{0x00, 0xab, 0xff, 0x10};
  EXPECT_EQ(hex_encode(bytes), "00abff10");
  EXPECT_EQ(hex_decode("00ABff10"), bytes);
  EXPECT_FALSE(hex_decode("0").has_value());
  EXPECT_FALSE(hex_decode("0g").has_value());
}

TEST(HexTest, LowerHex64IsExactlySixtyFourLowerCaseDigits) {
  EXPECT_TRUE(is_lower_hex64(kLower));
  std::string upper = kLower;
  // A is a valid digit, so the case alone makes the check fail.
  upper[10] = 'A';
  EXPECT_FALSE(is_lower_hex64(upper));
  EXPECT_FALSE(is_lower_hex64(kLower.substr(1)));
  EXPECT_FALSE(is_lower_hex64(kLower + "0"));
}

TEST(ParseHex32Test, TrimsWhiteSpaceAndAcceptsAnyCase) {
  const auto expected = parse_hex32(kLower, "chapter ID");
  ASSERT_TRUE(expected.has_value());
  std::string upper = kLower;
  // The cast to unsigned char matters: std::toupper is undefined for negative values other than
  // EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string inputs[] = {
      "  " + kLower + "\t",
      kLower + "\n",
      upper,
      "\u3000" + kLower + "\u00a0",  // ideographic space and no-break space are White_Space
  };
  for (const auto& input : inputs) {
    const auto parsed = parse_hex32(input, "chapter ID");
    ASSERT_TRUE(parsed.has_value()) << input;
    EXPECT_EQ(*parsed, *expected);
  }
}

TEST(ParseHex32Test, ReportsHexadecimalBeforeLength) {
  struct Case {
    std::string input;
    std::string error;
  };
  // With 63 digits the text is both odd and too short, and the hexadecimal error wins; 62 digits
  // decode to 31 bytes, so the length is reported. Empty text decodes to zero bytes and is a
  // length error as well. The last input has 32 + 1 + 31 = 64 characters, so its inner space,
  // which trimming leaves alone, is what fails.
  const Case cases[] = {
      {kLower.substr(0, 63), "The chapter ID is not valid hexadecimal."},
      {kLower.substr(0, 62), "The chapter ID must be 32 bytes."},
      {kLower + "00", "The chapter ID must be 32 bytes."},
      {"", "The chapter ID must be 32 bytes."},
      {" \t\n", "The chapter ID must be 32 bytes."},
      {"0x" + kLower, "The chapter ID is not valid hexadecimal."},
      {kLower.substr(0, 32) + " " + kLower.substr(32, 31), "The chapter ID is not valid hexadecimal."},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_hex32(c.input, "chapter ID");
    ASSERT_FALSE(parsed.has_value()) << c.input;
    EXPECT_EQ(parsed.error(), c.error) << c.input;
  }
}

}  // namespace
}  // namespace ruded::encoding
