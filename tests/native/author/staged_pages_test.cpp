/*
 * Tests the page files that an import keeps under "chapter-imports". A file holds the source size
 * as eight bytes, most significant first, and then the converted page; its token is the SHA-256 of
 * all those bytes in hex, and its name is the token with ".page" added. The tests write such
 * files, load them by token, damage them, and delete those that no draft names. The fixture
 * supplies a temporary directory and runs each asynchronous call to its end before going on.
 */
#include "native/author/staged_pages.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "native/async/runtime.hpp"
#include "native/crypto/sha256.hpp"
#include "native/encoding/hex.hpp"
#include "support/async_run.hpp"
#include "support/fifo.hpp"
#include "support/sandbox.hpp"

namespace ruded::author {
namespace {

namespace fs = std::filesystem;
using ruded::testing::run_sync;

// Leaves out the token, so a test can alter the bytes or file them under another name. Source
// sizes that a load refuses, such as 0, are accepted here, which is how the size cases below get
// their files.
Bytes prefixed(std::uint64_t source_size, std::string_view page) {
  auto file = make_staged_page_file(source_size, as_bytes(page));
  EXPECT_TRUE(file.has_value());
  return file->contents;
}

std::string upper(std::string text) {
  // std::toupper is undefined for negative values other than EOF, and a plain char may be
  // negative, hence the cast to unsigned char first.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class StagedPagesTest : public ::testing::Test {
 protected:
  // put() needs this directory, since opening an output stream does not create one.
  StagedPagesTest() { fs::create_directories(dir_.path() / "chapter-imports"); }

  // Writes `contents` under `token` (its own digest when empty) and returns the token.
  std::string put(const Bytes& contents, std::string token = {}) {
    // Passing a token lets a test store contents under a name that is not their digest.
    if (token.empty()) token = encoding::hex_encode(crypto::sha256(contents));
    std::ofstream out(dir_.path() / "chapter-imports" / (token + ".page"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(contents.data()), static_cast<std::streamsize>(contents.size()));
    return token;
  }

  std::expected<StagedChapterPage, std::string> load(std::string token) {
    return run_sync(runtime_, load_staged_chapter_page(dir_.path(), std::move(token)));
  }

  // Each referenced token in a draft of its own.
  void clean(std::vector<std::string> tokens, const std::vector<std::string>& referenced) {
    std::vector<author::AuthorDraft> drafts;
    for (const std::string& token : referenced) {
      // One draft per token, so a clean-up that looked at a single draft would delete pages that
      // others still name.
      drafts.emplace_back();
      drafts.back().staged_pages = {token};
    }
    run_sync(runtime_, clean_chapter_imports(dir_.path(), std::move(tokens), std::move(drafts)));
  }

  bool exists(std::string_view token) const {
    return fs::exists(dir_.path() / "chapter-imports" / (std::string(token) + ".page"));
  }

  async::Runtime runtime_;
  ruded::testing::TempDir dir_;
};

TEST_F(StagedPagesTest, MakesTheFileTheCommandStores) {
  // Each byte of the size is different, so the expected 1 to 8 fixes the byte order as most
  // significant first.
  const auto file = make_staged_page_file(0x0102030405060708, as_bytes(std::string_view("AVIF")));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->contents, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 'A', 'V', 'I', 'F'}));
  EXPECT_EQ(file->token, encoding::hex_encode(crypto::sha256(file->contents)));

  const Bytes largest(kMaxConvertedPageSize, 0);
  EXPECT_TRUE(make_staged_page_file(1, largest).has_value());
  // The limit applies to the page without its eight-byte prefix, and the limit itself is allowed.
  const Bytes too_large(kMaxConvertedPageSize + 1, 0);
  EXPECT_EQ(make_staged_page_file(1, too_large).error(), kConvertedPageTooLarge);
}

