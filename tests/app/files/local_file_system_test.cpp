/*
 * Checks how the desktop file system turns an address into an open file or a local path. Files
 * written to a temporary directory are read back in small pieces, and refused addresses are
 * matched on their exact error text.
 */
#include "app/files/local_file_system.hpp"

#include <gtest/gtest.h>

#include <array>

#include "support/sandbox.hpp"

namespace ruded::app {
namespace {

using ruded::testing::TempDir;
using ruded::testing::write_file;

// Stops at an error just as at a zero-byte read, so a failed read shows up only as text shorter
// than expected.
std::string read_all(PickedFile& file) {
  std::string out;
  // Smaller than the ten-byte test file, so reading it back takes at least two reads that continue
  // from one another.
  std::array<std::uint8_t, 7> buffer{};
  for (;;) {
    auto n = file.read(buffer);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

TEST(LocalFileSystemTest, OpensPlainPathsAndFileUrls) {
  TempDir dir;
  write_file(dir.path() / "page one.png", "0123456789");
  LocalFileSystem fs;
  for (const std::string& address : {(dir.path() / "page one.png").string(),
                                     "file://" + (dir.path() / "page%20one.png").string()}) {
    auto file = fs.open_for_reading(address);
    ASSERT_TRUE(file) << address << ": " << file.error();
    EXPECT_EQ((*file)->metadata_length(), 10u);
    EXPECT_EQ(read_all(**file), "0123456789");
  }
}

TEST(LocalFileSystemTest, RefusesOtherUrlsAndReportsMissingFiles) {
  LocalFileSystem fs;
  for (const char* url : {"content://provider/document/1", "https://example.org/x"}) {
    auto file = fs.open_for_reading(url);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), "cannot use a URL to load files on desktop and iOS");
    EXPECT_EQ(fs.local_path(url).error(), "cannot use a URL to load files on desktop and iOS");
  }
  EXPECT_EQ(fs.open_for_reading("/no/such/file").error(), "No such file or directory (os error 2)");
  EXPECT_EQ(fs.local_path("file://elsewhere/x").error(), "invalid file URL");
}

}  // namespace
}  // namespace ruded::app
