// A publisher namespace restored from an older backup, then data seeding started: backups
// carry no page blobs, so the pages of every chapter published after that backup exist only in
// "blobs". The import stops the running data plane first, and the restore task of the next
// start must leave every one of those blobs in place.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "app/data_plane/data_plane_restore.hpp"
#include "app/data_plane/data_plane_status.hpp"
#include "app/data_plane/prefetch_cache_file.hpp"
#include "app/data_plane/start_data_plane.hpp"
#include "app/data_plane/state_files.hpp"
#include "app/device_vault/device_key_store.hpp"
#include "app/key_store/memory_key_store.hpp"
#include "native/crypto/sha256.hpp"
#include "native/storage/local_blob_store.hpp"
#include "support/publisher_device.hpp"
#include "no_dht.hpp"

namespace ruded::app {
namespace older_backup_restore_itest {

namespace fs = std::filesystem;
using boost::asio::ip::udp;

constexpr std::string_view kSecret = "b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2";

using data_plane_testing::NoDhtFactory;

TEST(OlderBackupRestoreTest, StartingAfterTheRestoreKeepsEveryBlob) {
  MemoryKeyStore keys_a;
  MemoryKeyStore keys_b;
  ruded::testing::PublisherDevice a(keys_a);
  ruded::testing::PublisherDevice b(keys_b);
  a.create_publisher(kSecret);
  auto older = a.export_namespace(kSecret);
  ASSERT_TRUE(older) << older.error();
  const std::string backup =
      ruded::testing::read_file(a.data() / "publisher-exports" / (older->export_token + ".zarvovault"));

  // Device b, unlocked, holds the pages of chapters published after that backup.
  keys_b.put(kVaultUnlockEntry, kSecret);
  b.run([](DeviceVault& vault) -> async::awaitable<void> {
    auto writers = co_await vault.lock_writers();
    vault.replace_session(writers, crypto::SecureString(kSecret));
  }(b.device_vault()));
  const fs::path blobs = b.data() / "blobs";
  std::vector<fs::path> pages;
  for (int page = 0; page < 6; ++page) {
    const std::string bytes = "encrypted page " + std::to_string(page);
    pages.push_back(storage::blob_file_path(blobs, crypto::sha256(as_bytes(bytes))));
    fs::create_directories(pages.back().parent_path());
    ruded::testing::write_file(pages.back(), bytes);
  }
  // An index that cannot be read accounts for no file.
  ruded::testing::write_file(b.data() / kCacheIndexFileName, "not an index");

  ReaderNetworkState reader_network;
  std::vector<DataPlaneRestoreJob> jobs;
  DataPlaneStartServices services;
  services.endpoint.dht = std::make_shared<NoDhtFactory>();
  services.endpoint.endpoint_options.ipv4 = udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
  services.endpoint.endpoint_options.ipv6.reset();
  services.spawn_restore = [&jobs](DataPlaneRestoreJob job) { jobs.push_back(std::move(job)); };
  const auto start = [&]() {
    DataPlaneStartInputs inputs{b.data(), b.data_plane(), reader_network, b.content_storage(), b.device_vault(), keys_b};
    return b.run(start_data_plane(std::move(inputs), services));
  };
  auto first = start();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->running);

  // The import stops the running data plane before it replaces the namespace.
  auto restored = b.import_namespace(b.stage(backup), older->recovery_key.view());
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_FALSE(b.run(data_plane_provider_snapshot(b.data_plane())).running);

  auto second = start();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->endpoint_id, first->endpoint_id);
  ASSERT_EQ(jobs.size(), 2U);
  b.run(restore_data_plane(jobs.back()));
  for (const auto& page : pages) EXPECT_TRUE(fs::exists(page)) << page;
  // Only the unreadable index went.
  EXPECT_FALSE(fs::exists(b.data() / kCacheIndexFileName));
  (void)b.run(stop_data_plane(b.data_plane(), reader_network));
}

}  // namespace older_backup_restore_itest
}  // namespace ruded::app
