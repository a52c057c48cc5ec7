/*
 * Checks copying a staged file to a destination given as a path or a file URL. Each test runs the
 * copy to its end, then looks at the destination file or the error text.
 */
#include "app/files/staged_copy.hpp"

#include <gtest/gtest.h>

#include "app/files/local_file_system.hpp"
#include "support/file_fixture.hpp"

namespace ruded::app {
namespace {

using ruded::testing::read_file;
using ruded::testing::write_file;

class StagedCopyTest : public ruded::testing::FileTest {
 protected:
  LocalFileSystem fs_;
};

TEST_F(StagedCopyTest, SavesToAPathOrAFileUrlReplacingAnOlderFile) {
  write_file(dir() / "staged", "backup bytes");
  // At 26 bytes this is longer than the 12 staged ones, so a copy that overwrote without
  // truncating would leave a tail and fail the comparison.
  write_file(dir() / "old.zarvovault", "an older and longer backup");
  ASSERT_TRUE(run(copy_staged_file_to_destination(fs_, (dir() / "old.zarvovault").string(), dir() / "staged")));
  EXPECT_EQ(read_file(dir() / "old.zarvovault"), "backup bytes");
  ASSERT_TRUE(run(copy_staged_file_to_destination(fs_, "file://" + (dir() / "new.zarvovault").string(),
                                                  dir() / "staged")));
  EXPECT_EQ(read_file(dir() / "new.zarvovault"), "backup bytes");
}

TEST_F(StagedCopyTest, AFailedSaveKeepsTheOlderFile) {
  write_file(dir() / "old.zarvovault", "older backup");
  auto missing_source = run(copy_staged_file_to_destination(fs_, (dir() / "old.zarvovault").string(), dir() / "gone"));
  ASSERT_FALSE(missing_source);
  EXPECT_EQ(missing_source.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(read_file(dir() / "old.zarvovault"), "older backup");

  // The source is missing here too, so getting the URL error shows that the destination address is
  // judged before the missing source is reported.
  auto url = run(copy_staged_file_to_destination(fs_, "content://provider/doc", dir() / "gone"));
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error(), "cannot use a URL to load files on desktop and iOS");
}

}  // namespace
}  // namespace ruded::app
