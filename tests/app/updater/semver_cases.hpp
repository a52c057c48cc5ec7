// Version texts in ascending order (each below the next), shared by the order test and its
// check against npm semver.
#pragma once

#include <string_view>
#include <vector>

namespace ruded::app::updater::test {

inline const std::vector<std::string_view>& ascending_versions() {
  static const std::vector<std::string_view> v = {
      // Semantic Versioning 2.0.0, section 11.
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
      "1.0.0",
      // Build metadata breaks ties: none first, then identifier by identifier.
      "1.0.0+001", "1.0.0+001.0", "1.0.0+1", "1.0.0+1.0", "1.0.0+2", "1.0.0+10", "1.0.0+a", "1.0.0+a-b", "1.0.0+b",
      "1.0.1-0", "1.0.1-1", "1.0.1-a", "1.0.1-a.0", "1.0.1", "1.1.0", "1.10.0", "2.0.0-x.7.z.92",
      "2.0.0+99999999999999999999", "18446744073709551615.0.0"};
  return v;
}

}  // namespace ruded::app::updater::test