TEST_F(StagedPagesTest, LoadsAPageByItsTokenInEitherCase) {
  const std::string token = put(prefixed(1234, "converted"));
  // The file name is in lower case, so an upper-case token must be folded before the file is
  // looked up.
  for (const std::string& asked : {token, upper(token)}) {
    const auto page = load(asked);
    ASSERT_TRUE(page.has_value()) << page.error();
    EXPECT_EQ(page->source_size, 1234u);
    EXPECT_EQ(as_text(page->converted_page), "converted");
  }
}

TEST_F(StagedPagesTest, RefusesMalformedTokensBeforeAnyFileAccess) {
  const std::string token = put(prefixed(1, "x"));
  // In order: 63 characters, 65 characters, 64 with a letter that is not hex, none at all, and 64
  // ending in a space.
  for (const std::string& bad : {token.substr(1), token + "0", "g" + token.substr(1), std::string(),
                                 token.substr(0, 63) + " "}) {
    EXPECT_EQ(load(bad).error(), kStagedPageTokenInvalid) << bad;
  }
}

TEST_F(StagedPagesTest, TellsMissingDamagedAndMisSizedPagesApart) {
  struct Case {
    const char* what;
    std::string token;
    std::string_view error;
  };
  Bytes altered = prefixed(7, "page bytes");
  const std::string altered_token = encoding::hex_encode(crypto::sha256(altered));
  // Flips one bit after the token was taken, so the file keeps the name of the unaltered bytes.
  altered.back() ^= 1;
  // A prefix with no page after it. Its digest matches its name, yet it counts as damaged, because
  // a file needs at least one page byte; the nine-byte file below is the smallest that loads.
  const Bytes eight = {0, 0, 0, 0, 0, 0, 0, 1};
  // 'd' is a hex digit, so this token is well formed and the load gets as far as finding a
  // directory.
  const std::string directory_token(64, 'd');
  fs::create_directory(dir_.path() / "chapter-imports" / (directory_token + ".page"));
  const std::string misnamed = put(prefixed(1, "one"), encoding::hex_encode(crypto::sha256(prefixed(1, "two"))));

  // The two prefix rows are stored under their own digests, so they pass the integrity check and
  // are refused for the size alone.
  const Case cases[] = {
      {"no such file", std::string(64, 'a'), kStagedPageUnavailable},
      {"a directory", directory_token, kStagedPageUnavailable},
      {"one byte changed", put(altered, altered_token), kStagedPageIntegrityFailed},
      {"eight bytes named by their digest", put(eight), kStagedPageIntegrityFailed},
      {"named by another page's digest", misnamed, kStagedPageIntegrityFailed},
      {"prefix 0", put(prefixed(0, "p")), kStagedPageSizeInvalid},
      {"prefix 52,428,801", put(prefixed(52'428'801, "p")), kStagedPageSizeInvalid},
  };
  for (const Case& c : cases) {
    const auto page = load(c.token);
    ASSERT_FALSE(page.has_value()) << c.what;
    EXPECT_EQ(page.error(), c.error) << c.what;
  }
  // 50 MiB, the largest source size accepted; the row above with one byte more is refused.
  EXPECT_TRUE(load(put(prefixed(52'428'800, "p"))).has_value());
  const auto nine = load(put(prefixed(1, "z")));
  ASSERT_TRUE(nine.has_value());
  EXPECT_EQ(nine->converted_page, Bytes{'z'});
}

TEST_F(StagedPagesTest, AFifoNamedLikeAPageIsUnavailableWithoutWaitingOnIt) {
  const std::string token(64, 'c');
  const fs::path fifo = dir_.path() / "chapter-imports" / (token + ".page");
  ruded::testing::make_fifo(fifo);
  // Opening a FIFO for reading normally blocks until a writer appears. The time limit turns such a
  // wait into an empty result, so the test fails instead of hanging the run.
  const auto loaded = ruded::testing::within(std::chrono::seconds(5), fifo, [&] { return load(upper(token)); });
  ASSERT_TRUE(loaded.has_value()) << "the load waited on the FIFO";
  EXPECT_EQ(loaded->error(), kStagedPageUnavailable);
}

