// Semantic versions (SemVer 2.0.0) as the updater reads and orders them.
//
// Syntax: MAJOR.MINOR.PATCH, decimal without leading zeros and below 2^64, optionally
// "-" and dot-separated pre-release identifiers ([0-9A-Za-z-]+, numeric ones without
// leading zeros) and "+" and dot-separated build identifiers ([0-9A-Za-z-]+). No "v", no
// white space.
//
// Order: core numbers, then pre-release by the standard's precedence (none above some;
// numeric identifiers numerically and below alphanumeric ones, which compare bytewise; a
// shorter list of equal identifiers first). Versions equal so far are ordered by build
// metadata as npm semver's compareBuild does (no build first; then the first pair of
// identifiers whose texts differ, compared as pre-release identifiers are; a list that ends
// first sorts first) and, where npm answers a tie ("+001" and "+1", "+001" and "+1.0"), by
// the build texts bytewise, so two different texts never compare equal: each signed version
// text has exactly one place in the order.
//
// Pure values; any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ruded::app::updater {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;
};

// nullopt when `text` is not a version in the syntax above.
[[nodiscard]] std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

[[nodiscard]] std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace ruded::app::updater
