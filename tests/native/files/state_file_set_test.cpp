#include "native/files/state_file_set.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/file_fixture.hpp"
#include "support/scripted_file_ops.hpp"

namespace ruded::files {
namespace {

using ruded::testing::read_file;
using ruded::testing::ScriptedFileOps;
using ruded::testing::write_file;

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

}  // namespace
}  // namespace ruded::files
