// The version order against npm semver's compareBuild, pair by pair; the ties npm makes
// between different build texts are the one difference.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "app/updater/semver.hpp"
#include "semver_cases.hpp"
#include "support/process.hpp"

namespace ruded::app::updater {
namespace {

TEST(SemverNpmTest, SameOrderAsCompareBuild) {
  const auto& texts = test::ascending_versions();
  ruded::testing::ProcessOptions options;
  options.input = nlohmann::json(std::vector<std::string>(texts.begin(), texts.end())).dump();
  const auto node =
      ruded::testing::run_process({"node", std::string(RUDED_TEST_DIR) + "/app/updater/semver_reference.mjs"}, options);
  ASSERT_EQ(node.exit_code, 0) << node.err;
  const auto matrix = nlohmann::json::parse(node.out);
  const auto tied = [](std::string_view a, std::string_view b) {
    return std::ranges::any_of(test::npm_ties(), [&](const auto& t) {
      return (t.first == a && t.second == b) || (t.first == b && t.second == a);
    });
  };
  for (std::size_t i = 0; i < texts.size(); ++i) {
    for (std::size_t j = 0; j < texts.size(); ++j) {
      const auto order = compare_versions(*parse_semantic_version(texts[i]), *parse_semantic_version(texts[j]));
      const int ours = order < 0 ? -1 : (order > 0 ? 1 : 0);
      const int npm = matrix[i][j].get<int>();
      EXPECT_EQ(npm, tied(texts[i], texts[j]) ? 0 : ours) << texts[i] << " vs " << texts[j];
    }
  }
}

}  // namespace
}  // namespace ruded::app::updater
