/*
 * Checks that copying one file over another either replaces the destination completely or leaves
 * it as it was. Two tests go through the system's file operations, and the one for failed copies
 * injects errors through a scripted FileOps instead. Directory listings are compared as well as
 * contents, so a temporary file left behind fails the test.
 */
#include "native/files/file_copy.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/file_fixture.hpp"
#include "support/scripted_file_ops.hpp"

namespace ruded::files {
namespace {

using ruded::testing::read_file;
using ruded::testing::ScriptedFileOps;
using ruded::testing::write_file;

class FileCopyTest : public ruded::testing::FileTest {
 protected:
  std::filesystem::path source() const { return dir() / "staged.zarvovault"; }
  std::filesystem::path destination() const { return dir() / "backup.zarvovault"; }
};

TEST_F(FileCopyTest, CopiesEveryByteOverAnExistingDestination) {
  std::string contents;
  // Since 7 is odd, i * 7 cut to a char runs through all 256 byte values, zero bytes and line ends
  // included.
  for (int i = 0; i < 30'000; ++i) contents += static_cast<char>(i * 7);
  write_file(source(), contents);
  // Longer than the 30,000 new bytes, so an old tail left past the new end would show in the
  // comparison.
  write_file(destination(), std::string(100'000, 'o'));
  ASSERT_TRUE(copy_file_replacing(system_file_ops(), source(), destination()));
  EXPECT_EQ(read_file(destination()), contents);

  write_file(source(), "");
  ASSERT_TRUE(copy_file_replacing(system_file_ops(), source(), destination()));
  EXPECT_EQ(read_file(destination()), "");
  EXPECT_EQ(names_in(dir()), (std::vector<std::string>{"backup.zarvovault", "staged.zarvovault"}));
}

TEST_F(FileCopyTest, AFailedCopyLeavesTheOlderDestinationWhole) {
  write_file(source(), std::string(50'000, 'n'));
  write_file(destination(), "older backup");
  for (const char* op : {"read", "write", "sync", "rename"}) {
    ScriptedFileOps ops;
    // The count restarts for each operation, but the files are not written again: a failed copy
    // must leave both fit for the next round.
    int seen = 0;
    // Fail the third read or write (mid-copy), or the first sync or rename.
    ops.set_fault([&, op](const ScriptedFileOps::Call& call, int) {
      if (call.op != op) return 0;
      ++seen;
      // The 50,000 bytes must take at least three reads and three writes for the fault to fire. A
      // copy that needed fewer would succeed and stop at the ASSERT_FALSE below.
      return (std::string_view(op) == "read" || std::string_view(op) == "write") ? (seen == 3 ? EIO : 0)
                                                                                   : (seen == 1 ? EIO : 0);
    });
    auto result = copy_file_replacing(ops, source(), destination());
    ASSERT_FALSE(result) << op;
    EXPECT_EQ(result.error().display(), "Input/output error (os error 5)") << op;
    EXPECT_EQ(read_file(destination()), "older backup") << op;
    EXPECT_EQ(names_in(dir()), (std::vector<std::string>{"backup.zarvovault", "staged.zarvovault"})) << op;
  }
}

TEST_F(FileCopyTest, AMissingSourceCreatesNothing) {
  auto result = copy_file_replacing(system_file_ops(), source(), destination());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_not_found());
  EXPECT_TRUE(names_in(dir()).empty());
}

}  // namespace
}  // namespace ruded::files
