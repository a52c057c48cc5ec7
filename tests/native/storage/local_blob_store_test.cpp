/*
 * Exercises LocalBlobStore on a real temporary directory, with ScriptedFileOps between the store
 * and the disk. That object records calls, which shows their order and what was left undone, and
 * it can fail a chosen call with an errno. Tests go through the put, get and contains helpers,
 * then compare the result text, the recorded calls or the files on disk. Where the calls of a
 * later put are judged, the record is cleared first, so that earlier ones don't count.
 */
#include "native/storage/local_blob_store.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "native/crypto/sha256.hpp"
#include "native/encoding/hex.hpp"
#include "support/async_run.hpp"
#include "support/sandbox.hpp"
#include "support/scripted_file_ops.hpp"

namespace ruded::storage {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedFileOps;

const std::string kMismatch = "ciphertext hash does not match its blob id";
const std::string kLimit = "storage error: blob exceeds its read limit";

std::string describe(const NativeError& error) { return error.display(); }

template <class T>
std::string outcome(const Result<T>& result) {
  return result ? std::string("ok") : describe(result.error());
}

Bytes blob_bytes(std::size_t size, std::uint8_t seed = 1) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return bytes;
}

// A file of `size` zero bytes without writing them (sparse).
void zero_file(const fs::path& path, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  // resize_file needs an existing file, so an empty one is made first and then grown.
  std::ofstream(path).close();
  fs::resize_file(path, size);
}

class LocalBlobStoreTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path() / "blobs"; }

  // Takes the id as given, so a test can pass a wrong one; the overload below computes the right
  // one.
  Result<void> put(const Bytes32& hash, const Bytes& bytes) {
    return testing::run_sync(runtime_, store_.put(hash, ByteView(bytes)));
  }
  Result<void> put(const Bytes& bytes) { return put(crypto::sha256(bytes), bytes); }
  Result<Bytes> get(const Bytes32& hash) { return testing::run_sync(runtime_, store_.get(hash)); }
  Result<Bytes> get_limited(const Bytes32& hash, std::uint64_t max) {
    return testing::run_sync(runtime_, store_.get_limited(hash, max));
  }
  Result<bool> contains(const Bytes32& hash) { return testing::run_sync(runtime_, store_.contains(hash)); }

  // Temporary files left anywhere under the root.
  std::vector<fs::path> leftovers() const {
    std::vector<fs::path> found;
    // recursive_directory_iterator throws on a missing directory, and the root may not exist yet.
    if (!fs::exists(root())) return found;
    for (const auto& entry : fs::recursive_directory_iterator(root())) {
      if (entry.path().filename().string().find(".tmp-") != std::string::npos) found.push_back(entry.path());
    }
    return found;
  }

  bool called(const std::string& op, const fs::path& path) const {
    const auto calls = ops_.calls();
    return std::ranges::any_of(calls, [&](const ScriptedFileOps::Call& c) { return c.op == op && c.path == path; });
  }
  // The directories synced, in order (a sync is an open of the directory, then sync).
  std::vector<fs::path> synced_directories() const {
    std::vector<fs::path> synced;
    for (const auto& c : ops_.calls()) {
      // Whether a path is a directory is asked of the disk now, not when the call was made; a
      // temporary file already renamed away counts as none.
      if (c.op == "sync" && fs::is_directory(c.path)) synced.push_back(c.path);
    }
    return synced;
  }

  async::Runtime runtime_;
  testing::TempDir dir_;
  ScriptedFileOps ops_;
  // Declared last because its initialiser uses dir_, through root(), and ops_, and members are
  // built in declaration order.
  LocalBlobStore store_{root(), ops_};
};

TEST_F(LocalBlobStoreTest, RefusesBytesOfAnotherHashTouchingNothing) {
  const Bytes bytes = blob_bytes(100);
  EXPECT_EQ(outcome(put(crypto::sha256(to_bytes("other")), bytes)), kMismatch);
  // The digest is checked before the first file operation, so not even the root directory is made.
  EXPECT_FALSE(fs::exists(root()));
  EXPECT_TRUE(ops_.calls().empty());
}