TEST_F(StagedPagesTest, SizeBoundIsTheLargestValidFile) {
  // Sparse files: the largest valid page, and one byte more (refused before it is read).
  Bytes largest(kMaxStagedPageFileSize, 0);
  // The last prefix byte makes the source size 1. Left at 0, the file would be refused for its
  // size and would not test the length bound.
  largest[7] = 1;
  const std::string token = put(largest);
  const auto page = load(token);
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(page->converted_page.size(), kMaxConvertedPageSize);

  const std::string oversized(64, 'e');
  // Creates an empty file and then stretches it, so the oversized contents never have to be built
  // in memory.
  fs::resize_file(dir_.path() / "chapter-imports" / (put({}, oversized) + ".page"), kMaxStagedPageFileSize + 1);
  EXPECT_EQ(load(oversized).error(), kStagedPageIntegrityFailed);
}

TEST_F(StagedPagesTest, CleanUpDeletesOnlyUnreferencedValidTokens) {
  const std::string kept = put(prefixed(1, "kept"));
  const std::string dropped = put(prefixed(1, "dropped"));
  const std::string shouted = put(prefixed(1, "shouted"));
  const std::string named_in_upper = put(prefixed(1, "named in upper case"));
  const fs::path source = dir_.path() / "chapter-imports" / "import.source";
  // Shares the directory with the pages. "import" is among the tokens handed over below, but it is
  // not a valid token and must not lead to this file being deleted.
  std::ofstream(source) << "upload in progress";

  // Upper and lower case are mixed on both sides, so comparing tokens without folding case would
  // delete a page still in use. The token without a file and the malformed ones must not stop the
  // rest from being handled.
  clean({kept, upper(dropped), upper(shouted), named_in_upper, std::string(64, 'f'), "not-a-token", "import"},
        {upper(kept), shouted, upper(named_in_upper)});
  EXPECT_TRUE(exists(kept));            // a draft names it in another case
  EXPECT_FALSE(exists(dropped));        // named by no draft: its lower-case file goes
  EXPECT_TRUE(exists(shouted));         // handed over in upper case, still named by a draft
  EXPECT_TRUE(exists(named_in_upper));  // the draft names it in upper case
  EXPECT_TRUE(fs::exists(source));
}

TEST_F(StagedPagesTest, ReleaseKeepsEveryPageWhenTheDraftsCannotBeRead) {
  const std::string named = put(prefixed(1, "named"));
  const std::string unnamed = put(prefixed(1, "unnamed"));
  // JSON cut off in the middle. Without the drafts there is no telling which pages are still
  // named, so the release has to fail before it deletes anything.
  ruded::testing::write_file(dir_.path() / "author-drafts.json", "[{\"id\":");
  const auto refused = run_sync(runtime_, release_staged_pages(dir_.path(), {named, unnamed}));
  EXPECT_FALSE(refused.has_value());
  EXPECT_TRUE(exists(named) && exists(unnamed));

  ruded::testing::write_file(dir_.path() / "author-drafts.json",
                             "[{\"id\":\"d\",\"comicId\":\"\",\"comicTitle\":\"\",\"chapterTitle\":\"\","
                             "\"stagedPages\":[\"" + named + "\"],\"pageCount\":1,\"updatedAt\":1}]");
  // The same two tokens as before, now with readable drafts: the failed attempt does not prevent a
  // later one from removing the unnamed page.
  const auto released = run_sync(runtime_, release_staged_pages(dir_.path(), {named, unnamed}));
  ASSERT_TRUE(released.has_value()) << released.error();
  EXPECT_TRUE(exists(named));
  EXPECT_FALSE(exists(unnamed));
}

}  // namespace
}  // namespace ruded::author
