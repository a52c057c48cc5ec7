// The restore's last phase at a data-plane start: the prefetch cache's complete roots are
// registered least recently used first, each making room by giving up other prefetched
// content (never published content), and a root that cannot be registered leaves its
// message under its own key. The start-up sweep runs before it, as at a program start, and
// takes none of the prefetched blobs.
#include "app/data_plane/data_plane_restore.hpp"

#include "data_plane_run_fixture.hpp"

#include <filesystem>
#include <string>

#include "app/data_plane/prefetch_cache_file.hpp"
#include "app/shell/left_over_transfers.hpp"
#include "app/state/author_network_state.hpp"
#include "app/state/content_storage_state.hpp"
#include "native/records/canonical.hpp"
#include "native/storage/local_blob_store.hpp"
#include "support/sandbox.hpp"

namespace ruded::app {
namespace prefetch_restore_test {

namespace fs = std::filesystem;
using data_plane_testing::numbered;

class PrefetchRestoreTest : public data_plane_testing::DataPlaneRunTest {
 protected:
  fs::path data() const { return dir_.path() / "data"; }

  // A prefetched root of one blob, complete in the index, last used at `used`; the blob is
  // on disk and, unless `servable` is false, in the store the data server reads.
  Bytes32 prefetched(std::uint16_t n, std::uint64_t used, bool servable = true) {
    const Bytes32 root = numbered(n, 0x70);
    Bytes bytes(96);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(n * 13 + i);
    const Bytes32 blob = crypto::sha256(bytes);
    const fs::path file = storage::blob_file_path(data() / "blobs", blob);
    fs::create_directories(file.parent_path());
    ruded::testing::write_file(file, as_text(bytes));
    files_.push_back(file);
    if (servable) blobs_->add(blob, bytes);
    data_plane::CacheEntry entry;
    entry.content_root = root;
    entry.blob_id = blob;
    entry.size_bytes = bytes.size();
    entry.last_accessed_at = used;
    entry.hints.prefetched = true;
    index_.entries[blob] = entry;
    index_.complete_content_roots.insert(root);
    return root;
  }

  std::map<Bytes32, bool> held() {
    std::map<Bytes32, bool> roots;
    for (const auto& [root, registration] : registered_content()) roots[root] = registration.prefetched;
    return roots;
  }

  data_plane::CacheIndex index_;
  std::vector<fs::path> files_;
};

TEST_F(PrefetchRestoreTest, LeastRecentlyUsedFirstGivingUpOnlyPrefetchedContent) {
  fs::create_directories(data());
  start_run();
  use_provider_file(data() / "data-plane-providers.cbor");
  // Thirty published roots leave room for two more.
  for (std::uint16_t n = 0; n < 30; ++n) {
    const Bytes32 root = numbered(n);
    ASSERT_EQ(run(register_content_blobs(root, {add_blob(root, static_cast<std::uint8_t>(n))}, generation(), state_,
                                         false)),
              true);
  }
  const Bytes32 unservable = prefetched(1, 10, false);
  const Bytes32 oldest = prefetched(2, 50);
  const Bytes32 old = prefetched(3, 100);
  const Bytes32 recent = prefetched(4, 200);
  const Bytes32 latest = prefetched(5, 300);
  ruded::testing::write_file(data() / kCacheIndexFileName, as_text(records::to_canonical_cbor(index_).value()));
  // What an earlier run left in the staging areas.
  fs::create_directories(data() / "chapter-imports");
  ruded::testing::write_file(data() / "chapter-imports" / (std::string(64, 'b') + ".source"), "upload");

  ContentStorageState storage;
  AuthorNetworkState network;
  const auto swept = run(sweep_left_over_transfers(storage, network, data()));
  EXPECT_EQ(swept.chapter_imports, 1u);
  run(restore_data_plane(DataPlaneRestoreJob{data(), state_, generation(), storage, 1ull << 30}));

  // oldest and old took the two free places; recent gave up oldest, latest gave up old.
  const auto roots = held();
  for (std::uint16_t n = 0; n < 30; ++n) EXPECT_EQ(roots.at(numbered(n)), false) << n;
  EXPECT_EQ(roots.size(), 32u);
  EXPECT_TRUE(roots.at(recent));
  EXPECT_TRUE(roots.at(latest));
  EXPECT_FALSE(roots.contains(oldest));
  EXPECT_FALSE(roots.contains(old));
  EXPECT_FALSE(roots.contains(unservable));

  const auto errors = registration_errors();
  ASSERT_TRUE(errors.contains(unservable));
  EXPECT_TRUE(errors.at(unservable).starts_with(
      "Prefetch cache registration skipped: Prefetched content was downloaded, but provider registration failed: "))
      << errors.at(unservable);
  EXPECT_EQ(errors.size(), 1u);

  // Given up for sharing, not deleted: every prefetched blob is still on disk and indexed.
  for (const auto& file : files_) EXPECT_TRUE(fs::exists(file)) << file;
  auto bytes = files::read_whole_file(files::system_file_ops(), data() / kCacheIndexFileName).value();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(records::from_canonical_cbor<data_plane::CacheIndex>(*bytes).value().entries.size(), 5u);
}

}  // namespace prefetch_restore_test
}  // namespace ruded::app
