// Semantic version syntax and order.
#include "app/updater/semver.hpp"

#include <gtest/gtest.h>

#include "semver_cases.hpp"

namespace ruded::app::updater {
namespace {

// Checks the parser and the comparison against a table whose index order is the expected order,
// then against texts that must not parse. Every ordered pair is compared, a version with itself
// included, so equality and both directions are covered.
TEST(SemverTest, TotalOrderOfTheTable) {
  const auto& texts = test::ascending_versions();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto a = parse_semantic_version(texts[i]);
    ASSERT_TRUE(a) << texts[i];
    for (std::size_t j = 0; j < texts.size(); ++j) {
      const auto b = parse_semantic_version(texts[j]);
      EXPECT_EQ(compare_versions(*a, *b), i <=> j) << texts[i] << " vs " << texts[j];
    }
  }
}

TEST(SemverTest, RefusedTexts) {
  for (const std::string_view text :
       {"", "1.4", "v1.4.0", "1.4.0.0", "01.0.0", "1.00.0", "1.0.0-01", "1.0.0-", "1.0.0+", "1.0.0-a..b", "1.0.0+a..b",
        " 1.0.0", "1.0.0 ", "1.0.0-\xce\xb1", "1.0.0-a_b", "18446744073709551616.0.0", "-1.0.0", "1.-0.0", "1..0"}) {
    EXPECT_FALSE(parse_semantic_version(text)) << text;
  }
  // The major is 2^64-1, one below the refused value above. 00a keeps its zeros because it is not
  // all digits, and build identifiers may have them anyway.
  const auto v = parse_semantic_version("18446744073709551615.0.0-00a.1+001.b-c");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, UINT64_MAX);
  EXPECT_EQ(v->pre_release, (std::vector<std::string>{"00a", "1"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"001", "b-c"}));
}

}  // namespace
}  // namespace ruded::app::updater
