// The drafts' record read from JSON: object and array forms, defaults, the value types
// and their messages, unknown keys, and which failure is reported first (document order);
// and its writer, every key in declared order.
#include "native/author/author_draft.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace ruded::author {
namespace {

using records::decode_json_text;
using records::to_json_text;

// Returns the message, or a marker that matches no expected message, so an unexpected success
// shows up as a readable mismatch. It also checks that the failure is of the JSON kind. T must be
// named by the caller because it cannot be deduced from the text.
template <class T>
std::string error_of(std::string_view json) {
  auto r = decode_json_text<T>(json);
  if (r) return "(decoded)";
  EXPECT_TRUE(r.error().kind() == NativeError::Kind::Json) << r.error().display();
  return r.error().message();
}

// Gives seven of the fourteen keys and leaves the others to their defaults.
constexpr std::string_view kMinimalDraft =
    R"({"id":"d1","comicId":"c1","comicTitle":"Title","chapterTitle":"One","stagedPages":["p1","p2"],)"
    R"("pageCount":2,"updatedAt":1700000000})";

TEST(AuthorDraftJsonTest, MinimalObjectTakesTheDefaults) {
  auto draft = decode_json_text<AuthorDraft>(kMinimalDraft);
  ASSERT_TRUE(draft) << draft.error().display();
  // Starts from a default-constructed draft and sets just the keys present in the text, so the
  // comparison also covers the defaults of the absent ones.
  AuthorDraft expected;
  expected.id = "d1";
  expected.comic_id = "c1";
  expected.comic_title = "Title";
  expected.chapter_title = "One";
  expected.staged_pages = {"p1", "p2"};
  expected.page_count = 2;
  expected.updated_at = 1700000000;
  EXPECT_EQ(*draft, expected);
}

TEST(AuthorDraftJsonTest, RefusesInvalidValuesWithTheirMessages) {
  // Cases append further members and the closing brace themselves.
  const std::string base(kMinimalDraft.substr(0, kMinimalDraft.size() - 1));  // without the closing brace
  struct Case {
    std::string json;
    std::string_view message;
  };
  // A key with a default may be absent but not null. The second case lacks `updatedAt` as well,
  // yet `id`, declared earlier, is reported. -1 is an integer out of range, hence "invalid value",
  // while 3.0 and -0 are read as floating point and have the wrong type. 18446744073709551616 is
  // 2^64, one past the largest u64, so it too becomes a floating-point number and is printed
  // rounded. A repeated key is refused before its value is looked at: the second `stagedPages` is
  // a string, but the message is about the duplicate.
  const Case cases[] = {
      {R"({"id":"d1","comicId":"c1","comicTitle":"T","chapterTitle":"O","stagedPages":[],"updatedAt":1})",
       "missing field `pageCount`"},
      {R"({"comicId":"c1","comicTitle":"T","chapterTitle":"O","stagedPages":[],"pageCount":1})",
       "missing field `id`"},
      {base + R"(,"chapterNumber":null})", "invalid type: null, expected u64"},
      {base + R"(,"comicSummary":null})", "invalid type: null, expected a string"},
      {base + R"(,"publisherIsAuthor":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {R"({"id":"d1","comicId":"c1","comicTitle":"T","chapterTitle":"O","stagedPages":[],"pageCount":-1,"updatedAt":1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"id":"d1","comicId":"c1","comicTitle":"T","chapterTitle":"O","stagedPages":[],"pageCount":3.0,"updatedAt":1})",
       "invalid type: floating point `3.0`, expected u64"},
      {R"({"id":"d1","comicId":"c1","comicTitle":"T","chapterTitle":"O","stagedPages":[],"pageCount":-0,"updatedAt":1})",
       "invalid type: floating point `-0.0`, expected u64"},
      {R"({"id":"d1","comicId":"c1","comicTitle":"T","chapterTitle":"O","stagedPages":[],"pageCount":18446744073709551616,"updatedAt":1})",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {base + R"(,"stagedPages":"p1"})", "duplicate field `stagedPages`"},
      {base + R"(,"chapterNumber":1,"chapterNumber":2})", "duplicate field `chapterNumber`"},
      {R"({"id":"d1","comicId":"c1","comicTitle":"T","chapterTitle":"O","stagedPages":[1],"pageCount":1,"updatedAt":1})",
       "invalid type: integer `1`, expected a string"},
      {R"({"id":"d1","comicId":"c1","comicTitle":"T","chapterTitle":"O","stagedPages":{},"pageCount":1,"updatedAt":1})",
       "invalid type: map, expected a sequence"},
      {"null", "invalid type: null, expected struct AuthorDraft"},
      {R"("draft")", R"(invalid type: string "draft", expected struct AuthorDraft)"},
      {"7", "invalid type: integer `7`, expected struct AuthorDraft"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<AuthorDraft>(c.json), c.message) << c.json;
}

TEST(AuthorDraftJsonTest, UnknownKeysAreSkippedWhateverTheirValue) {
  const std::string base(kMinimalDraft.substr(0, kMinimalDraft.size() - 1));
  for (const std::string_view extra :
       {R"("note":{"a":[1,{"b":null}]})", R"("note":[1,2])", R"("note":null)", R"("PageCount":"x")"}) {
    // The extra member comes last, after the complete draft, so a failure here can only be due to
    // it.
    auto draft = decode_json_text<AuthorDraft>(base + "," + std::string(extra) + "}");
    ASSERT_TRUE(draft) << extra << ": " << draft.error().display();
    // The "PageCount" case carries a string; the real count must stay untouched by it.
    EXPECT_EQ(draft->page_count, 2u);
  }
  // A key differing only in case does not stand for the field.
  EXPECT_EQ(error_of<AuthorDraft>(R"({"id":"d1","comicId":"c1","comicTitle":"T","chapterTitle":"O",)"
                                  R"("stagedPages":[],"PageCount":1,"updatedAt":1})"),
            "missing field `pageCount`");
}

TEST(AuthorDraftJsonTest, ReportsTheFirstFailureInDocumentOrder) {
  // Both values are wrong: the one written first is reported.
  EXPECT_EQ(error_of<AuthorDraft>(R"({"pageCount":"x","id":5})"), R"(invalid type: string "x", expected u64)");
  EXPECT_EQ(error_of<AuthorDraft>(R"({"id":5,"pageCount":"x"})"), "invalid type: integer `5`, expected a string");
  // Whichever field it is: the first written is the one reported.
  EXPECT_EQ(error_of<AuthorDraft>(R"({"updatedAt":"a","id":1})"), R"(invalid type: string "a", expected u64)");
}

TEST(AuthorDraftJsonTest, ArrayForm) {
  // Fourteen values in declared order.
  auto full = decode_json_text<AuthorDraft>(
      R"(["d1","c1","T","S","en",true,"A","O",3,"free","0",["p"],1,9])");
  // Checks fields from the middle and the end, since a position shifted by one would put values
  // into the wrong fields.
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_EQ(full->content_language, "en");
  EXPECT_TRUE(full->publisher_is_author);
  EXPECT_EQ(full->chapter_number, 3u);
  EXPECT_EQ(full->updated_at, 9u);

  struct Case {
    std::string_view json;
    std::string_view message;
  };
  // The length in the message is the position of the first required value that is missing, not the
  // number given: three values report 7, and none report 0. One value too many is noticed after
  // the fourteenth and reported as 15. In the last case the wrong type at position 5 is reported
  // before the shortage that follows it.
  const Case cases[] = {
      // Three values: the defaulted keys 3 to 6 take their defaults, the required key at
      // position 7 is missing.
      {R"(["d1","c1","T"])", "invalid length 7, expected struct AuthorDraft with 14 elements"},
      {R"([])", "invalid length 0, expected struct AuthorDraft with 14 elements"},
      {R"(["d1","c1","T","S","en",true,"A","O",3,"free","0",["p"],1,9,"extra"])",
       "invalid length 15, expected fewer elements in array"},
      {R"(["d1","c1","T","S","en","yes"])", R"(invalid type: string "yes", expected a boolean)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<AuthorDraft>(c.json), c.message) << c.json;
}

TEST(AuthorDraftJsonTest, WritesEveryKeyInDeclaredOrder) {
  AuthorDraft empty;
  // Defaults are written out as well: empty strings, zeros and the empty list all keep their keys.
  EXPECT_EQ(to_json_text(empty),
            R"({"id":"","comicId":"","comicTitle":"","comicSummary":"","contentLanguage":"",)"
            R"("publisherIsAuthor":false,"authorName":"","chapterTitle":"","chapterNumber":0,"accessRail":"",)"
            R"("amountMinor":"","stagedPages":[],"pageCount":0,"updatedAt":0})");
  // The drafts file: an array of drafts, written and read back unchanged.
  AuthorDraft draft = *decode_json_text<AuthorDraft>(kMinimalDraft);
  draft.comic_summary = "quote \" backslash \\ newline \n tab \t bell \x07 ü";
  // The largest u64, 2^64 - 1. It survives only if it is written and read as an integer; a double
  // would round it up to 2^64, which is out of range.
  draft.page_count = 18446744073709551615u;
  const std::string file = to_json_text(std::vector<AuthorDraft>{draft, empty});
  // Reading back alone would not show how the text was escaped, so the written form is searched
  // for separately below.
  auto back = decode_json_text<std::vector<AuthorDraft>>(file);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, (std::vector<AuthorDraft>{draft, empty}));
  // The pattern is a raw string, so its backslashes are the very characters expected in the file.
  EXPECT_NE(file.find(R"("comicSummary":"quote \" backslash \\ newline \n tab \t bell \u0007 ü")"), std::string::npos)
      << file;
}

}  // namespace
}  // namespace ruded::author
