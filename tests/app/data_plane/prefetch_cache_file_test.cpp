// The prefetch cache index file at a start, on a real blob directory: what is kept,
// evicted, rewritten and deleted, and that no blob file an index does not list is ever
// deleted (a restored older backup knows fewer chapters than the blob directory holds).
#include "app/data_plane/prefetch_cache_file.hpp"

#include <fstream>
#include <string>
#include <thread>

#include "native/crypto/sha256.hpp"
#include "native/files/optional_file.hpp"
#include "native/records/canonical.hpp"
#include "native/storage/local_blob_store.hpp"
#include "support/file_fixture.hpp"

namespace ruded::app {
namespace {

namespace fs = std::filesystem;
using data_plane::CacheEntry;
using data_plane::CacheIndex;

// Sets only the first and last bytes: `n` is cut to its low 8 bits, so id(1, 256) equals id(1, 0).
// The result is no hash of anything, which makes it fit for content roots and for a blob ID that
// has no file.
Bytes32 id(std::uint8_t lead, std::uint16_t n = 0) {
  Bytes32 value{};
  value[0] = lead;
  value[31] = static_cast<std::uint8_t>(n);
  return value;
}

class PrefetchCacheFileTest : public ruded::testing::FileTest {
 protected:
  fs::path blobs() const { return dir() / "blobs"; }
  fs::path index_path() const { return dir() / "data-plane-cache.cbor"; }

  // A blob file of `size` bytes; its ID.
  Bytes32 blob(std::uint8_t seed, std::size_t size = 10) {
    // The contents are `size` copies of one byte, so the hash depends on both arguments: blob(1)
    // and blob(1, 60) are two different blobs.
    std::string bytes(size, static_cast<char>(seed));
    const Bytes32 hash = crypto::sha256(as_bytes(bytes));
    const fs::path path = storage::blob_file_path(blobs(), hash);
    // An output stream creates no directories, so the parent has to exist first. The temporary
    // stream closes at the end of its statement, which leaves the file complete before the ID is
    // returned.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return hash;
  }
  bool has_blob(const Bytes32& hash) const { return fs::exists(storage::blob_file_path(blobs(), hash)); }

  // The default size matches that of blob(); a test that makes a larger blob passes the same size
  // here. The access time keeps its default until a test sets it.
  CacheEntry entry(const Bytes32& root, const Bytes32& blob_id, std::uint64_t size = 10) {
    CacheEntry e;
    e.content_root = root;
    e.blob_id = blob_id;
    e.size_bytes = size;
    e.hints.prefetched = true;
    return e;
  }

