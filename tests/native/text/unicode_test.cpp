#include "native/text/unicode.hpp"

#include <gtest/gtest.h>

namespace ruded::text {
namespace {

TEST(UnicodeTest, ValidatesUtf8) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},               // é
      {"\xF0\x9F\x98\x80", true},       // U+1F600
      {"\xC0\xAF", false},              // overlong
      {"\xE0\x80\xAF", false},          // overlong
      {"\xED\xA0\x80", false},          // surrogate
      {"\xF4\x90\x80\x80", false},      // above U+10FFFF
      {"\xC3", false},                  // truncated
      {"\x80", false},                  // stray continuation
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
}

TEST(UnicodeTest, LossyDisplayReplacesEachMaximalInvalidSubpartOnce) {
  // Unicode 15 section 3.9, table 3-8: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64
  EXPECT_EQ(utf8_lossy(std::string_view("\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64")),
            "a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd");
  EXPECT_EQ(utf8_lossy(std::string_view("ok")), "ok");
}

TEST(UnicodeTest, CountsScalars) {
  EXPECT_EQ(scalar_count("a\u00e9\U0001F600"), 3u);
  EXPECT_EQ(scalar_count(""), 0u);
}

TEST(UnicodeTest, TrimsExactlyWhiteSpace) {
  EXPECT_EQ(trim_white_space(" \t\n\v\f\r\u0085\u00a0x y\u2028\u3000\u202f"), "x y");
  // U+200B (zero width space) and U+FEFF are not White_Space.
  EXPECT_EQ(trim_white_space("\u200bx\ufeff"), "\u200bx\ufeff");
  EXPECT_EQ(trim_white_space("\u2000\u200a"), "");
  EXPECT_EQ(trim_white_space(""), "");
  // Invalid bytes stop the trim rather than being skipped.
  EXPECT_EQ(trim_white_space(std::string_view(" \xFF ")), std::string_view("\xFF"));
}

}  // namespace
}  // namespace ruded::text
