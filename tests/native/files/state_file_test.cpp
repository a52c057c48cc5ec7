/*
 * Checks that writing a state file replaces it whole or leaves the old one in place, both on a
 * real directory and through a file layer that records calls and injects errors. Most tests run
 * one write to its end through the fixture's helper, then look at the target, its mode and what
 * else is left in the directory. One wrapper around the recording layer measures whether
 * concurrent writes overlap. Tests that predict a temporary file's name draw from the process-wide
 * sequence first, so nothing else may draw from it before the write.
 */
#include "native/files/state_file.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <cerrno>
#include <future>
#include <string>
#include <vector>

#include "native/files/atomic_replace.hpp"
#include "native/files/process_sequence.hpp"
#include "support/file_fixture.hpp"
#include "support/scripted_file_ops.hpp"

namespace ruded::files {
namespace {

using ruded::testing::read_file;
using ruded::testing::ScriptedFileOps;
using ruded::testing::write_file;

class StateFileTest : public ruded::testing::FileTest {
 protected:
  // run hands back the finished Result, so the path and the view over contents have to live only
  // for the length of this call. Without an ops argument the write goes to the real file system.
  Result<void> write(const std::filesystem::path& path, std::string_view contents, FileOps& ops = system_file_ops()) {
    return run(write_state_file(path, as_bytes(contents), ops));
  }
};

TEST_F(StateFileTest, ReplacesTheTargetWholeWithAPrivateFileAndNoLeftovers) {
  const auto target = dir() / "author-drafts.json";
  // The old contents are longer than the new ones, so overwriting in place without truncation
  // would leave a tail and fail the comparison below.
  write_file(target, "old contents that are longer");
  ASSERT_TRUE(write(target, "new"));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{"author-drafts.json"});

  // Empty contents are a valid state: the target must stay as a file of length zero, not
  // disappear.
  ASSERT_TRUE(write(target, ""));
  EXPECT_EQ(read_file(target), "");
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{"author-drafts.json"});
}

TEST_F(StateFileTest, WritesThroughANamedTemporaryFileSyncedBeforeAndAfterTheRename) {
  // This literal fixes the format that the prefix check below and the two tests with a planted
  // temporary file rely on: a dot, the target's name, then process id and sequence number.
  EXPECT_EQ(temporary_file_name("author-drafts.json", 4242, 7), ".author-drafts.json.tmp-4242-7");

  ScriptedFileOps ops;
  const auto target = dir() / "author-drafts.json";
  // The drawn value is a lower bound. The write draws its own number later, so the one in its
  // temporary name must be greater.
  const std::uint64_t before = next_process_sequence();
  ASSERT_TRUE(write(target, "x", ops));
  const auto calls = ops.calls();
  // The order carries the durability. Syncing the data before the rename keeps the target's name
  // from pointing at unwritten data after a crash, and the second open, sync and close act on the
  // directory so that the rename itself is on disk.
  EXPECT_EQ(ops.ops(), (std::vector<std::string>{"open", "write", "sync", "close", "rename", "open", "sync", "close"}));
  const std::string prefix = ".author-drafts.json.tmp-" + std::to_string(current_process_id()) + "-";
  const std::string temporary = calls[0].path.filename();
  ASSERT_TRUE(temporary.starts_with(prefix)) << temporary;
  EXPECT_GT(std::stoull(temporary.substr(prefix.size())), before);
  EXPECT_EQ(calls[4].path, calls[0].path);
  EXPECT_EQ(calls[4].to, target);
  EXPECT_EQ(calls[5].path, dir());

  ASSERT_TRUE(write(target, "y", ops));
  // The first write made eight calls, at indexes 0 to 7, so index 8 is the second write's open.
  // Its path differs because the sequence has moved on.
  EXPECT_NE(ops.calls()[8].path, calls[0].path);
}

TEST_F(StateFileTest, RefusesPathsWithoutParentOrNameTouchingNothing) {
  struct Case {
    std::filesystem::path path;
    std::string text;
  };
  // An empty parent_path() cannot be the whole test: the standard library gives an empty parent
  // for a bare name too, which is accepted, and gives "/" as the parent of "/". A trailing slash
  // leaves an empty file name, and the byte 0xff cannot occur in UTF-8.
  const Case cases[] = {
      {"", "state file has no parent"},
      {"/", "state file has no parent"},
      {dir() / "..", "state file name is invalid"},
      {dir() / ".", "state file name is invalid"},
      {dir() / "sub/", "state file name is invalid"},
      {dir() / "bad\xff-name", "state file name is invalid"},
  };
  for (const auto& c : cases) {
    // A new recorder for each case makes the empty call list below speak of that case alone.
    ScriptedFileOps ops;
    auto result = write(c.path, "x", ops);
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error().display(), c.text);
    EXPECT_EQ(result.error().io_kind(), NativeError::IoKind::InvalidInput);
    EXPECT_TRUE(ops.calls().empty()) << c.path;
  }
  EXPECT_TRUE(names_in(dir()).empty());
}

