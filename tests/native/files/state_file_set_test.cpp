#include "native/files/state_file_set.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "native/async/deadline.hpp"
#include "native/files/state_file.hpp"
#include "support/file_fixture.hpp"
#include "support/scripted_file_ops.hpp"

namespace ruded::files {
namespace state_file_set_test {

using ruded::testing::read_file;
using ruded::testing::ScriptedFileOps;
using ruded::testing::write_file;

constexpr auto kGenerousWait = std::chrono::seconds(10);

// What a task ended with: its result, or aborted when it threw operation_aborted.
struct Outcome {
  std::optional<Result<void>> result;
  bool aborted = false;
};

Outcome outcome_of(std::future<Result<void>>& future) {
  Outcome out;
  try {
    out.result = future.get();
  } catch (const boost::system::system_error& e) {
    out.aborted = e.code() == boost::asio::error::operation_aborted;
    if (!out.aborted) throw;
  }
  return out;
}

// A task spawned on a strand with a cancellation signal that cancel() emits from any thread
// (a fault hook on the blocking pool included), returning once it was emitted.
class CancellableTask {
 public:
  explicit CancellableTask(async::Runtime& runtime) : strand_(boost::asio::make_strand(runtime.executor())) {}

  std::future<Result<void>> spawn(async::awaitable<Result<void>> task) {
    return boost::asio::co_spawn(strand_, std::move(task),
                                 boost::asio::bind_cancellation_slot(signal_.slot(), boost::asio::use_future));
  }
  void cancel() {
    std::promise<void> emitted;
    boost::asio::post(strand_, [&] {
      signal_.emit(boost::asio::cancellation_type::terminal);
      emitted.set_value();
    });
    emitted.get_future().wait();
  }

 private:
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::cancellation_signal signal_;
};

class StateFileSetTest : public ruded::testing::FileTest {
 protected:
  std::filesystem::path a() const { return dir() / "author.vault"; }
  std::filesystem::path b() const { return dir() / "new-manifest.cbor"; }
  std::filesystem::path c() const { return dir() / "comic-manifest.cbor"; }
  std::filesystem::path d() const { return dir() / "later.cbor"; }

  void SetUp() override {
    write_file(a(), "A0");
    write_file(c(), "C0");
    write_file(d(), "D0");
  }

  void reset() {
    std::filesystem::remove(b());
    SetUp();
  }
  [[nodiscard]] bool wholly_old() const {
    return read_file(a()) == "A0" && !std::filesystem::exists(b()) && read_file(c()) == "C0" && read_file(d()) == "D0";
  }
  [[nodiscard]] bool wholly_new() const {
    return read_file(a()) == "A1" && read_file(b()) == "B1" && read_file(c()) == "C1" && read_file(d()) == "D1";
  }

  std::vector<StateFileEntry> four() const {
    return {{a(), to_bytes("A1")}, {b(), to_bytes("B1")}, {c(), to_bytes("C1")}, {d(), to_bytes("D1")}};
  }

  // The files a state-file write replaced, in order (each write ends in a rename).
  static std::vector<std::filesystem::path> renamed_targets(const ScriptedFileOps& ops) {
    std::vector<std::filesystem::path> out;
    for (const auto& call : ops.calls()) {
      if (call.op == "rename") out.push_back(call.to);
      if (call.op == "remove" && !call.path.filename().string().starts_with(".")) out.push_back(call.path);
    }
    return out;
  }

