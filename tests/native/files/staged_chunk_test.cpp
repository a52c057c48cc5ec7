/*
 * Checks the appending of transfer chunks to a staging file that must already exist. A chunk
 * arrives as Base64 text or as raw bytes, is held against a size limit per chunk and a limit for
 * the whole file, and the answer is the file's new size or an error text. Two of those texts are
 * supplied by the caller, so the tests can tell which bound refused a chunk. Scripted file
 * operations provoke system errors and record the order of calls.
 */
#include "native/files/staged_chunk.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "native/encoding/base64.hpp"
#include "native/files/transfer_limits.hpp"
#include "support/file_fixture.hpp"
#include "support/scripted_file_ops.hpp"

namespace ruded::files {
namespace {

using ruded::testing::read_file;
using ruded::testing::ScriptedFileOps;
using ruded::testing::write_file;

// Expected for a chunk that is itself unacceptable, whatever the file holds; kTooLarge is expected
// when a valid chunk would take the file past its limit.
constexpr std::string_view kInvalid = "The source page chunk is invalid.";
constexpr std::string_view kTooLarge = "Each source page must be between 1 byte and 50 MiB.";

class StagedChunkTest : public ruded::testing::FileTest {
 protected:
  std::filesystem::path staging() const { return dir() / (std::string(64, 'a') + ".source"); }
  // The file has to exist before the first append, because appending does not create it.
  void SetUp() override { write_file(staging(), ""); }

  std::expected<std::uint64_t, std::string> append(std::string_view chunk, std::uint64_t limit = kSourcePageLimitBytes,
                                                   FileOps& ops = system_file_ops(),
                                                   ChunkSync sync = ChunkSync::EachChunk) {
    return run(append_staged_chunk(staging(), chunk, kInvalid, kTooLarge, limit, sync, ops));
  }
  // 0x5a is the letter Z, which is why the tests below look for "ZABC" where a second chunk
  // follows a large one.
  static std::string base64_of_size(std::size_t size) { return encoding::base64_encode(Bytes(size, 0x5a)); }
};

TEST_F(StagedChunkTest, RefusesMalformedOrOversizedChunksLeavingTheFileUnchanged) {
  write_file(staging(), "kept");
  // Each entry breaks one rule. In "QR==", R stands for 17, or 010001; one byte uses only its top
  // two bits, so the last 1 is a stray bit, while "QQ==" is the proper form.
  const std::string cases[] = {
      "",
      std::string(kMaxChunkBase64Chars + 1, 'A'),  // 699,053 characters
      "QQ",                                        // padding missing
      "QR==",                                      // unused bits set
      "QQ==\n",                                    // white space
      base64_of_size(kMaxChunkBytes + 1),          // 699,052 characters, but 524,289 bytes
  };
  // 524,289 bytes are exactly 174,763 groups of three, so they encode to 699,052 characters, as
  // many as the permitted 524,288 bytes with padding. The length of the text cannot tell them
  // apart; the decoded size must be checked too.
  EXPECT_EQ(base64_of_size(kMaxChunkBytes + 1).size(), kMaxChunkBase64Chars);
  for (const auto& chunk : cases) {
    auto result = append(chunk);
    ASSERT_FALSE(result) << chunk.size();
    EXPECT_EQ(result.error(), kInvalid);
  }
  EXPECT_EQ(read_file(staging()), "kept");
}

TEST_F(StagedChunkTest, AcceptsTheLargestChunkAndReturnsTheGrowingSize) {
  const std::string largest = base64_of_size(kMaxChunkBytes);
  EXPECT_EQ(largest.size(), kMaxChunkBase64Chars);
  // Comparing with a plain number also requires success, since a result holding an error never
  // equals a value.
  EXPECT_EQ(append(largest), std::uint64_t{kMaxChunkBytes});
  // "QUJD" decodes to the three bytes ABC, so the answer is the size of the whole file, 524,291,
  // and not that of the chunk.
  EXPECT_EQ(append("QUJD"), std::uint64_t{kMaxChunkBytes + 3});
  EXPECT_TRUE(read_file(staging()).ends_with("ZABC"));
}

TEST_F(StagedChunkTest, AMissingStagingFileMeansTheTransferEnded) {
  std::filesystem::remove(staging());
  auto result = append("QUJD");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Start the file transfer again.");
  EXPECT_FALSE(std::filesystem::exists(staging()));
}

TEST_F(StagedChunkTest, TheLimitMayBeReachedExactlyButNotPassed) {
  // A sparse file of 50 MiB - 10 bytes.
  std::filesystem::resize_file(staging(), kSourcePageLimitBytes - 10);
  // Eleven bytes would pass the limit by one. The refused append must write nothing, or the ten
  // bytes tried afterwards would no longer fit exactly.
  const auto eleven = base64_of_size(11);
  auto refused = append(eleven);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kTooLarge);
  EXPECT_EQ(std::filesystem::file_size(staging()), kSourcePageLimitBytes - 10);
  EXPECT_EQ(append(base64_of_size(10)), kSourcePageLimitBytes);

