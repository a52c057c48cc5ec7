// The drafts file against Python's json module: what we write is byte for byte what
// json.dumps(..., separators=(",", ":"), ensure_ascii=False) writes of the same list, and a
// file Python writes with every character escaped reads back to the same drafts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native/async/runtime.hpp"
#include "native/author/drafts.hpp"
#include "support/async_run.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace ruded::author {
namespace {

using ruded::testing::run_sync;

constexpr const char* kPython = R"(
import json, sys
path = sys.argv[1]
text = open(path, encoding="utf-8").read()
drafts = json.loads(text)
if json.dumps(drafts, separators=(",", ":"), ensure_ascii=False) != text:
    sys.exit("differs:\n" + json.dumps(drafts, separators=(",", ":"), ensure_ascii=False) + "\n" + text)
open(path, "w").write(json.dumps(drafts, indent=2, ensure_ascii=True))
)";

TEST(DraftsJsonInteropTest, WritesWhatPythonWritesAndReadsWhatPythonWrites) {
  AuthorDraft draft;
  draft.id = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  draft.comic_title = "Quote \" backslash \\ slash / tab \t newline \n";
  draft.comic_summary = std::string("controls \x01\x1f\x7f bell \b feed \f return \r nul ") + '\0' + " end";
  draft.content_language = "zh-Hans";
  draft.publisher_is_author = true;
  draft.author_name = "\xe6\xbc\xab\xe7\x94\xbb\xe5\xae\xb6 \xf0\x9f\x8e\xa8 \xe2\x80\xa8 \xc3\xa9";
  draft.chapter_title = "";
  draft.chapter_number = 18446744073709551615u;
  draft.access_rail = "paid";
  draft.amount_minor = "1000000";
  draft.staged_pages = {std::string(64, 'a'), std::string(64, 'b')};
  draft.page_count = 2;
  draft.updated_at = 1'700'000'000'123;
  AuthorDraft second;
  second.id = "second";

  async::Runtime runtime;
  ruded::testing::TempDir dir;
  const std::vector<AuthorDraft> drafts = {draft, second};
  ASSERT_TRUE(run_sync(runtime, save_author_drafts(dir.path(), drafts)).has_value());
  const auto python = ruded::testing::run_process(
      {"/usr/bin/python3", "-c", kPython, (dir.path() / "author-drafts.json").string()});
  ASSERT_EQ(python.exit_code, 0) << python.err;

  // Python rewrote it indented, every non-ASCII character escaped (surrogate pairs too).
  const auto read = run_sync(runtime, load_author_drafts(dir.path()));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, drafts);
}

}  // namespace
}  // namespace ruded::author