  // Fails the first rename onto `target` with `error_number`.
  static ScriptedFileOps::Fault fail_renames_onto(std::filesystem::path target, int error_number) {
    return [target, error_number, done = false](const ScriptedFileOps::Call& call, int) mutable {
      if (!done && call.op == "rename" && call.to == target) {
        done = true;
        return error_number;
      }
      return 0;
    };
  }
};

TEST_F(StateFileSetTest, AnEmptySetTouchesNothing) {
  ScriptedFileOps ops;
  EXPECT_TRUE(run(write_state_files({}, ops)));
  EXPECT_TRUE(ops.calls().empty());
}

TEST_F(StateFileSetTest, WritesEveryFileInListOrder) {
  ScriptedFileOps ops;
  ASSERT_TRUE(run(write_state_files(four(), ops)));
  EXPECT_EQ(renamed_targets(ops), (std::vector{a(), b(), c(), d()}));
  EXPECT_EQ(read_file(a()), "A1");
  EXPECT_EQ(read_file(b()), "B1");
  EXPECT_EQ(read_file(c()), "C1");
  EXPECT_EQ(read_file(d()), "D1");
}

TEST_F(StateFileSetTest, AFailureInTheMiddleRestoresEveryEarlierFileNewestFirst) {
  ScriptedFileOps ops;
  ops.set_fault(fail_renames_onto(c(), EIO));
  auto result = run(write_state_files(four(), ops));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "Input/output error (os error 5)");
  EXPECT_EQ(read_file(a()), "A0");
  EXPECT_FALSE(std::filesystem::exists(b()));  // did not exist: removed again
  EXPECT_EQ(read_file(c()), "C0");
  EXPECT_EQ(read_file(d()), "D0");  // read in the snapshot, never written
  // a, b written; c failed; then c (the failed one included), b and a restored.
  EXPECT_EQ(renamed_targets(ops), (std::vector{a(), b(), c(), c(), b(), a()}));
  EXPECT_EQ(names_in(dir()), (std::vector<std::string>{"author.vault", "comic-manifest.cbor", "later.cbor"}));
}

TEST_F(StateFileSetTest, AFailedFirstWriteRestoresOnlyThatFile) {
  ScriptedFileOps ops;
  ops.set_fault(fail_renames_onto(b(), ENOSPC));
  std::vector<StateFileEntry> entries{{b(), to_bytes("B1")}, {a(), to_bytes("A1")}};
  auto result = run(write_state_files(entries, ops));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "No space left on device (os error 28)");
  EXPECT_EQ(renamed_targets(ops), (std::vector{b(), b()}));
  EXPECT_FALSE(std::filesystem::exists(b()));
  EXPECT_EQ(read_file(a()), "A0");
}

TEST_F(StateFileSetTest, ARollbackRemovalIsSyncedToItsDirectory) {
  ScriptedFileOps ops;
  ops.set_fault(fail_renames_onto(b(), ENOSPC));
  std::vector<StateFileEntry> entries{{b(), to_bytes("B1")}, {a(), to_bytes("A1")}};
  ASSERT_FALSE(run(write_state_files(entries, ops)));
  const auto calls = ops.calls();
  const auto removal = std::find_if(calls.begin(), calls.end(),
                                    [&](const ScriptedFileOps::Call& call) { return call.op == "remove" && call.path == b(); });
  ASSERT_NE(removal, calls.end());
  const bool synced = std::any_of(removal, calls.end(), [&](const ScriptedFileOps::Call& call) {
    return call.op == "sync" && call.path == b().parent_path();
  });
  EXPECT_TRUE(synced) << "the removed file could come back after a power loss";
}

TEST_F(StateFileSetTest, APathListedTwiceEndsAsItWasBefore) {
  ScriptedFileOps ops;
  ops.set_fault(fail_renames_onto(c(), EIO));
  std::vector<StateFileEntry> entries{{a(), to_bytes("A1")}, {a(), to_bytes("A2")}, {c(), to_bytes("C1")}};
  ASSERT_FALSE(run(write_state_files(entries, ops)));
  EXPECT_EQ(read_file(a()), "A0");
}

TEST_F(StateFileSetTest, AFailedRollbackIsReportedWithBothCausesAndEveryRestorationIsTried) {
  ScriptedFileOps ops;
  // The commit fails at c; restoring c then fails for lack of space and restoring a with a
  // permission error. Only the first restoration error is named; b is still removed.
  int renames_onto_c = 0, renames_onto_a = 0;
  ops.set_fault([&](const ScriptedFileOps::Call& call, int) {
    if (call.op != "rename") return 0;
    if (call.to == c()) return ++renames_onto_c == 1 ? EIO : ENOSPC;
    if (call.to == a()) return ++renames_onto_a == 2 ? EACCES : 0;
    return 0;
  });
  auto result = run(write_state_files(four(), ops));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(),
            "generation commit failed: Input/output error (os error 5); rollback failed: No space left on device "
            "(os error 28)");
  EXPECT_TRUE(result.error().is_io());
  EXPECT_EQ(renamed_targets(ops), (std::vector{a(), b(), c(), c(), b(), a()}));
  EXPECT_FALSE(std::filesystem::exists(b()));
  EXPECT_EQ(read_file(c()), "C0");  // its failed commit never landed
  EXPECT_EQ(read_file(a()), "A1");  // its restoration failed
}