  const std::uint64_t backup_limit = kPublisherBackupLimitBytes;
  std::filesystem::resize_file(staging(), backup_limit);
  // The limit belongs to the call: with a larger one, a file already full to it refuses even the
  // single byte of "QQ==".
  EXPECT_EQ(append("QQ==", backup_limit).error(), kTooLarge);
}

TEST_F(StagedChunkTest, AFailedWriteOrSyncGivesTheSystemText) {
  for (const char* op : {"write", "sync"}) {
    ScriptedFileOps ops;
    // Every call of the chosen operation fails, and the system's own text must come back in place
    // of kInvalid or kTooLarge.
    ops.set_fault([op](const ScriptedFileOps::Call& call, int) { return call.op == op ? ENOSPC : 0; });
    auto result = append("QUJD", kSourcePageLimitBytes, ops);
    ASSERT_FALSE(result) << op;
    EXPECT_EQ(result.error(), "No space left on device (os error 28)") << op;
  }
}

// A chunk is synced before its append answers unless the caller says not: then the append is
// open, write and close alone.
TEST_F(StagedChunkTest, AChunkIsSyncedOnlyWhenAsked) {
  for (const ChunkSync sync : {ChunkSync::EachChunk, ChunkSync::None}) {
    ScriptedFileOps ops;
    ASSERT_TRUE(append("QUI=", kSourcePageLimitBytes, ops, sync));
    const std::vector<std::string> expected = sync == ChunkSync::None
                                                  ? std::vector<std::string>{"size", "open", "write", "close"}
                                                  : std::vector<std::string>{"size", "open", "write", "sync", "close"};
    EXPECT_EQ(ops.ops(), expected) << (sync == ChunkSync::None ? "none" : "each");
  }
  // "QUI=" is AB, and both rounds append to the same file, so skipping the sync changes nothing in
  // what is written.
  EXPECT_EQ(read_file(staging()), "ABAB");
}

// A chunk that crossed the bridge as bytes meets the same bounds as a Base64 one.
TEST_F(StagedChunkTest, ABytesChunkHasTheBoundsOfABase64One) {
  const auto append_bytes = [this](const Bytes& chunk, std::uint64_t limit = kSourcePageLimitBytes) {
    return run(append_staged_bytes(staging(), chunk, kInvalid, kTooLarge, limit, ChunkSync::None));
  };
  write_file(staging(), "kept");
  for (const std::size_t size : {std::size_t{0}, kMaxChunkBytes + 1}) {
    auto refused = append_bytes(Bytes(size, 0x5a));
    ASSERT_FALSE(refused) << size;
    EXPECT_EQ(refused.error(), kInvalid) << size;
  }
  EXPECT_EQ(read_file(staging()), "kept");
  // The 4 is the length of "kept", which the refused chunks left in place; the three bytes of the
  // next append bring it to 7.
  EXPECT_EQ(append_bytes(Bytes(kMaxChunkBytes, 0x5a)), std::uint64_t{kMaxChunkBytes + 4});
  EXPECT_EQ(append_bytes(Bytes{'A', 'B', 'C'}), std::uint64_t{kMaxChunkBytes + 7});
  EXPECT_TRUE(read_file(staging()).ends_with("ZABC"));

  // With one byte of room left, two bytes are refused and one then fills the file exactly to its
  // limit.
  std::filesystem::resize_file(staging(), kSourcePageLimitBytes - 1);
  EXPECT_EQ(append_bytes(Bytes{1, 2}).error(), kTooLarge);
  EXPECT_EQ(append_bytes(Bytes{1}), kSourcePageLimitBytes);
  std::filesystem::remove(staging());
  EXPECT_EQ(append_bytes(Bytes{1}).error(), "Start the file transfer again.");
}

}  // namespace
}  // namespace ruded::files
