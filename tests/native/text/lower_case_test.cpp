#include "native/text/lower_case.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ruded::text {
namespace {

TEST(LowerCaseTest, AppliesTheFullDefaultCaseMapping) {
  struct Case {
    std::string input;
    std::string lower;
  };
  const Case cases[] = {
      {"", ""},
      {"Manga Tag 42!", "manga tag 42!"},
      {"\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9"},                      // ÉTÉ -> été
      {"\xce\xa3\xce\x91\xce\xa3", "\xcf\x83\xce\xb1\xcf\x82"},          // ΣΑΣ -> σας (final sigma)
      {"\xc4\xb0", "i\xcc\x87"},                                         // İ -> i + combining dot above
      {"\xe1\xba\x9e", "\xc3\x9f"},                                      // ẞ -> ß
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},                          // Deseret 𐐀 -> 𐐨 (outside the BMP)
      {"\xe6\xbc\xab\xe7\x94\xbb", "\xe6\xbc\xab\xe7\x94\xbb"},          // 漫画 has no case
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unicode_lower_case(c.input), c.lower) << c.input;
  }
}

TEST(LowerCaseTest, HasNoResultForMalformedText) {
  for (const std::string bad : {"\xff", "a\xc3", "\xed\xa0\x80" /* a surrogate */}) {
    EXPECT_FALSE(unicode_lower_case(bad).has_value());
  }
}

}  // namespace
}  // namespace ruded::text
