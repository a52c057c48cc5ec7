/*
 * Tests which hash texts and temporary names are recognised, and which files a prune deletes below
 * a root. The two parser tests are tables without a fixture. PruneTest builds a tree in a
 * temporary directory, calls prune_local_blobs or remove_local_blob with scripted file operations,
 * and then checks the result and, where files matter, the disk. A fault has to be set on ops_
 * before the call that should meet it.
 */
#include "native/storage/local_blob_prune.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "native/crypto/sha256.hpp"
#include "native/encoding/hex.hpp"
#include "native/storage/local_blob_store.hpp"
#include "support/async_run.hpp"
#include "support/sandbox.hpp"
#include "support/scripted_file_ops.hpp"

namespace ruded::storage {
namespace {

namespace fs = std::filesystem;

Bytes32 hash_of(std::string_view text) { return crypto::sha256(to_bytes(text)); }
std::string hex(const Bytes32& hash) { return encoding::hex_encode(hash); }
std::string upper(std::string text) {
  // toupper is undefined for negative values other than EOF, so each char goes through unsigned
  // char first.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(ParseBlobHashTest, AcceptsBothCasesAndNamesEachFault) {
  const Bytes32 hash = hash_of("x");
  const std::string lower = hex(hash);
  struct Case {
    std::string text;
    std::string want;  // "ok" or the display text
  };
  // Text that is not hex, through an odd length of 63 or a g, gets the general message; text that
  // decodes is judged by its length. 62 digits give 31 bytes, 66 give 33 and the empty text gives
  // 0, so these three get the 32-byte message.
  const Case cases[] = {
      {lower, "ok"},
      {upper(lower), "ok"},
      {lower.substr(0, 63), "invalid protocol object: invalid blob hash"},
      {lower.substr(0, 62), "invalid protocol object: blob hash must be 32 bytes"},
      {lower + "ab", "invalid protocol object: blob hash must be 32 bytes"},
      {"", "invalid protocol object: blob hash must be 32 bytes"},
      {"g" + lower.substr(1), "invalid protocol object: invalid blob hash"},
  };
  for (const Case& test : cases) {
    auto parsed = parse_blob_hash(test.text);
    EXPECT_EQ(parsed ? std::string("ok") : parsed.error().display(), test.want) << test.text;
    if (parsed) {
      EXPECT_EQ(*parsed, hash) << test.text;
    }
  }
}

TEST(ParseTempBlobNameTest, KnowsOnlyTheWritersOwnNames) {
  const std::string h = hex(hash_of("t"));
  const std::string sub = h.substr(0, 2);
  struct Case {
    std::string name;
    std::string subdirectory;
    bool temporary;
  };
  // The suffix must be two non-empty runs of digits with one dash between them, and
  // 18446744073709551615, the largest 64-bit value, still fits. The hash must be in lower case and
  // the subdirectory exactly its first two characters.
  const Case cases[] = {
      {h + ".tmp-123-0", sub, true},
      {h + ".tmp-1-18446744073709551615", sub, true},
      {h + ".tmp-123-", sub, false},
      {h + ".tmp--0", sub, false},
      {h + ".tmp-12a-0", sub, false},
      {h + ".tmp-1-2-3", sub, false},
      {h + ".tmp-123", sub, false},
      {upper(h) + ".tmp-1-0", upper(sub), false},
      {h + ".tmp-1-0", "zz", false},
      {h + ".tmp-1-0", sub + "x", false},
      {h, sub, false},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(parse_temp_blob_name(test.name, test.subdirectory).has_value(), test.temporary) << test.name;
  }
}

class PruneTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path() / "blobs"; }
  // Puts a file where the layout wants the blob. Its content does not hash to the name, which is
  // enough here because pruning goes by names.
  fs::path blob(const Bytes32& hash) {
    const fs::path path = blob_file_path(root(), hash);
    fs::create_directories(path.parent_path());
    testing::write_file(path, "bytes");
    return path;
  }
  fs::path file(const fs::path& relative) {
    fs::create_directories((root() / relative).parent_path());
    testing::write_file(root() / relative, "other");
    return root() / relative;
  }
  // Passes ops_, so a fault set there reaches the deletions, and gives back the hashes that were
  // deleted.
  Result<std::vector<Bytes32>> prune(std::set<Bytes32> keep) {
    return testing::run_sync(runtime_, prune_local_blobs(root(), std::move(keep), ops_));
  }

