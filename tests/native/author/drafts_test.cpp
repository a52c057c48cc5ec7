/*
 * Exercises the drafts file, author-drafts.json, and the staged page files that its drafts name by
 * token. The reading tests check defaults, refusals and the exact position in an error; the saving
 * tests check validation, limits and the order of the list. The page tests follow ownership:
 * replacing or deleting a draft removes the page files that no stored draft names any more.
 * Fixture tests work in a fresh temporary directory, where store writes a list as it stands and
 * save goes through the checks for a single draft.
 */
#include "native/author/drafts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "native/async/runtime.hpp"
#include "native/author/staged_pages.hpp"
#include "support/async_run.hpp"
#include "support/fifo.hpp"
#include "support/sandbox.hpp"

namespace ruded::author {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ruded::testing::read_file;
using ruded::testing::run_sync;
using ruded::testing::write_file;

// A valid 64-digit token: the number in decimal, padded with zeros on the left, so 12 gives 62
// zeros and then 12. Different numbers give different tokens.
std::string token(std::size_t n) {
  std::string t = std::to_string(n);
  return std::string(64 - t.size(), '0') + t;
}

AuthorDraft draft(std::string id, std::vector<std::string> pages = {}) {
  AuthorDraft d;
  d.id = std::move(id);
  d.comic_title = "Night Ferry";
  d.chapter_title = "Departure";
  d.staged_pages = std::move(pages);
  d.page_count = d.staged_pages.size();
  d.updated_at = 1'700'000'000'000;
  return d;
}

// Leaves out seven of the fourteen keys, which then take their defaults. It is 104 characters long
// and starts at column 2 inside a one-line list, which is where the columns expected further down
// come from.
constexpr const char* kMinimal =
    R"({"id":"d1","comicId":"","comicTitle":"T","chapterTitle":"","stagedPages":[],"pageCount":0,"updatedAt":1})";

class DraftsTest : public ::testing::Test {
 protected:
  // stage needs this directory: without it the ofstream would fail silently and resize_file would
  // throw.
  DraftsTest() { fs::create_directories(dir() / "chapter-imports"); }
  const fs::path& dir() const { return dir_.path(); }

  std::expected<std::vector<AuthorDraft>, std::string> load() {
    return run_sync(runtime_, load_author_drafts(dir()));
  }
  std::expected<void, std::string> save(AuthorDraft d) { return run_sync(runtime_, save_author_draft(dir(), d)); }
  // Writes the list as given, with repeated ids and without looking for page files, so a test can
  // set up states that save would not produce. A failed ASSERT_TRUE in here ends only this helper,
  // not the calling test.
  void store(const std::vector<AuthorDraft>& drafts) {
    ASSERT_TRUE(run_sync(runtime_, save_author_drafts(dir(), drafts)).has_value());
  }
  // A staged page file of `size` bytes (sparse) for the token.
  void stage(const std::string& t, std::uintmax_t size = 16) {
    const fs::path path = dir() / "chapter-imports" / (t + ".page");
    // Opening the stream creates the file or empties an old one, and resize_file then sets its
    // length without writing data. Staging a token again therefore changes its size, which the 1
    // GiB test relies on.
    std::ofstream(path).close();
    fs::resize_file(path, size);
  }
  bool staged(const std::string& t) const { return fs::exists(dir() / "chapter-imports" / (t + ".page")); }

