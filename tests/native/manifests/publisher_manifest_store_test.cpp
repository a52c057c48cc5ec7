/*
 * Checks that storing a publisher manifest writes its canonical bytes under its hash, creates the
 * directory when needed and reports failures as results. The first test reads the stored files
 * back through the history loader, so writer and reader must agree on names and bytes. The
 * durability test passes in scripted file operations and inspects the recorded calls, because the
 * order of sync and rename cannot be seen from the files left behind.
 */
#include "native/manifests/publisher_manifest_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "native/manifests/manifest_history.hpp"
#include "support/file_fixture.hpp"
#include "support/scripted_file_ops.hpp"
#include "support/test_publisher.hpp"

namespace ruded::manifests {
namespace {

class PublisherManifestStoreTest : public ruded::testing::FileTest {
 protected:
  ruded::testing::TestPublisher publisher_;
};

TEST_F(PublisherManifestStoreTest, StoresEachManifestUnderItsHashCreatingTheDirectory) {
  const auto data_dir = dir() / "app-data";
  const auto first = ruded::testing::sign_with(publisher_.root(), v1::kPublisherManifestKind,
                                               publisher_.publisher_payload(1, std::nullopt));
  const auto second = ruded::testing::sign_with(publisher_.root(), v1::kPublisherManifestKind,
                                                publisher_.publisher_payload(2, ruded::testing::hash_of(first)));
  // Storing the first manifest again must succeed and return the same hash; as the name depends
  // only on the object, two files remain after three writes.
  for (const auto& object : {first, second, first}) {
    auto hash = run(store_publisher_manifest(data_dir, std::string(kPublisherManifestDir), object));
    ASSERT_TRUE(hash) << hash.error();
    EXPECT_EQ(*hash, encoding::hex_encode(ruded::testing::hash_of(object)));
    EXPECT_EQ(ruded::testing::read_file(data_dir / kPublisherManifestDir / (*hash + ".cbor")),
              as_text(ruded::testing::canonical_bytes(object)));
  }
  EXPECT_EQ(names_in(data_dir / kPublisherManifestDir).size(), 2u);
  // What was stored reads back as the chain.
  const PublisherAuthority authority{publisher_.root_public_key(), publisher_.publisher_id(), {}, {}};
  EXPECT_EQ(load_publisher_manifest_history(data_dir, authority).value(), (std::vector{first, second}));
}

// The first manifest makes the directory, and the data directory that now holds it is synced
// before the manifest is renamed into it: else a power loss could take the directory, and the
// manifest with it, although the write reported success.
TEST_F(PublisherManifestStoreTest, TheDirectoryItMakesIsMadeDurableBeforeTheFirstManifest) {
  const auto data_dir = dir() / "app-data";
  // Made beforehand, so the manifest directory is the only new entry whose survival is at stake.
  std::filesystem::create_directories(data_dir);
  const auto object = ruded::testing::sign_with(publisher_.root(), v1::kPublisherManifestKind,
                                                publisher_.publisher_payload(1, std::nullopt));
  ruded::testing::ScriptedFileOps ops;
  ASSERT_TRUE(run(store_publisher_manifest(data_dir, std::string(kPublisherManifestDir), object, ops)));
  const auto calls = ops.calls();
  const auto synced = std::find_if(calls.begin(), calls.end(), [&](const auto& call) {
    return call.op == "sync" && call.path == data_dir;
  });
  const auto renamed = std::find_if(calls.begin(), calls.end(), [](const auto& call) { return call.op == "rename"; });
  // Needed for the comparison below: without a rename, renamed would be the end, and any sync
  // found would count as earlier.
  ASSERT_NE(renamed, calls.end());
  // Also fails when the data directory was never synced, because synced is then the end and cannot
  // come before the rename.
  EXPECT_LT(synced, renamed) << "the data directory was not synced after the manifest directory was made";
  // Once it exists nothing but the manifest's own directory is synced.
  ops.clear();
  const auto second = ruded::testing::sign_with(publisher_.root(), v1::kPublisherManifestKind,
                                                publisher_.publisher_payload(2, ruded::testing::hash_of(object)));
  ASSERT_TRUE(run(store_publisher_manifest(data_dir, std::string(kPublisherManifestDir), second, ops)));
  for (const auto& call : ops.calls()) {
    // Syncs of the manifest file itself are passed over; is_directory is also false for a path
    // that no longer exists after a rename.
    if (call.op == "sync" && std::filesystem::is_directory(call.path)) {
      EXPECT_EQ(call.path, data_dir / kPublisherManifestDir);
    }
  }
}

TEST_F(PublisherManifestStoreTest, ReportsADirectoryThatCannotBeMade) {
  // A regular file stands where the data directory should be, so no directory can be created
  // beneath it; on Linux that is error 20, ENOTDIR.
  ruded::testing::write_file(dir() / "file", "in the way");
  const auto object = ruded::testing::sign_with(publisher_.root(), v1::kPublisherManifestKind,
                                                publisher_.publisher_payload(1, std::nullopt));
  auto hash = run(store_publisher_manifest(dir() / "file", std::string(kPublisherManifestDir), object));
  ASSERT_FALSE(hash);
  EXPECT_EQ(hash.error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace ruded::manifests