  async::Runtime runtime_;
  testing::TempDir dir_;
  testing::ScriptedFileOps ops_;
};

// The fixture does not create root(), so this prune meets a missing directory.
TEST_F(PruneTest, AMissingRootIsNothingToPrune) {
  auto pruned = prune({});
  ASSERT_TRUE(pruned.has_value());
  EXPECT_TRUE(pruned->empty());
}

TEST_F(PruneTest, DeletesOnlyUnkeptBlobsOfTheLayout) {
  const Bytes32 kept = hash_of("kept");
  const Bytes32 dropped = hash_of("dropped");
  const Bytes32 other = hash_of("other");
  const std::string h = hex(other);
  blob(kept);
  const fs::path dropped_path = blob(dropped);

  // Everything that must survive although its hash (if any) is not kept.
  const fs::path survivors[] = {
      file(fs::path(upper(h.substr(0, 2))) / upper(h)),    // upper-case name
      file(fs::path(h.substr(0, 2)) / upper(h)),           // upper-case name, right directory
      file(fs::path("zz") / h),                            // wrong subdirectory
      file(h),                                             // directly in the root
      file(fs::path(h.substr(0, 3)) / h),                  // subdirectory of 3 characters
      file(fs::path(h.substr(0, 2)) / (h + ".tmp-77-3")),  // a write in progress
      file(fs::path(h.substr(0, 2)) / (h + ".tmp-7x-3")),  // odd temporary suffix
      file(fs::path(h.substr(0, 2)) / (h + ".bak")),       // any other suffix
      file(fs::path(h.substr(0, 2)) / "deeper" / h),       // deeper directory
      file(fs::path("outside") / h),                       // a linked file's target
  };
  // A link to a blob file and a linked subdirectory: neither followed nor deleted.
  const fs::path linked_file = root() / h.substr(0, 2) / h;
  fs::create_symlink(root() / "outside" / h, linked_file);
  const Bytes32 behind_link = hash_of("behind a link");
  const std::string b = hex(behind_link);
  const fs::path real_dir = dir_.path() / "elsewhere";
  fs::create_directories(real_dir);
  testing::write_file(real_dir / b, "bytes");
  // The file behind this link has a proper blob name too, so a prune that entered linked
  // directories would delete it outside the root.
  fs::create_directory_symlink(real_dir, root() / b.substr(0, 2));

  auto pruned = prune({kept});
  ASSERT_TRUE(pruned.has_value()) << pruned.error().display();
  EXPECT_EQ(*pruned, std::vector<Bytes32>{dropped});
  EXPECT_FALSE(fs::exists(dropped_path));
  EXPECT_TRUE(fs::exists(blob_file_path(root(), kept)));
  for (const fs::path& survivor : survivors) EXPECT_TRUE(fs::exists(survivor)) << survivor;
  // exists follows links, so the link itself is checked with is_symlink, and its target is among
  // the survivors above.
  EXPECT_TRUE(fs::is_symlink(linked_file));
  EXPECT_TRUE(fs::exists(real_dir / b));
}

TEST_F(PruneTest, AFailedDeletionEndsTheCall) {
  blob(hash_of("a"));
  // A fault returns the errno to fail with, and 0 lets the operation go ahead.
  ops_.set_fault([](const auto& c, int) { return c.op == "remove" ? EACCES : 0; });
  auto pruned = prune({});
  ASSERT_FALSE(pruned.has_value());
  EXPECT_EQ(pruned.error().display(), NativeError::from_errno(EACCES).display());
}

TEST_F(PruneTest, RemovesOneBlob) {
  const Bytes32 hash = hash_of("one");
  // Each call makes a new coroutine. The value says whether a file was removed, so the three calls
  // give false, true and false, and an absent blob is no error.
  auto run = [&] { return testing::run_sync(runtime_, remove_local_blob(root(), hash, ops_)); };
  auto absent = run();
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(*absent);
  blob(hash);
  auto removed = run();
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(*removed);
  auto again = run();
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
}

}  // namespace
}  // namespace ruded::storage