  async::Runtime runtime_;
  ruded::testing::TempDir dir_;
};

TEST_F(DraftsTest, NoFileIsNoDraftsAndAnEmptyListIsWrittenAsBrackets) {
  EXPECT_EQ(load()->size(), 0u);
  store({});
  EXPECT_EQ(read_file(dir() / "author-drafts.json"), "[]");
  EXPECT_EQ(load()->size(), 0u);
}

TEST_F(DraftsTest, ReadsDefaultsAndWritesAllFourteenKeysInOrder) {
  write_file(dir() / "author-drafts.json", std::string("[") + kMinimal + "]");
  auto drafts = load();
  ASSERT_TRUE(drafts.has_value()) << drafts.error();
  ASSERT_EQ(drafts->size(), 1u);
  EXPECT_EQ((*drafts)[0].comic_summary, "");
  EXPECT_FALSE((*drafts)[0].publisher_is_author);
  EXPECT_EQ((*drafts)[0].chapter_number, 0u);
  store(*drafts);
  EXPECT_EQ(read_file(dir() / "author-drafts.json"),
            R"([{"id":"d1","comicId":"","comicTitle":"T","comicSummary":"","contentLanguage":"",)"
            R"("publisherIsAuthor":false,"authorName":"","chapterTitle":"","chapterNumber":0,"accessRail":"",)"
            R"("amountMinor":"","stagedPages":[],"pageCount":0,"updatedAt":1}])");

  // Unknown keys are read past and gone after the next save; the largest u64 reads.
  write_file(dir() / "author-drafts.json",
             R"([{"extra":{"a":[1,2]},"id":"d1","comicId":"","comicTitle":"T","chapterTitle":"",)"
             R"("stagedPages":[],"pageCount":18446744073709551615,"updatedAt":1}])");
  drafts = load();
  ASSERT_TRUE(drafts.has_value()) << drafts.error();
  // The count is read as it stands and is not compared with the empty stagedPages.
  EXPECT_EQ((*drafts)[0].page_count, 18446744073709551615u);
  store(*drafts);
  EXPECT_EQ(read_file(dir() / "author-drafts.json").find("extra"), std::string::npos);

  // A byte order mark before the list is passed over.
  write_file(dir() / "author-drafts.json", std::string("\xEF\xBB\xBF[") + kMinimal + "]");
  drafts = load();
  ASSERT_TRUE(drafts.has_value()) << drafts.error();
  EXPECT_EQ((*drafts)[0].id, "d1");
}

TEST_F(DraftsTest, RefusesMalformedFilesWholeAndNamesTheKey) {
  // Replaces the first match in the one-draft list. The text looked for must occur in it:
  // otherwise find returns npos and replace throws std::out_of_range.
  auto with = [](std::string_view from, std::string_view to) {
    std::string text = std::string("[") + kMinimal + "]";
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    const char* what;
    std::string text;
    std::string message;  // a part of the reader's message
  };
  // Defaults cover an absent key only: an explicit null is refused, as is 2.0 for a count even
  // though its value is whole.
  const Case cases[] = {
      {"zero bytes", "", "parse error"},
      {"missing updatedAt", with(R"(,"updatedAt":1)", ""), "missing field `updatedAt`"},
      {"repeated id", with(R"("id":"d1")", R"("id":"d1","id":"d2")"), "duplicate field `id`"},
      {"null where a default exists", with(R"("id":"d1")", R"("id":"d1","comicSummary":null)"), "null"},
      {"a number for a text", with(R"("comicTitle":"T")", R"("comicTitle":7)"), "integer `7`"},
      {"2.0 pages", with(R"("pageCount":0)", R"("pageCount":2.0)"), "floating point `2.0`"},
      {"-1 pages", with(R"("pageCount":0)", R"("pageCount":-1)"), "integer `-1`"},
      {"trailing data", std::string("[") + kMinimal + "] []", "parse error"},
      {"an object, not a list", kMinimal, "expected a sequence"},
      {"a text token list", with(R"("stagedPages":[])", R"("stagedPages":"a")"), "expected a sequence"},
  };
  for (const Case& c : cases) {
    write_file(dir() / "author-drafts.json", c.text);
    const auto drafts = load();
    ASSERT_FALSE(drafts.has_value()) << c.what;
    EXPECT_THAT(drafts.error(), HasSubstr(c.message)) << c.what;
  }
}

TEST_F(DraftsTest, MessagesGiveLineAndColumn) {
  // The JSON parser writes a comma between line and column, the record reader does not. The
  // reader's column is where it stood on noticing the fault: for a repeated key its closing quote
  // (column 17), for a missing field the draft's closing brace (column 14), for null its last
  // letter (column 21).
  const std::pair<std::string, std::string> cases[] = {
      {"[\n  {\"id\":\"d1\",\"id\":\"d2\"}\n]", "duplicate field `id` at line 2 column 17"},
      {"[\n{\"id\":\"d1\",\"comicId\":\"\",\"comicTitle\":\"T\",\"chapterTitle\":\"\",\"stagedPages\":[],\n\"pageCount\":0}]",
       "missing field `updatedAt` at line 3 column 14"},
      {"[\n\n{\"chapterNumber\":null}]", "invalid type: null, expected u64 at line 3 column 21"},
      {"[[]]", "invalid type: sequence, expected struct AuthorDraft at line 1 column 2"},
      {"", "parse error at line 1, column 1"},
      {"[]\n x", "parse error at line 2, column 2"},
  };
  for (const auto& [text, message] : cases) {
    write_file(dir() / "author-drafts.json", text);
    const auto drafts = load();
    ASSERT_FALSE(drafts.has_value()) << text;
    EXPECT_THAT(drafts.error(), HasSubstr(message)) << text;
  }
}

// Every kind of damage a drafts file can carry, each with the whole message it fails with:
// the parser's for a text that is not JSON, the record's (with where the reader stood) for
// JSON that is not a list of drafts.
TEST(DraftsFileTest, DamagedFilesFailWithTheirWholeMessage) {
  const std::string draft = kMinimal;
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string text = "[" + draft + "]";
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    const char* what;
    // Held as a std::string because one case contains a NUL byte; a C string would end there.
    std::string text;
    // When two keys are missing, only one is named: a draft lacking stagedPages and pageCount is
    // refused for stagedPages. The column is that of the closing brace: 104 characters less the 31
    // removed, plus 1 for the list's bracket, gives 74.
    std::string message;
  };
  const Case cases[] = {
      {"zero bytes", "",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"white space only", " \n",
       "parse error at line 2, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"cut inside the list", "[" + draft + ",",
       "parse error at line 1, column 107: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"cut inside a draft", "[" + draft.substr(0, 30),
       "parse error at line 1, column 32: syntax error while parsing object key - invalid string: missing closing quote; last read: '\"comic'; expected string literal"},
      {"cut inside a text", "[" + draft.substr(0, 9),
       "parse error at line 1, column 11: syntax error while parsing value - invalid string: missing closing quote; last read: '\"d1'"},
      {"a second value", "[]\n x",
       "parse error at line 2, column 2: syntax error while parsing value - invalid literal; last read: '[]<U+000A> x'; expected end of input"},
      {"a trailing comma", with(R"(,"updatedAt":1)", R"(,"updatedAt":1,)"),
       "parse error at line 1, column 106: syntax error while parsing object key - unexpected '}'; expected string literal"},
      {"a bad literal", with(R"("id":"d1")", R"("id":"d1","publisherIsAuthor":fals)"),
       "parse error at line 1, column 37: syntax error while parsing value - invalid literal; last read: '\"publisherIsAuthor\":fals,'"},
      {"a bad escape", with(R"("comicTitle":"T")", R"("comicTitle":"\q")"),
       "parse error at line 1, column 41: syntax error while parsing value - invalid string: forbidden character after backslash; last read: '\"\\q'"},
      {"a lone surrogate", with(R"("comicTitle":"T")", R"("comicTitle":"\udc00")"),
       "parse error at line 1, column 45: syntax error while parsing value - invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF; last read: '\"\\udc00'"},
      {"a raw control character", with(R"("comicTitle":"T")", "\"comicTitle\":\"\t\""),
       "parse error at line 1, column 40: syntax error while parsing value - invalid string: control character U+0009 (HT) must be escaped to \\u0009 or \\t; last read: '\"<U+0009>'"},
      {"bytes that are not UTF-8", with(R"("comicTitle":"T")", "\"comicTitle\":\"\xff\""),
       "parse error at line 1, column 40: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xFF'"},
      {"a leading zero", with(R"("pageCount":0)", R"("pageCount":01)"),
       "parse error at line 1, column 91: syntax error while parsing object - unexpected number literal; expected '}'"},
      {"a number beyond a double", with(R"("pageCount":0)", R"("pageCount":1e400)"),
       "number overflow parsing '1e400'"},
      {"an object, not a list", draft,
       "invalid type: map, expected a sequence at line 1 column 1"},
      {"a number, not a list", "7",
       "invalid type: integer `7`, expected a sequence at line 1 column 1"},
      {"null, not a list", "null",
       "invalid type: null, expected a sequence at line 1 column 4"},
      {"a number for a draft", "[7]",
       "invalid type: integer `7`, expected struct AuthorDraft at line 1 column 3"},
      {"a list for a draft", "[[]]",
       "invalid type: sequence, expected struct AuthorDraft at line 1 column 2"},
      {"a text for a draft", R"(["d1"])",
       "invalid type: string \"d1\", expected struct AuthorDraft at line 1 column 5"},
      {"null for a draft", "[null]",
       "invalid type: null, expected struct AuthorDraft at line 1 column 5"},
      {"a draft after a good one", "[" + draft + ",\n false]",
       "invalid type: boolean `false`, expected struct AuthorDraft at line 2 column 6"},
      {"missing id", with(R"("id":"d1",)", ""),
       "missing field `id` at line 1 column 95"},
      {"missing stagedPages and pageCount", with(R"("stagedPages":[],"pageCount":0,)", ""),
       "missing field `stagedPages` at line 1 column 74"},
      {"repeated key", with(R"("comicTitle":"T")", R"("comicTitle":"T","comicTitle":"U")"),
       "duplicate field `comicTitle` at line 1 column 54"},
      {"repeated defaulted key", with(R"("id":"d1")", R"("id":"d1","chapterNumber":1,"chapterNumber":2)"),
       "duplicate field `chapterNumber` at line 1 column 45"},
      {"null for a defaulted text", with(R"("id":"d1")", R"("id":"d1","comicSummary":null)"),
       "invalid type: null, expected a string at line 1 column 31"},
      {"null for a required text", with(R"("comicTitle":"T")", R"("comicTitle":null)"),
       "invalid type: null, expected a string at line 1 column 42"},
      {"a number for a text", with(R"("comicTitle":"T")", R"("comicTitle":7)"),
       "invalid type: integer `7`, expected a string at line 1 column 40"},
      {"a map for a text", with(R"("comicTitle":"T")", R"("comicTitle":{"a":1})"),
       "invalid type: map, expected a string at line 1 column 39"},
      {"a text for the flag", with(R"("id":"d1")", R"("id":"d1","publisherIsAuthor":"yes")"),
       "invalid type: string \"yes\", expected a boolean at line 1 column 37"},
      {"a text for a count", with(R"("pageCount":0)", R"("pageCount":"0")"),
       "invalid type: string \"0\", expected u64 at line 1 column 92"},
      {"a fraction for a count", with(R"("pageCount":0)", R"("pageCount":2.5)"),
       "invalid type: floating point `2.5`, expected u64 at line 1 column 93"},
      {"a negative count", with(R"("pageCount":0)", R"("pageCount":-1)"),
       "invalid value: integer `-1`, expected u64 at line 1 column 92"},
      {"a negative count before a line break", with(R"("pageCount":0)", "\"pageCount\":-12\n"),
       "invalid value: integer `-12`, expected u64 at line 2 column 0"},
      {"a count as the last value", with(R"("pageCount":0,"updatedAt":1)", R"("updatedAt":1,"pageCount":true)"),
       "invalid type: boolean `true`, expected u64 at line 1 column 107"},
      {"a text for the pages", with(R"("stagedPages":[])", R"("stagedPages":"a")"),
       "invalid type: string \"a\", expected a sequence at line 1 column 77"},
      {"a number among the pages", with(R"("stagedPages":[])", R"("stagedPages":["a",5])"),
       "invalid type: integer `5`, expected a string at line 1 column 81"},
      {"a list among the pages", with(R"("stagedPages":[])", R"("stagedPages":[[]])"),
       "invalid type: sequence, expected a string at line 1 column 76"},
      {"on a later line", "[\n" + draft + ",\n  {\"id\":1}]",
       "invalid type: integer `1`, expected a string at line 3 column 10"},
      {"after a byte order mark", "\xEF\xBB\xBF[7]", "invalid type: integer `7`, expected struct AuthorDraft at line 1 column 6"},
      {"a NUL after the list", std::string("[]\0", 3), "trailing characters at line 1 column 3"},
  };
  // Parsed straight from memory, with no file or fixture. The comparison is exact, so a change of
  // wording or position in the JSON parser's own messages fails here too.
  for (const Case& c : cases) {
    const auto drafts = parse_author_drafts(c.text);
    ASSERT_FALSE(drafts.has_value()) << c.what;
    EXPECT_EQ(drafts.error(), c.message) << c.what;
  }
}

TEST_F(DraftsTest, SavingPutsTheDraftFirstInPlaceOfEveryDraftWithItsId) {
  // Both drafts with the id a go, and the new one takes the front: a, b, a, c becomes a, b, c.
  store({draft("a"), draft("b"), draft("a"), draft("c")});
  ASSERT_EQ(load()->size(), 4u);  // read as they are
  AuthorDraft saved = draft("a");
  saved.chapter_title = "New";
  ASSERT_TRUE(save(saved).has_value());
  const auto drafts = load();
  ASSERT_EQ(drafts->size(), 3u);
  EXPECT_EQ((*drafts)[0].chapter_title, "New");
  EXPECT_EQ((*drafts)[1].id, "b");
  EXPECT_EQ((*drafts)[2].id, "c");
}

TEST_F(DraftsTest, ChecksTheDraftBeforeTheList) {
  struct Case {
    const char* what;
    AuthorDraft draft;
    std::string error;
  };
  auto with = [](auto change) {
    AuthorDraft d = draft("d");
    change(d);
    return d;
  };
  // One token named 501 times. No page is staged at this point, so getting the invalid-draft error
  // shows that the draft itself is judged before its page files are looked up.
  std::vector<std::string> many(501, token(1));
  // The blank id includes U+3000, so white space outside ASCII counts as blank too. An amount of
  // 79 digits is refused, while the 78 digits used below pass.
  const Case cases[] = {
      {"blank id", draft(" \u3000 "), "A draft requires an identifier."},
      {"63-digit token", draft("d", {token(1).substr(1)}), "A draft contains an invalid staged page."},
      {"token with g", draft("d", {"g" + token(1).substr(1)}), "A draft contains an invalid staged page."},
      {"501 pages", draft("d", many), "A publisher draft is invalid."},
      {"rail in capitals", with([](AuthorDraft& d) { d.access_rail = "FREE"; }), "A publisher draft is invalid."},
      {"amount with a point", with([](AuthorDraft& d) { d.amount_minor = "1.5"; }), "A publisher draft is invalid."},
      {"79 digits", with([](AuthorDraft& d) { d.amount_minor = std::string(79, '9'); }),
       "A publisher draft is invalid."},
  };
  for (const Case& c : cases) {
    const auto saved = save(c.draft);
    ASSERT_FALSE(saved.has_value()) << c.what;
    EXPECT_EQ(saved.error(), c.error) << c.what;
  }
  // A refused draft must leave no trace: the drafts file is not even created.
  EXPECT_FALSE(fs::exists(dir() / "author-drafts.json"));
  for (const char* rail : {"", "free", "paid", "test", "evm-erc20", "sei-native"}) {
    EXPECT_TRUE(save(with([&](AuthorDraft& d) { d.access_rail = rail, d.amount_minor = std::string(78, '7'); })))
        << rail;
  }
}

TEST_F(DraftsTest, StoresTokensInLowerCaseAndChecksTheirPages) {
  const std::string upper = "ABCDEF" + token(1).substr(6);
  std::string lower = upper;
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Missing: the system's text.
  EXPECT_EQ(save(draft("d", {upper})).error(), "No such file or directory (os error 2)");
  // The file carries the lower-case name, because the token is lowered before its page is looked
  // up.
  stage(lower);
  ASSERT_TRUE(save(draft("d", {upper})).has_value());
  EXPECT_EQ(load()->front().staged_pages, std::vector<std::string>{lower});

  // A directory of the right name exists but is not a regular file, so it gets the invalid-page
  // error and not the missing-file one.
  fs::create_directory(dir() / "chapter-imports" / (token(2) + ".page"));
  EXPECT_EQ(save(draft("e", {token(2)})).error(), "A publisher draft contains an invalid staged page.");
  stage(token(3), kMaxStagedPageFileSize + 1);
  EXPECT_EQ(save(draft("e", {token(3)})).error(), "A publisher draft contains an invalid staged page.");
  stage(token(4), kMaxStagedPageFileSize);
  EXPECT_TRUE(save(draft("e", {token(4)})).has_value());
  // What the export could not read without waiting on it is refused here too.
  ruded::testing::make_fifo(dir() / "chapter-imports" / (token(5) + ".page"));
  EXPECT_EQ(save(draft("f", {token(5)})).error(), "A publisher draft contains an invalid staged page.");
}

TEST_F(DraftsTest, TenThousandDraftsFitAndOneMoreDoesNot) {
  std::vector<AuthorDraft> full;
  for (std::size_t i = 0; i < kMaxDrafts; ++i) full.push_back(draft("d" + std::to_string(i)));
  store(full);
  // A new id would make one draft more than kMaxDrafts, so it is refused. Replacing d5000 takes
  // one draft out for the one put in, so the list keeps its size and the save succeeds.
  EXPECT_EQ(save(draft("new")).error(), "Publisher drafts exceed the storage file limit.");
  AuthorDraft replacement = draft("d5000");
  replacement.chapter_title = "Replaced";
  ASSERT_TRUE(save(replacement).has_value());
  EXPECT_EQ(load()->size(), kMaxDrafts);
}

TEST_F(DraftsTest, NineThousandNineHundredNinetyNineDistinctPagesFit) {
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < kMaxDraftStagedPages; ++i) {
    tokens.push_back(token(i));
    // Empty files, so that only the number of pages, not their total size, can reach a limit.
    stage(tokens.back(), 0);
  }
  // Spread over drafts of at most 500 pages; a token named twice counts once.
  std::vector<AuthorDraft> drafts;
  for (std::size_t i = 0; i < tokens.size(); i += 500) {
    // Each part covers at most 500 tokens. For 9,999 of them the last starts at 9,500 and std::min
    // ends it at 9,999, which gives 19 full drafts and one of 499.
    std::vector<std::string> part(tokens.begin() + static_cast<std::ptrdiff_t>(i),
                                  tokens.begin() + static_cast<std::ptrdiff_t>(std::min(i + 500, tokens.size())));
    drafts.push_back(draft("d" + std::to_string(i), part));
  }
  store(drafts);
  // Both tokens are already in the stored drafts, so the number of distinct pages stays at the
  // limit. The new token staged next would exceed it by one.
  ASSERT_TRUE(save(draft("again", {tokens[0], tokens[1]})).has_value());
  stage(token(kMaxDraftStagedPages), 0);
  EXPECT_EQ(save(draft("one more", {token(kMaxDraftStagedPages)})).error(),
            "Publisher drafts exceed the storage file limit.");
}

TEST_F(DraftsTest, StagedPagesTotalAtMostOneGibibyte) {
  // 16 largest pages and 592 bytes make exactly 1 GiB (sparse files).
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < 16; ++i) {
    tokens.push_back(token(i));
    // With the limit at 1,073,741,824 bytes, 592 left over for the last page means 16 pages of
    // 67,108,827 bytes each.
    stage(tokens.back(), kMaxStagedPageFileSize);
  }
  tokens.push_back(token(16));
  stage(tokens.back(), 592);
  ASSERT_TRUE(save(draft("full", tokens)).has_value());
  // Sizes are read from the files at each save: growing the last one by a single byte is enough to
  // refuse a draft that was accepted a moment ago.
  stage(token(16), 593);
  EXPECT_EQ(save(draft("full", tokens)).error(), "Publisher drafts exceed the 1 GiB backup storage limit.");
  // The same pages named by another draft count once.
  stage(token(16), 592);
  EXPECT_TRUE(save(draft("twin", tokens)).has_value());
}