TEST_F(StateFileTest, ABareNameIsWrittenInTheCurrentDirectory) {
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir());
  auto result = write("author-drafts.json", "[]");
  // The current directory belongs to the whole process. It is restored before the first assertion,
  // so a failing ASSERT cannot leave later tests running inside this test's directory.
  std::filesystem::current_path(previous);
  ASSERT_TRUE(result);
  EXPECT_EQ(read_file(dir() / "author-drafts.json"), "[]");
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{"author-drafts.json"});
}

TEST_F(StateFileTest, AMissingDirectoryIsNotCreated) {
  auto result = write(dir() / "missing" / "author.vault", "x");
  ASSERT_FALSE(result);
  // The write passes on the system's ENOENT, number 2. The empty listing below shows that no
  // parent directory was made on the way.
  EXPECT_EQ(result.error().display(), "No such file or directory (os error 2)");
  EXPECT_TRUE(names_in(dir()).empty());
}

TEST_F(StateFileTest, ATargetThatIsADirectoryStaysUntouched) {
  std::filesystem::create_directory(dir() / "manifests");
  write_file(dir() / "manifests" / "kept.cbor", "kept");
  auto result = write(dir() / "manifests", "x");
  ASSERT_FALSE(result);
  // EISDIR is what rename reports when a plain file would replace a directory. The listing that
  // follows also requires the temporary file to be gone after this failure.
  EXPECT_EQ(result.error().os_error(), EISDIR);
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{"manifests"});
  EXPECT_EQ(read_file(dir() / "manifests" / "kept.cbor"), "kept");
}

TEST_F(StateFileTest, AFailureAtAnyStepKeepsTheOldFileOrReportsTheUnsyncedRename) {
  // Calls of one write: 1 open, 2 write, 3 sync, 4 close, 5 rename, 6 open dir, 7 sync dir, 8 close dir.
  const auto target = dir() / "author.vault";
  for (int step = 1; step <= 8; ++step) {
    // Steps 6 and 7 leave "new" in the target, so each round has to put the old contents back
    // before its own failure.
    write_file(target, "old");
    ScriptedFileOps ops;
    ops.fail_call(step, EIO);
    auto result = write(target, "new", ops);
    if (step == 8) {
      // Closing the directory after its sync loses nothing.
      EXPECT_TRUE(result) << step;
      EXPECT_EQ(read_file(target), "new");
    } else {
      ASSERT_FALSE(result) << step;
      EXPECT_EQ(result.error().display(), "Input/output error (os error 5)") << step;
      // The rename is the turning point. With step 5 failing the target still reads "old"; with
      // step 6 failing the new file already has the name, so the caller gets an error although the
      // contents have changed.
      EXPECT_EQ(read_file(target), step <= 5 ? "old" : "new") << step;
    }
    EXPECT_EQ(names_in(dir()), std::vector<std::string>{"author.vault"}) << step;
    // Up to the rename a temporary file may exist, so removing it is the last call, even when step
    // 1, its own creation, was what failed. After the rename there is nothing left to remove.
    if (step <= 5) {
      EXPECT_EQ(ops.calls().back().op, "remove") << step;
    }
  }
}

TEST_F(StateFileTest, ALeftoverTemporaryFileIsEmptiedAndReused) {
  const auto target = dir() / "data-plane-cache.cbor";
  // The write draws exactly the next number. If this draw returns 41, the temporary file will
  // carry 42, and the planted file must have that same name.
  const std::uint64_t next = next_process_sequence() + 1;
  const auto leftover = dir() / temporary_file_name("data-plane-cache.cbor", current_process_id(), next);
  write_file(leftover, "stale bytes from an earlier process, longer than the new ones");
  // The mode is set explicitly to 0644 because the one given at creation depends on the process's
  // umask.
  std::filesystem::permissions(leftover, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                             std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  ASSERT_TRUE(write(target, "fresh"));
  EXPECT_EQ(read_file(target), "fresh");
  EXPECT_EQ(mode_of(target), 0600u);  // not the leftover's 0644
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{"data-plane-cache.cbor"});
}