TEST_F(LocalBlobStoreTest, WritesThroughASyncedTemporaryFileAndMakesEveryNameDurable) {
  const Bytes bytes = blob_bytes(200'000);
  const Bytes32 hash = crypto::sha256(bytes);
  const std::string hex = encoding::hex_encode(hash);
  const fs::path path = root() / hex.substr(0, 2) / hex;
  ASSERT_EQ(outcome(put(hash, bytes)), "ok");
  EXPECT_EQ(testing::read_file(path), std::string(as_text(bytes)));
  EXPECT_TRUE(leftovers().empty());

  // H.tmp-<pid>-<n>: created, written, synced, renamed into place.
  const auto calls = ops_.calls();
  // The rename record holds both names, the temporary one in path and the final one in to, so the
  // temporary name need not be worked out beforehand.
  const auto temporary = std::ranges::find_if(calls, [](const auto& c) { return c.op == "rename"; });
  ASSERT_NE(temporary, calls.end());
  EXPECT_EQ(temporary->to, path);
  const std::string prefix = hex + ".tmp-" + std::to_string(::getpid()) + "-";
  const std::string name = temporary->path.filename().string();
  ASSERT_TRUE(name.starts_with(prefix)) << name;
  // Staying in the blob's own directory keeps the rename within one file system, where it replaces
  // the name atomically.
  EXPECT_EQ(temporary->path.parent_path(), path.parent_path());
  EXPECT_TRUE(called("sync", temporary->path));

  // The parent of each directory made, then the subdirectory after the rename.
  EXPECT_EQ(synced_directories(), (std::vector<fs::path>{dir_.path(), root(), path.parent_path()}));

  // The counter is process-wide and advances by one per temporary file.
  const std::uint64_t first = std::stoull(name.substr(prefix.size()));
  // Without this, the search below would find the first put's rename again.
  ops_.clear();
  const Bytes next = blob_bytes(10, 9);
  ASSERT_EQ(outcome(put(next)), "ok");
  const auto next_calls = ops_.calls();
  const auto next_rename = std::ranges::find_if(next_calls, [](const auto& c) { return c.op == "rename"; });
  ASSERT_NE(next_rename, next_calls.end());
  EXPECT_TRUE(next_rename->path.filename().string().ends_with(".tmp-" + std::to_string(::getpid()) + "-" +
                                                              std::to_string(first + 1)));
}

TEST_F(LocalBlobStoreTest, AStoredBlobIsNotRewritten) {
  const Bytes bytes = blob_bytes(5000);
  ASSERT_EQ(outcome(put(bytes)), "ok");
  const fs::path path = blob_file_path(root(), crypto::sha256(bytes));
  const auto written = fs::last_write_time(path);
  ops_.clear();
  ASSERT_EQ(outcome(put(bytes)), "ok");
  EXPECT_EQ(fs::last_write_time(path), written);
  const auto ops = ops_.ops();
  // A time stamp alone could miss a rewrite within its resolution, so the recorded calls are
  // counted as well.
  EXPECT_EQ(std::ranges::count(ops, "rename"), 0);
  EXPECT_EQ(std::ranges::count(ops, "write"), 0);
}

// What stands under the blob's name before a put, and what the put makes of it.
TEST_F(LocalBlobStoreTest, SettlesWhatStandsUnderTheName) {
  const Bytes bytes = blob_bytes(4096);
  const Bytes32 hash = crypto::sha256(bytes);
  const fs::path path = blob_file_path(root(), hash);
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string want;
    bool read_before_writing;  // the existing object was opened for reading before the rename
  };
  // An object of the right length has to be read and hashed, while 10,000,000 bytes against 4096
  // are wrong by size alone. Opening a FIFO for reading can block until a writer comes, so it must
  // be replaced unopened. A file cannot take the place of a directory, so that put reports the
  // error.
  const Case cases[] = {
      {"altered content of the same length",
       [&] {
         Bytes altered = bytes;
         altered[7] ^= 1;
         testing::write_file(path, as_text(altered));
       },
       "ok", true},
      {"another length: wrong without being read", [&] { testing::write_file(path, std::string(10'000'000, 'x')); },
       "ok", false},
      {"a FIFO: never opened, replaced", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "ok", false},
      {"a directory: cannot be replaced", [&] { fs::create_directories(path / "inner"); }, "Is a directory", false},
  };
  for (const Case& test : cases) {
    fs::remove_all(root());
    // put would make this directory itself, but prepare writes to the name before that.
    fs::create_directories(path.parent_path());
    test.prepare();
    ops_.clear();
    const std::string got = outcome(put(hash, bytes));
    EXPECT_TRUE(got.starts_with(test.want)) << test.name << ": " << got;
    // Checked before the get below, which opens the same path itself.
    EXPECT_EQ(called("open", path), test.read_before_writing) << test.name;
    EXPECT_TRUE(leftovers().empty()) << test.name;
    if (test.want == "ok") {
      EXPECT_EQ(outcome(get(hash)), "ok") << test.name;
    }
  }
}