TEST_F(DraftsTest, ReplacedAndDeletedDraftsReleaseThePagesNoOtherDraftNames) {
  for (std::size_t i = 1; i <= 4; ++i) stage(token(i));
  // The drafts change in three steps: a names 1 and 2, then b names 2 and 3, then a names only 4.
  // Page 1 loses its last draft at the third step, while 2 is kept for b until b is deleted.
  ASSERT_TRUE(save(draft("a", {token(1), token(2)})).has_value());
  ASSERT_TRUE(save(draft("b", {token(2), token(3)})).has_value());
  ASSERT_TRUE(save(draft("a", {token(4)})).has_value());  // drops 1; 2 is still b's
  EXPECT_FALSE(staged(token(1)));
  EXPECT_TRUE(staged(token(2)));

  // Deleting an unknown id succeeds and changes nothing.
  ASSERT_TRUE(run_sync(runtime_, delete_author_draft(dir(), "nobody")).has_value());
  EXPECT_EQ(load()->size(), 2u);
  ASSERT_TRUE(run_sync(runtime_, delete_author_draft(dir(), "b")).has_value());
  EXPECT_FALSE(staged(token(2)));
  EXPECT_FALSE(staged(token(3)));
  EXPECT_TRUE(staged(token(4)));
  ASSERT_EQ(load()->size(), 1u);

  // Discarding skips a page that a stored draft still names, and a token whose file does not
  // exist, such as 9, is no error.
  ASSERT_TRUE(run_sync(runtime_, discard_staged_chapter_pages(dir(), {token(4), token(9)})).has_value());
  EXPECT_TRUE(staged(token(4)));  // still a's
}