// A full disk: every write of a temporary file fails, so a write fails before its rename and
// its target never changed. Only files the set did replace are put back (putting back an
// earlier file needs room too, removing a new one does not); a set that replaced nothing
// reports the write error alone.
TEST_F(StateFileSetTest, AtAFullDiskOnlyFilesTheSetReplacedAreRolledBack) {
  const std::string full = "No space left on device (os error 28)";
  struct Case {
    const char* name;
    std::vector<StateFileEntry> entries;
    int full_after_renames;  // 0: full from the start; 1: after the first file landed
    std::string error;
    std::vector<std::filesystem::path> touched;  // renamed onto or removed, in order
    std::string a_after;
  };
  const std::vector<Case> cases = {
      {"the first write fails", {{a(), to_bytes("A1")}, {b(), to_bytes("B1")}}, 0, full, {}, "A0"},
      {"the first write, of a new file, fails", {{b(), to_bytes("B1")}, {a(), to_bytes("A1")}}, 0, full, {}, "A0"},
      {"the second write fails after a new file", {{b(), to_bytes("B1")}, {a(), to_bytes("A1")}}, 1, full,
       {b(), b()}, "A0"},
      {"the second write fails after a replaced file", {{a(), to_bytes("A1")}, {b(), to_bytes("B1")}}, 1,
       "generation commit failed: " + full + "; rollback failed: " + full, {a()}, "A1"},
  };
  for (const Case& scenario : cases) {
    reset();
    ScriptedFileOps ops;
    ops.set_fault([after = scenario.full_after_renames, renames = 0](const ScriptedFileOps::Call& call, int) mutable {
      if (call.op == "rename") ++renames;
      return call.op == "write" && renames >= after ? ENOSPC : 0;
    });
    auto result = run(write_state_files(scenario.entries, ops));
    ASSERT_FALSE(result) << scenario.name;
    EXPECT_EQ(result.error().display(), scenario.error) << scenario.name;
    EXPECT_EQ(renamed_targets(ops), scenario.touched) << scenario.name;
    EXPECT_EQ(read_file(a()), scenario.a_after) << scenario.name;
    EXPECT_FALSE(std::filesystem::exists(b())) << scenario.name;
    EXPECT_EQ(names_in(dir()), (std::vector<std::string>{"author.vault", "comic-manifest.cbor", "later.cbor"}))
        << scenario.name;
  }
}

TEST_F(StateFileSetTest, ASnapshotReadFailureWritesNothing) {
  ScriptedFileOps ops;
  ops.set_fault([&](const ScriptedFileOps::Call& call, int) { return call.op == "open" && call.path == c() ? EACCES : 0; });
  auto result = run(write_state_files(four(), ops));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().os_error(), EACCES);
  EXPECT_TRUE(renamed_targets(ops).empty());
  EXPECT_EQ(read_file(a()), "A0");
}

TEST_F(StateFileSetTest, APairIsWrittenFirstThenSecond) {
  ScriptedFileOps ops;
  ASSERT_TRUE(run(write_state_file_pair(b(), as_bytes("B1"), a(), as_bytes("A1"), ops)));
  EXPECT_EQ(renamed_targets(ops), (std::vector{b(), a()}));
  EXPECT_EQ(read_file(b()), "B1");
  EXPECT_EQ(read_file(a()), "A1");
}

// A cancel (or a deadline) that arrives while a set runs, at every one of its file-system
// calls, a failing set with its rollback included: the set finishes and reports its own
// result, so its files are wholly new, or wholly old after the failure.
TEST_F(StateFileSetTest, ACancelAtAnyStepOfAStartedSetLeavesItWhollyNewOrWhollyOld) {
  struct Case {
    const char* name;
    bool failing;  // the rename onto c fails, so the set rolls back
  };
  for (const Case& scenario : {Case{"succeeding", false}, Case{"failing", true}}) {
    reset();
    ScriptedFileOps recorder;
    if (scenario.failing) recorder.set_fault(fail_renames_onto(this->c(), EIO));
    (void)run(write_state_files(four(), recorder));
    const int steps = static_cast<int>(recorder.calls().size());
    ASSERT_GT(steps, 20) << scenario.name;

    for (int k = 1; k <= steps; ++k) {
      reset();
      ScriptedFileOps ops;
      CancellableTask task(runtime_);
      auto fails_c = fail_renames_onto(this->c(), EIO);
      ops.set_fault([&, k](const ScriptedFileOps::Call& call, int number) {
        if (number == k) task.cancel();
        return scenario.failing ? fails_c(call, number) : 0;
      });
      auto future = task.spawn(write_state_files(four(), ops));
      const Outcome outcome = outcome_of(future);
      ASSERT_FALSE(outcome.aborted) << scenario.name << " step " << k;
      ASSERT_TRUE(outcome.result.has_value());
      if (scenario.failing) {
        ASSERT_FALSE(*outcome.result) << "step " << k;
        EXPECT_EQ(outcome.result->error().display(), "Input/output error (os error 5)") << "step " << k;
        EXPECT_TRUE(wholly_old()) << "step " << k;
      } else {
        EXPECT_TRUE(*outcome.result) << "step " << k;
        EXPECT_TRUE(wholly_new()) << "step " << k;
      }
      EXPECT_EQ(names_in(dir()).size(), scenario.failing ? 3u : 4u) << scenario.name << " step " << k;
    }
  }
}

