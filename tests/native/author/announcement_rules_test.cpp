/*
 * Checks the rules for the texts, tags and language codes of an announcement by calling the
 * predicates directly, without signing anything. Cases sit in pairs on both sides of a limit where
 * there is one. Non-ASCII text is written as UTF-8 bytes because some limits count bytes and
 * others characters.
 */
#include "native/author/detail/announcement_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native/author/discovery.hpp"

namespace ruded::author {
namespace {

// Repeats a whole UTF-8 sequence, so `count` is in characters; the std::string fill constructor
// can repeat only a single byte.
std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

TEST(AnnouncementRulesTest, TagsAreDistinctRegardlessOfCaseAndShortOnceLowerCased) {
  struct Case {
    const char* what;
    std::vector<std::string> tags;
    bool valid;
  };
  std::vector<std::string> sixteen, seventeen;
  for (int i = 0; i < 17; ++i) (i < 16 ? sixteen : seventeen).push_back("tag" + std::to_string(i));
  // The loop left only "tag16" here; adding the other sixteen gives 17 distinct tags, so the count
  // is the one rule broken.
  seventeen.insert(seventeen.begin(), sixteen.begin(), sixteen.end());
  // The sigma pair is one word in capitals and in small letters. Capital sigma has two small
  // forms, one of them used at the end of a word, and a comparison that kept them apart would
  // accept both tags.
  const Case cases[] = {
      {"no tags", {}, true},
      {"inner spaces and punctuation", {"slice of life", "sci-fi!", "\xe6\xbc\xab\xe7\x94\xbb"}, true},
      {"differ by one letter", {"manga", "mange"}, true},
      {"differ only in case", {"Manga", "mANGA"}, false},
      {"differ only in case, non-ASCII", {"\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89"}, false},
      {"final sigma folds alike", {"\xce\xa3\xce\x91\xce\xa3", "\xcf\x83\xce\xb1\xcf\x82"}, false},
      {"trailing space", {"manga "}, false},
      {"leading ideographic space", {"\xe3\x80\x80manga"}, false},
      {"empty", {""}, false},
      {"64 ASCII letters", {std::string(64, 'x')}, true},
      {"65 ASCII letters", {std::string(65, 'x')}, false},
      {"64 bytes once lower-cased", {repeat("\xc3\x89", 32)}, true},
      // U+0130 is two bytes and lower-cases to three: 22 of them are 44 bytes as written and
      // 66 lower-cased.
      {"over 64 bytes only once lower-cased", {repeat("\xc4\xb0", 22)}, false},
      {"16 tags", sixteen, true},
      {"17 tags", seventeen, false},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::are_announcement_tags(c.tags), c.valid) << c.what;
}

TEST(AnnouncementRulesTest, TextsAreTrimmedNonEmptyAndBoundedInBytes) {
  EXPECT_TRUE(detail::is_announcement_text(std::string(256, 'a'), 256));
  EXPECT_FALSE(detail::is_announcement_text(std::string(257, 'a'), 256));
  EXPECT_FALSE(detail::is_announcement_text(repeat("\xc3\xa9", 200), 256));  // 400 bytes
  EXPECT_FALSE(detail::is_announcement_text("", 256));
  EXPECT_FALSE(detail::is_announcement_text(" Title", 256));
  // The trailing character is a no-break space, which counts as white space to trim; the inner
  // double space below is kept as it is.
  EXPECT_FALSE(detail::is_announcement_text("Title\xc2\xa0", 256));
  EXPECT_TRUE(detail::is_announcement_text("A  B", 256));
}

TEST(AnnouncementRulesTest, ShortTextCountsCharacters) {
  // True means invalid here. 256 two-byte characters pass although they take 512 bytes.
  EXPECT_FALSE(is_invalid_short_text(repeat("\xc3\xa9", 256)));
  EXPECT_TRUE(is_invalid_short_text(repeat("\xc3\xa9", 257)));
  EXPECT_TRUE(is_invalid_short_text("  "));
  EXPECT_TRUE(is_invalid_short_text("Name\n"));
  EXPECT_FALSE(is_invalid_short_text("Ana Lee"));
}

TEST(AnnouncementRulesTest, LanguagesAreTheFiveCodesExactly) {
  // Codes must match exactly, with no case folding, region suffix or trimming.
  for (const char* code : {"en", "vi", "ja", "ko", "zh-Hans"}) EXPECT_TRUE(detail::is_content_language(code));
  for (const char* code : {"EN", "en-US", "zh-hans", " en", "", "de"}) {
    EXPECT_FALSE(detail::is_content_language(code)) << code;
  }
}

}  // namespace
}  // namespace ruded::author
