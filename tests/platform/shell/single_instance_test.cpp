#include "platform/shell/single_instance.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/context/app_identity.hpp"
#include "support/sandbox.hpp"

namespace ruded::platform {
namespace {

namespace fs = std::filesystem;

// Each data folder has its own application id and its own web cache; the standard folder
// keeps the plain names that desktop files and the manual page give.
class SingleInstanceTest : public testing::SandboxedTest {};

TEST_F(SingleInstanceTest, EachDataFolderHasItsOwnApplicationIdAndWebCache) {
  const std::string base(app::kAppIdentifier);
  const fs::path cache_root = home() / ".cache" / base;
  const fs::path standard = home() / ".local" / "share" / base;
  EXPECT_EQ(application_id_for(standard), base);
  EXPECT_EQ(web_cache_directory(cache_root, standard), cache_root / "webview");

  const std::vector<fs::path> folders = {standard, fs::path("/srv/shared") / base, fs::path("/tmp/test-1") / base,
                                         fs::path("/tmp/test-2") / base};
  std::set<std::string> ids;
  std::set<fs::path> caches;
  for (const fs::path& folder : folders) {
    const std::string id = application_id_for(folder);
    ids.insert(id);
    const fs::path cache = web_cache_directory(cache_root, folder);
    caches.insert(cache);
    EXPECT_EQ(cache.parent_path(), cache_root) << folder;
    if (folder != standard) {
      EXPECT_EQ(id.size(), base.size() + 2 + 16) << folder;
      EXPECT_EQ(cache.filename().string(), "webview" + id.substr(base.size())) << folder;
    }
  }
  EXPECT_EQ(ids.size(), folders.size());
  EXPECT_EQ(caches.size(), folders.size());
}

}  // namespace
}  // namespace ruded::platform