// The manifest-and-vault set of a publication under a deadline that expires while the first
// file is being written: both files end new.
TEST_F(StateFileSetTest, ADeadlineThatExpiresDuringASetLeavesItWhole) {
  ScriptedFileOps ops;
  ops.set_fault([](const ScriptedFileOps::Call& call, int) {
    // Far longer than the deadline, so it expires inside the set's step.
    if (call.op == "write") std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return 0;
  });
  std::vector<StateFileEntry> entries{{b(), to_bytes("B1")}, {a(), to_bytes("A1")}};
  const auto finished =
      run(async::with_deadline(write_state_files(std::move(entries), ops), std::chrono::milliseconds(30)));
  ASSERT_TRUE(finished.has_value());
  EXPECT_TRUE(*finished);
  EXPECT_EQ(read_file(b()), "B1");
  EXPECT_EQ(read_file(a()), "A1");
}

// A set cancelled while another write holds the writer lock leaves at once, having read and
// written nothing.
TEST_F(StateFileSetTest, ACancelWhileWaitingForTheWriterLockWritesNothing) {
  ScriptedFileOps holder_ops;
  std::promise<void> holding;
  std::promise<void> release;
  auto released = release.get_future().share();
  holder_ops.set_fault([&, first = true](const ScriptedFileOps::Call& call, int) mutable {
    if (call.op == "write" && first) {
      first = false;
      holding.set_value();
      (void)released.wait_for(kGenerousWait);
    }
    return 0;
  });
  const auto other = dir() / "reader.vault";
  auto held = boost::asio::co_spawn(runtime_.executor(), write_state_file(other, as_bytes("R"), holder_ops),
                                    boost::asio::use_future);
  ASSERT_EQ(holding.get_future().wait_for(kGenerousWait), std::future_status::ready);

  ScriptedFileOps ops;
  CancellableTask task(runtime_);
  auto future = task.spawn(write_state_files(four(), ops));
  task.cancel();
  const bool left_at_once = future.wait_for(kGenerousWait) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(held.get());
  ASSERT_TRUE(left_at_once);
  const Outcome outcome = outcome_of(future);
  EXPECT_TRUE(outcome.aborted || (outcome.result && !*outcome.result));
  EXPECT_TRUE(ops.calls().empty());
  EXPECT_TRUE(wholly_old());
}

// The set holds the writer lock from its first read to its last rename: a write of one of its
// files started meanwhile lands after the whole set.
TEST_F(StateFileSetTest, AWriteStartedDuringASetLandsAfterIt) {
  ScriptedFileOps ops;
  std::optional<std::future<Result<void>>> later;
  ops.set_fault([&](const ScriptedFileOps::Call& call, int) {
    if (call.op == "rename" && call.to == a() && !later) {
      later = boost::asio::co_spawn(runtime_.executor(), write_state_file(c(), as_bytes("C2"), ops),
                                    boost::asio::use_future);
      // Time for the write to reach the lock before the set goes on.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
  });
  ASSERT_TRUE(run(write_state_files(four(), ops)));
  ASSERT_TRUE(later.has_value());
  EXPECT_TRUE(later->get());
  EXPECT_EQ(renamed_targets(ops), (std::vector{a(), b(), c(), d(), c()}));
  EXPECT_EQ(read_file(c()), "C2");
}

}  // namespace state_file_set_test
}  // namespace ruded::files