TEST_F(LocalBlobStoreTest, ReadsWithinTheLimitAndVerifies) {
  const Bytes bytes = blob_bytes(70'000);
  const Bytes32 hash = crypto::sha256(bytes);
  ASSERT_EQ(outcome(put(hash, bytes)), "ok");
  auto exact = get_limited(hash, bytes.size());
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(*exact, bytes);
  // The limit is inclusive: 70,000 passes and 69,999 does not.
  EXPECT_EQ(outcome(get_limited(hash, bytes.size() - 1)), kLimit);

  // Altered on disk: the limit is still tested first, then the digest.
  Bytes altered = bytes;
  // Flips one bit in the last byte, so a digest over less than the whole file would miss it.
  altered[69'999] ^= 0x80;
  testing::write_file(blob_file_path(root(), hash), as_text(altered));
  EXPECT_EQ(outcome(get_limited(hash, bytes.size() - 1)), kLimit);
  EXPECT_EQ(outcome(get(hash)), kMismatch);
  // The next put of the blob mends it.
  ASSERT_EQ(outcome(put(hash, bytes)), "ok");
  EXPECT_EQ(outcome(get(hash)), "ok");
}

TEST_F(LocalBlobStoreTest, GetTakesExactlyTheDefaultLimit) {
  // The zeros in memory serve to work out the id and are not put; the file is made directly, and
  // get must return it whole.
  const Bytes zeros(kDefaultBlobReadLimit, 0);
  const Bytes32 at_limit = crypto::sha256(zeros);
  zero_file(blob_file_path(root(), at_limit), kDefaultBlobReadLimit);
  auto read = get(at_limit);
  ASSERT_TRUE(read.has_value()) << describe(read.error());
  EXPECT_EQ(read->size(), kDefaultBlobReadLimit);

  const Bytes32 over = crypto::sha256(to_bytes("over"));
  zero_file(blob_file_path(root(), over), kDefaultBlobReadLimit + 1);
  // The file's content does not match this id either, so kLimit shows that the size is tested
  // before the digest.
  EXPECT_EQ(outcome(get(over)), kLimit);
}

TEST_F(LocalBlobStoreTest, TheEmptyBlobIsAnEmptyFile) {
  const Bytes empty;
  const Bytes32 hash = crypto::sha256(empty);
  ASSERT_EQ(outcome(put(hash, empty)), "ok");
  EXPECT_EQ(fs::file_size(blob_file_path(root(), hash)), 0U);
  auto read = get_limited(hash, 0);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->empty());
}

TEST_F(LocalBlobStoreTest, AMissingBlobIsAStorageError) {
  auto read = get(crypto::sha256(to_bytes("absent")));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), NativeError::Kind::Storage);
  EXPECT_EQ(describe(read.error()), "storage error: " + NativeError::from_errno(ENOENT).display());
}

TEST_F(LocalBlobStoreTest, ContainsAsksOnlyWhetherSomethingStandsThere) {
  const Bytes bytes = blob_bytes(300);
  const Bytes32 hash = crypto::sha256(bytes);
  ASSERT_EQ(outcome(put(hash, bytes)), "ok");
  testing::write_file(blob_file_path(root(), hash), "altered");
  const Bytes32 as_directory = crypto::sha256(to_bytes("directory"));
  fs::create_directories(blob_file_path(root(), as_directory));
  const Bytes32 under_file = crypto::sha256(to_bytes("under a file"));
  // A plain file now stands where the subdirectory should be, so nothing can be found below it,
  // and contains must answer false rather than fail.
  testing::write_file(blob_file_path(root(), under_file).parent_path(), "not a directory");
  struct Case {
    const char* name;
    Bytes32 hash;
    bool want;
  };
  const Case cases[] = {
      {"altered", hash, true},
      {"a directory", as_directory, true},
      {"absent", crypto::sha256(to_bytes("absent")), false},
      {"subdirectory is a file", under_file, false},
  };
  for (const Case& test : cases) {
    auto present = contains(test.hash);
    ASSERT_TRUE(present.has_value()) << test.name;
    EXPECT_EQ(*present, test.want) << test.name;
  }
  // Absence is an answer, but a status call refused with EACCES is not: the error is passed on
  // rather than turned into false.
  ops_.set_fault([](const ScriptedFileOps::Call& c, int) { return c.op == "status" ? EACCES : 0; });
  EXPECT_EQ(outcome(contains(hash)), NativeError::from_errno(EACCES).display());
}

