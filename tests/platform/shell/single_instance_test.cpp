#include "platform/shell/single_instance.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/context/app_identity.hpp"
#include "native/crypto/sha256.hpp"
#include "native/encoding/hex.hpp"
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

// A folder reached through a symlink or spelt with "//" is the same folder: the same id, so
// a second start on it hands over, and the same cache. A canonical spelling keeps the key it
// had, so folders made before keep their cache.
TEST_F(SingleInstanceTest, EverySpellingOfAFolderGivesItsCanonicalId) {
  const std::string base(app::kAppIdentifier);
  const fs::path cache_root = home() / ".cache" / base;
  const fs::path canonical = fs::canonical(root()) / "folders" / base;
  fs::create_directories(canonical);
  fs::create_symlink(canonical, root() / "link");
  fs::create_symlink(fs::canonical(root()) / "folders", root() / "parent-link");
  const std::string id = application_id_for(canonical);
  EXPECT_NE(id, base);
  EXPECT_EQ(id, base + ".f" + encoding::hex_encode(crypto::sha256(as_bytes(canonical.string()))).substr(0, 16));
  const std::vector<fs::path> spellings = {
      root() / "link",
      root() / "parent-link" / base,
      fs::path(canonical.parent_path().string() + "//" + base),
      canonical.parent_path() / "." / base,
      canonical / ".." / base,
  };
  for (const fs::path& spelling : spellings) {
    EXPECT_EQ(application_id_for(spelling), id) << spelling;
    EXPECT_EQ(web_cache_directory(cache_root, spelling), web_cache_directory(cache_root, canonical)) << spelling;
  }

  // The standard folder keeps its plain names through a symlink too.
  const fs::path standard = home() / ".local" / "share" / base;
  fs::create_directories(standard);
  fs::create_symlink(standard, root() / "standard-link");
  for (const fs::path& spelling : {root() / "standard-link", fs::path(home().string() + "/.local//share/" + base)}) {
    EXPECT_EQ(application_id_for(spelling), base) << spelling;
    EXPECT_EQ(web_cache_directory(cache_root, spelling), cache_root / "webview") << spelling;
  }
}

}  // namespace
}  // namespace ruded::platform
