/*
 * Checks that replacing a file through a caller's fill function is all or nothing. The fill gets a
 * descriptor and writes the new contents while the target keeps the old ones; the target changes
 * only once the fill and the later steps have succeeded. Real files show the contents, mode and
 * leftover names, scripted file operations make a chosen step fail, and a pair of promises holds
 * one replacement open while another file is written.
 */
#include "native/files/atomic_replace.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "native/files/state_file.hpp"
#include "support/file_fixture.hpp"
#include "support/scripted_file_ops.hpp"

namespace ruded::files {
namespace {

using ruded::testing::read_file;
using ruded::testing::ScriptedFileOps;
using ruded::testing::write_file;

constexpr auto kGenerousWait = std::chrono::seconds(10);

class ReplaceFileAsyncTest : public ruded::testing::FileTest {};

// A blob written in pieces: while it is being written the target keeps its old contents, and
// afterwards it holds every piece, private, with no temporary file left.
TEST_F(ReplaceFileAsyncTest, WritesPieceByPieceAndReplacesTheTargetWhole) {
  const auto target = dir() / "blob.bin";
  write_file(target, "old blob");
  // 64 pieces of 64 KiB make 4 MiB, enough separate writes to look at the target many times along
  // the way.
  constexpr std::size_t kPiece = 64 * 1024;
  constexpr int kPieces = 64;
  std::vector<std::uint8_t> piece(kPiece);
  bool target_kept_while_writing = true;
  FillFile fill = [&](int fd) -> Result<void> {
    for (int i = 0; i < kPieces; ++i) {
      std::fill(piece.begin(), piece.end(), static_cast<std::uint8_t>(i));
      if (auto written = write_all(system_file_ops(), fd, piece); !written) return written;
      // Gathered in a flag because the fill has to return a Result; the flag stays false once any
      // look has found other contents.
      target_kept_while_writing = target_kept_while_writing && read_file(target) == "old blob";
    }
    return {};
  };
  ASSERT_TRUE(run(replace_file_async(target, std::move(fill))));
  EXPECT_TRUE(target_kept_while_writing);
  const std::string contents = read_file(target);
  ASSERT_EQ(contents.size(), kPiece * kPieces);
  for (int i = 0; i < kPieces; ++i) {
    // Each piece is filled with its own number, so its first byte shows lost or misplaced pieces:
    // piece 3 starts at 196608 and must hold 3.
    EXPECT_EQ(static_cast<unsigned char>(contents[static_cast<std::size_t>(i) * kPiece]), i) << i;
  }
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{"blob.bin"});
}

TEST_F(ReplaceFileAsyncTest, AFailingFillOrStepKeepsTheTargetAndLeavesNothingBehind) {
  const auto target = dir() / "blob.bin";
  struct Case {
    const char* name;
    bool fill_fails;
    // With one write in the fill the calls are numbered open 1, write 2, sync 3, close 4 and
    // rename 5.
    int failing_call;  // of open, write, sync, close, rename; 0: none
  };
  const Case cases[] = {{"fill", true, 0}, {"open", false, 1}, {"sync", false, 3}, {"rename", false, 5}};
  for (const Case& c : cases) {
    write_file(target, "old blob");
    ScriptedFileOps ops;
    if (c.failing_call > 0) ops.fail_call(c.failing_call, EIO);
    FillFile fill = [&](int fd) -> Result<void> {
      // Goes through the scripted operations too, so it counts as call 2; otherwise sync and
      // rename would have other numbers than the table says.
      if (auto written = write_all(ops, fd, as_bytes("new")); !written) return written;
      if (c.fill_fails) return fail(NativeError::storage("blob source ended early"));
      return {};
    };
    auto result = run(replace_file_async(target, std::move(fill), ops));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().display(),
              c.fill_fails ? "storage error: blob source ended early" : "Input/output error (os error 5)")
        << c.name;
    EXPECT_EQ(read_file(target), "old blob") << c.name;
    EXPECT_EQ(names_in(dir()), std::vector<std::string>{"blob.bin"}) << c.name;
  }
}

TEST_F(ReplaceFileAsyncTest, AnUnusableTargetNeverCallsTheFill) {
  bool called = false;
  FillFile fill = [&](int) -> Result<void> {
    called = true;
    return {};
  };
  // The root directory has no parent in which a temporary file could be placed, so the refusal
  // comes before any contents are produced.
  auto result = run(replace_file_async("/", std::move(fill)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "state file has no parent");
  EXPECT_FALSE(called);
}

// A long blob write holds no lock that the vault's writer waits for: the vault is replaced
// while the blob's fill is still running.
TEST_F(ReplaceFileAsyncTest, AStateFileWriteDoesNotWaitForALongReplacement) {
  std::promise<void> filling;
  std::promise<void> vault_written;
  auto vault_done = vault_written.get_future();
  bool vault_landed_during_fill = false;
  FillFile fill = [&](int fd) -> Result<void> {
    filling.set_value();
    // The limited wait keeps a shared lock from hanging the test: the vault write would be stuck
    // behind this fill, the wait would run out after 10 seconds and the flag would stay false.
    vault_landed_during_fill = vault_done.wait_for(kGenerousWait) == std::future_status::ready;
    return write_all(system_file_ops(), fd, as_bytes("blob"));
  };
  // Started without waiting for it, since the test thread has to write the vault in the meantime.
  auto blob = boost::asio::co_spawn(runtime_.executor(), replace_file_async(dir() / "blob.bin", std::move(fill)),
                                    boost::asio::use_future);
  // The vault write may begin only once the fill is running; started earlier, it could finish
  // first and prove nothing.
  ASSERT_EQ(filling.get_future().wait_for(kGenerousWait), std::future_status::ready);
  EXPECT_TRUE(run(write_state_file(dir() / "author.vault", as_bytes("vault"))));
  vault_written.set_value();
  // Waits for the replacement to end, after which the flag set inside the fill can be read.
  EXPECT_TRUE(blob.get());
  EXPECT_TRUE(vault_landed_during_fill);
  EXPECT_EQ(read_file(dir() / "blob.bin"), "blob");
  EXPECT_EQ(read_file(dir() / "author.vault"), "vault");
}

}  // namespace
}  // namespace ruded::files