// Each failing step of a put or get, and what it leaves behind.
TEST_F(LocalBlobStoreTest, ReportsEachFailingStep) {
  const Bytes bytes = blob_bytes(1000);
  const Bytes32 hash = crypto::sha256(bytes);
  const fs::path path = blob_file_path(root(), hash);
  const auto is_temporary = [](const fs::path& p) { return p.filename().string().find(".tmp-") != std::string::npos; };
  const std::string denied = NativeError::from_errno(EACCES).display();
  const std::string io = NativeError::from_errno(EIO).display();
  struct Case {
    const char* name;
    std::function<void()> prepare;
    // Gets each call and returns the errno to fail it with, or 0 to let it through.
    ScriptedFileOps::Fault fault;
    std::string want;
    // Temporary files expected after the put. Only a rename that fails with nothing under the name
    // leaves one; the other rows expect none.
    std::size_t leftovers;
    // Whether a get succeeds afterwards, which needs a file whose digest is right.
    bool stored;
  };
  const Case cases[] = {
      {"directory sync", nullptr,
       [](const auto& c, int) { return c.op == "sync" && fs::is_directory(c.path) ? EIO : 0; }, io, 0, false},
      {"temporary write", nullptr,
       [&](const auto& c, int) { return c.op == "write" && is_temporary(c.path) ? EIO : 0; }, io, 0, false},
      {"temporary sync", nullptr, [&](const auto& c, int) { return c.op == "sync" && is_temporary(c.path) ? EIO : 0; },
       io, 0, false},
      {"temporary close", nullptr,
       [&](const auto& c, int) { return c.op == "close" && is_temporary(c.path) ? EIO : 0; }, io, 0, false},
      {"rename, nothing under the name", nullptr, [](const auto& c, int) { return c.op == "rename" ? EACCES : 0; },
       denied, 1, false},
      {"rename lost to a writer of the same bytes", nullptr,
       [&](const auto& c, int) {
         if (c.op != "rename") return 0;
         // Plays another writer that wins the race: the blob appears just as the store renames,
         // and the rename then fails. The right bytes stand there, so the put is ok and its
         // temporary file is removed.
         testing::write_file(path, as_text(bytes));
         return EACCES;
       },
       "ok", 0, true},
      {"rename lost to other bytes", nullptr,
       [&](const auto& c, int) {
         if (c.op != "rename") return 0;
         // 1000 bytes, the same length as the blob, so the store must go by the digest to refuse
         // them.
         testing::write_file(path, std::string(1000, 'z'));
         return EACCES;
       },
       kMismatch, 0, false},
      {"removing a wrong file", [&] { testing::write_file(path, "wrong"); },
       [&](const auto& c, int) { return c.op == "remove" && c.path == path ? EACCES : 0; }, denied, 0, false},
  };
  for (const Case& test : cases) {
    fs::remove_all(root());
    // Rows without prepare start with no root, so the put has to make the directories, and the
    // first row fails in syncing one.
    if (test.prepare) {
      fs::create_directories(path.parent_path());
      test.prepare();
    }
    ops_.set_fault(test.fault);
    EXPECT_EQ(outcome(put(hash, bytes)), test.want) << test.name;
    // The fault is taken off first, so the get below shows what is on disk and not the fault.
    ops_.set_fault(nullptr);
    EXPECT_EQ(leftovers().size(), test.leftovers) << test.name;
    EXPECT_EQ(outcome(get(hash)) == "ok", test.stored) << test.name;
  }

  // The last row left a wrong file under the name; with no fault set, this put replaces it, so the
  // reads below fail through their faults alone.
  ASSERT_EQ(outcome(put(hash, bytes)), "ok");
  // A failed open is the storage error, a failed read the I/O error.
  ops_.set_fault([&](const auto& c, int) { return c.op == "open" && c.path == path ? EACCES : 0; });
  EXPECT_EQ(outcome(get(hash)), "storage error: " + denied);
  ops_.set_fault([&](const auto& c, int) { return c.op == "read" && c.path == path ? EIO : 0; });
  EXPECT_EQ(outcome(get(hash)), io);
}

}  // namespace
}  // namespace ruded::storage
