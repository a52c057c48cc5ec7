/*
 * Checks how reading, probing, removing and writing optional files treat a path that is absent.
 * Absence is an ordinary answer here (no value, false, or a removal that succeeds), while a
 * directory where a file is expected is an error that keeps its system code. The coroutine calls
 * are driven to their end by run(), and path_exists is called directly.
 */
#include "native/files/optional_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/file_fixture.hpp"

namespace ruded::files {
namespace {

using ruded::testing::write_file;

class OptionalFileTest : public ruded::testing::FileTest {};

TEST_F(OptionalFileTest, AMissingFileReadsAsNone) {
  auto missing = run(read_optional_file(dir() / "author-drafts.json"));
  // Two layers are checked: the outer result says that the read did not fail, the inner optional
  // whether there was a file.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  auto in_missing_dir = run(read_optional_file(dir() / "no-such-dir" / "x.cbor"));
  ASSERT_TRUE(in_missing_dir);
  EXPECT_FALSE(in_missing_dir->has_value());
}

TEST_F(OptionalFileTest, ReadsTheWholeFile) {
  std::string big(200'000, 'q');
  // One odd byte at offset 123,456 makes a block that is lost, repeated or out of place visible
  // among equal bytes.
  big[123'456] = 'Z';
  write_file(dir() / "big", big);
  auto read = run(read_optional_file(dir() / "big"));
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ(as_text(**read), big);
}

TEST_F(OptionalFileTest, ReadingADirectoryIsAnError) {
  auto read = run(read_optional_file(dir()));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().os_error(), EISDIR);
}

TEST_F(OptionalFileTest, PathExistsAnswersForFilesDirectoriesAndAbsentPaths) {
  write_file(dir() / "author.vault", "x");
  const struct {
    std::filesystem::path path;
    bool exists;
  } cases[] = {
      {dir() / "author.vault", true},
      {dir(), true},
      {dir() / "missing", false},
      {dir() / "missing" / "deeper", false},
      {dir() / "author.vault" / "under-a-file", false},  // a file where a directory should be
  };
  for (const auto& test : cases) {
    auto exists = path_exists(test.path);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(exists) << test.path << ": " << exists.error().display();
    EXPECT_EQ(*exists, test.exists) << test.path;
  }
}

TEST_F(OptionalFileTest, RemovingAMissingFileSucceedsAndADirectoryFails) {
  EXPECT_TRUE(run(remove_staged_file(dir() / "gone.part")));
  std::filesystem::create_directory(dir() / "sub");
  auto removed = run(remove_staged_file(dir() / "sub"));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().os_error(), EISDIR);
  EXPECT_TRUE(std::filesystem::exists(dir() / "sub"));
}

TEST_F(OptionalFileTest, WriteOrRemoveWritesBytesAndRemovesOnNone) {
  const auto path = dir() / "author-drafts.json";
  // "[]" is content like any other bytes; only std::nullopt, as in the second call, asks for
  // removal.
  ASSERT_TRUE(run(write_or_remove_state_file(path, to_bytes("[]"))));
  EXPECT_EQ(ruded::testing::read_file(path), "[]");
  ASSERT_TRUE(run(write_or_remove_state_file(path, std::nullopt)));
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace ruded::files