TEST_F(StateFileTest, ASymbolicLinkAtTheTemporaryNameIsNotFollowed) {
  const auto target = dir() / "author.vault";
  const auto outside = dir() / "outside";
  write_file(outside, "precious");
  const std::uint64_t next = next_process_sequence() + 1;
  std::filesystem::create_symlink(outside, dir() / temporary_file_name("author.vault", current_process_id(), next));
  auto result = write(target, "x");
  ASSERT_FALSE(result);
  // ELOOP is the error for an open that refuses to follow a symbolic link. Following it would have
  // truncated the file outside.
  EXPECT_EQ(result.error().os_error(), ELOOP);
  EXPECT_EQ(read_file(outside), "precious");
  // The link itself is gone after the failure. Removing a symbolic link deletes the link and not
  // the file it points to.
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{"outside"});
}

// Records how many writes are between their temporary file's creation and its rename.
class OverlapProbe final : public FileOps {
 public:
  // The wrapped layer is held by reference and must outlive the probe.
  explicit OverlapProbe(ScriptedFileOps& inner) : inner_(inner) {}
  Result<int> open(const std::filesystem::path& p, OpenMode m) override {
    // CreateTruncate marks the creation of a temporary file. The directory, opened after the
    // rename, uses another mode and must not count as a write entering. Counting before the inner
    // open includes the time spent in that call.
    if (m == OpenMode::CreateTruncate) peak_ = std::max(peak_.load(), ++inside_);
    return inner_.open(p, m);
  }
  Result<std::size_t> write(int fd, ByteView b) override {
    {
      // The lock covers just the list. It is released before the inner write, so the scripted
      // delay is not spent holding the mutex.
      std::lock_guard lock(mutex_);
      written_.emplace_back(as_text(b));
    }
    return inner_.write(fd, b);
  }
  Result<std::size_t> read(int fd, std::span<std::uint8_t> b) override { return inner_.read(fd, b); }
  Result<void> sync(int fd) override { return inner_.sync(fd); }
  Result<void> close(int fd) override { return inner_.close(fd); }
  Result<std::uint64_t> size(const std::filesystem::path& p) override { return inner_.size(p); }
  Result<void> rename(const std::filesystem::path& f, const std::filesystem::path& t) override {
    auto r = inner_.rename(f, t);
    // The count drops after the inner rename has returned, whether it succeeded or not, so a write
    // still counts as inside while it is renaming.
    --inside_;
    return r;
  }
  Result<void> remove(const std::filesystem::path& p) override { return inner_.remove(p); }
  [[nodiscard]] int peak() const { return peak_; }
  [[nodiscard]] std::vector<std::string> written() const {
    std::lock_guard lock(mutex_);
    return written_;
  }

 private:
  ScriptedFileOps& inner_;
  // Mutable so that the const accessor can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> written_;
  std::atomic<int> inside_ = 0;
  std::atomic<int> peak_ = 0;
};

TEST_F(StateFileTest, ConcurrentWritesOfOneFileNeverInterleaveAndLandInCallOrder) {
  ScriptedFileOps recorder;
  // The delay widens the time between creation and rename, giving an unserialised second write a
  // chance to enter and raise the peak.
  recorder.set_write_delay(std::chrono::milliseconds(3));
  OverlapProbe probe(recorder);
  const auto target = dir() / "author-drafts.json";
  std::vector<std::string> contents;
  // The coroutines read through views into these strings. The vector is therefore filled before
  // the first spawn and must not change until the futures have been collected.
  for (int i = 0; i < 8; ++i) contents.push_back("version " + std::to_string(i));

  // Started one after another on one strand: that is their call order.
  auto strand = boost::asio::make_strand(runtime_.executor());
  std::vector<std::future<Result<void>>> results;
  for (const auto& c : contents) {
    results.push_back(boost::asio::co_spawn(strand, write_state_file(target, as_bytes(c), probe),
                                            boost::asio::use_future));
  }
  // get waits for each write, so the probe and the recorder are final when they are read below.
  for (auto& r : results) EXPECT_TRUE(r.get());

  EXPECT_EQ(probe.peak(), 1);
  EXPECT_EQ(probe.written(), contents);
  std::vector<std::filesystem::path> renamed;
  std::vector<std::filesystem::path> created;
  for (const auto& call : recorder.calls()) {
    if (call.op == "rename") renamed.push_back(call.path);
  }
  for (const auto& call : recorder.calls()) {
    // The directory is also opened once per write, to sync the rename, and has to be left out to
    // get the temporary files alone.
    if (call.op == "open" && call.path != dir()) created.push_back(call.path);
  }
  // Equal lists mean that the temporary files took the target's name in the order they were
  // created, so the last version is the one that stays.
  EXPECT_EQ(renamed, created);
  EXPECT_EQ(read_file(target), contents.back());
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{"author-drafts.json"});
}

}  // namespace
}  // namespace ruded::files
