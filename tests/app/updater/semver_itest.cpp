// The version order against npm semver's compareBuild, pair by pair; where npm ties two
// different build texts, the texts decide bytewise.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/updater/semver.hpp"
#include "semver_cases.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace ruded::app::updater {
namespace {

TEST(SemverNpmTest, SameOrderAsCompareBuild) {
  const auto& texts = test::ascending_versions();
  ruded::testing::ProcessOptions options;
  options.input = nlohmann::json(std::vector<std::string>(texts.begin(), texts.end())).dump();
  const auto node =
      ruded::testing::run_process({"node", ruded::testing::test_dir() + "/app/updater/semver_reference.mjs"}, options);
  ASSERT_EQ(node.exit_code, 0) << node.err;
  const auto matrix = nlohmann::json::parse(node.out);
  // Where npm ties two different build texts, they are ordered bytewise.
  const auto build_order = [](std::string_view a, std::string_view b) {
    const auto c = a.substr(a.find('+')).compare(b.substr(b.find('+')));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  };
  for (std::size_t i = 0; i < texts.size(); ++i) {
    for (std::size_t j = 0; j < texts.size(); ++j) {
      const auto order = compare_versions(*parse_semantic_version(texts[i]), *parse_semantic_version(texts[j]));
      const int ours = order < 0 ? -1 : (order > 0 ? 1 : 0);
      if (matrix[i][j].is_null()) continue;  // beyond npm's numbers
      const int npm = matrix[i][j].get<int>();
      if (npm == 0 && i != j) {
        EXPECT_EQ(ours, build_order(texts[i], texts[j])) << texts[i] << " vs " << texts[j];
      } else {
        EXPECT_EQ(npm, ours) << texts[i] << " vs " << texts[j];
      }
    }
  }
}

}  // namespace
}  // namespace ruded::app::updater