  void write_index(const CacheIndex& index) { write_raw(records::to_canonical_cbor(index).value()); }
  // Writes bytes as they are, so a test can also store an index that does not decode.
  void write_raw(const Bytes& bytes) {
    std::ofstream(index_path(), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Gives nullopt when there is no file. A failed read or decode throws from value() instead, so
  // neither can pass for a missing index.
  std::optional<CacheIndex> read_index() {
    auto bytes = files::read_whole_file(files::system_file_ops(), index_path()).value();
    if (!bytes) return std::nullopt;
    return records::from_canonical_cbor<CacheIndex>(*bytes).value();
  }
  fs::file_time_type index_time() const { return fs::last_write_time(index_path()); }

  // The default budget is 256 MiB, far above the few bytes these tests store, so entries are
  // evicted only where a test passes a smaller one.
  std::expected<CacheIndex, std::string> save(std::set<Bytes32> known, std::uint64_t budget = 268'435'456) {
    return run(save_prefetch_cache_index(dir(), 1'000, budget, blobs(), std::move(known)));
  }
};

TEST_F(PrefetchCacheFileTest, WithoutAnIndexEveryBlobFileStays) {
  // A newer chapter's pages that the known set (from older manifests) does not name.
  const Bytes32 unknown = blob(1);
  const Bytes32 known = blob(2);
  auto index = save({known});
  ASSERT_TRUE(index) << index.error();
  EXPECT_EQ(*index, CacheIndex{});
  EXPECT_TRUE(has_blob(unknown));
  EXPECT_TRUE(has_blob(known));
  // An empty result does not bring an index file into being.
  EXPECT_FALSE(fs::exists(index_path()));
}

TEST_F(PrefetchCacheFileTest, AnUnusableIndexGoesAloneAndItsBlobsStay) {
  const Bytes32 cached = blob(1);
  const Bytes32 other = blob(2);
  CacheIndex listing;
  listing.entries[cached] = entry(id(1), cached);
  CacheIndex broken = listing;
  // The entry still encodes, so this file is refused for its contents and not for its form.
  broken.entries[cached].size_bytes = 0;  // breaks a rule
  // 4 MiB is 4'194'304 bytes; this is one byte more.
  Bytes too_large(4'194'305, 0);
  Bytes non_canonical = records::to_canonical_cbor(listing).value();
  // The bytes before this one are a complete, acceptable index, so the extra byte alone makes the
  // file unusable.
  non_canonical.push_back(0);
  struct Case {
    const char* name;
    Bytes file;
  };
  const std::vector<Case> cases{
      {"over 4 MiB", too_large},
      {"trailing byte", non_canonical},
      {"not CBOR", Bytes{0xff, 0x00}},
      {"breaks a rule", records::to_canonical_cbor(broken).value()},
  };
  for (const auto& c : cases) {
    write_raw(c.file);
    // Nothing is passed as known, so the blobs cannot owe their survival to the known set. The one
    // the index listed and the one it did not both stay.
    auto index = save({});
    ASSERT_TRUE(index) << c.name << ": " << index.error();
    EXPECT_EQ(*index, CacheIndex{}) << c.name;
    EXPECT_FALSE(fs::exists(index_path())) << c.name;
    EXPECT_TRUE(has_blob(cached)) << c.name;
    EXPECT_TRUE(has_blob(other)) << c.name;
  }
}

TEST_F(PrefetchCacheFileTest, KnownContentLeavesTheIndexButKeepsItsFiles) {
  const Bytes32 a = blob(1);
  const Bytes32 b = blob(2);
  CacheIndex stored;
  stored.entries[a] = entry(id(1), a);
  stored.entries[b] = entry(id(1), b);
  write_index(stored);
  // The known set holds blob IDs, not content roots: both entries share the root id(1) and are
  // matched by their own blobs.
  auto index = save({a, b});
  ASSERT_TRUE(index) << index.error();
  EXPECT_EQ(*index, CacheIndex{});
  // A readable index that loses its last entry is rewritten as an empty one; only an unusable
  // index is deleted.
  EXPECT_EQ(read_index(), CacheIndex{});
  EXPECT_TRUE(has_blob(a));
  EXPECT_TRUE(has_blob(b));
}

TEST_F(PrefetchCacheFileTest, EvictedEntriesLoseTheirFilesAndOthersStay) {
  const Bytes32 old_blob = blob(1, 60);
  const Bytes32 recent_blob = blob(2, 50);
  const Bytes32 stray = blob(3);  // in no index and not known
  CacheIndex stored;
  stored.entries[old_blob] = entry(id(1), old_blob, 60);
  stored.entries[recent_blob] = entry(id(2), recent_blob, 50);
  stored.entries[recent_blob].last_accessed_at = 1'000;
  write_index(stored);
  // The entries add up to 60 + 50 = 110 bytes against a budget of 100. Giving up old_blob, whose
  // access time was never set, leaves 50, so recent_blob can stay.
  auto index = save({}, 100);
  ASSERT_TRUE(index) << index.error();
  EXPECT_EQ(index->entries.size(), 1U);
  EXPECT_TRUE(index->entries.contains(recent_blob));
  EXPECT_FALSE(has_blob(old_blob));
  EXPECT_TRUE(has_blob(recent_blob));
  EXPECT_TRUE(has_blob(stray));
  EXPECT_EQ(read_index(), *index);
  // An evicted entry whose file is already gone is no error.
  CacheIndex gone = *index;
  // The total is again 50 + 60 = 110, so this entry is evicted in turn, but no file was ever
  // written for its ID. The result must equal the index of the first pass.
  gone.entries[id(0x77)] = entry(id(1), id(0x77), 60);
  write_index(gone);
  auto again = save({}, 100);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *index);
}

TEST_F(PrefetchCacheFileTest, AnUnchangedIndexIsNotRewritten) {
  const Bytes32 a = blob(1);
  CacheIndex stored;
  stored.entries[a] = entry(id(1), a);
  write_index(stored);
  const auto before = index_time();
  // Without the pause, a rewrite could fall on the same file time as the first write and go
  // unnoticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto index = save({});
  ASSERT_TRUE(index) << index.error();
  EXPECT_EQ(*index, stored);
  EXPECT_EQ(index_time(), before);
}

}  // namespace
}  // namespace ruded::app