TEST_F(DraftsTest, EveryDraftOfTheIdReleasesItsPagesWhenReplacedOrDeleted) {
  // A file brought in from elsewhere may hold one id twice.
  for (std::size_t i = 1; i <= 6; ++i) stage(token(i));
  // store does not release pages, so all of these exist until the next save. That save replaces
  // both old a drafts, which frees 1 and 2; page 3 stays, named by b and by the new a.
  store({draft("a", {token(1)}), draft("b", {token(3)}), draft("a", {token(2)})});
  ASSERT_TRUE(save(draft("a", {token(3)})).has_value());
  EXPECT_FALSE(staged(token(1)));
  EXPECT_FALSE(staged(token(2)));
  EXPECT_TRUE(staged(token(3)));

  // This list takes the place of the previous one. Deleting c removes both of its drafts along
  // with pages 4 and 5, and leaves d as the only entry.
  store({draft("c", {token(4)}), draft("d", {token(6)}), draft("c", {token(5), token(6)})});
  ASSERT_TRUE(run_sync(runtime_, delete_author_draft(dir(), "c")).has_value());
  EXPECT_FALSE(staged(token(4)));
  EXPECT_FALSE(staged(token(5)));
  EXPECT_TRUE(staged(token(6)));  // still d's
  EXPECT_EQ(load()->size(), 1u);
}

}  // namespace
}  // namespace ruded::author
