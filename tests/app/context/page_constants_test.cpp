// The limits the pages repeat for early feedback are the core's: each page constant, read
// from its script as the page defines it, equals the native constant that the command
// checks. A limit changed on one side only fails here.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include "app/publishing/publish_chapter.hpp"
#include "native/author/author_vault.hpp"
#include "native/files/transfer_limits.hpp"
#include "support/paths.hpp"
#include "support/sandbox.hpp"

namespace ruded::app::context {
namespace page_constants_test {

// The value of "const NAME = <integer> [* <integer>]...;", the one form the pages write
// their limits in; nullopt when the script defines NAME otherwise, or not exactly once.
std::optional<std::uint64_t> page_constant(const std::string& script, const std::string& name) {
  const std::regex definition("\\b(?:const|let|var)\\s+" + name + "\\s*=\\s*([^;]*);");
  auto found = std::sregex_iterator(script.begin(), script.end(), definition);
  if (found == std::sregex_iterator() || std::next(found) != std::sregex_iterator()) return std::nullopt;
  const std::string expression = (*found)[1];
  static const std::regex factor("\\s*([0-9]+)\\s*(\\*|$)");
  std::uint64_t value = 1;
  std::size_t at = 0;
  for (auto it = std::sregex_iterator(expression.begin(), expression.end(), factor); it != std::sregex_iterator();
       ++it) {
    if (static_cast<std::size_t>(it->position()) != at) return std::nullopt;
    const std::string digits = (*it)[1];
    std::uint64_t number = 0;
    if (std::from_chars(digits.data(), digits.data() + digits.size(), number).ec != std::errc{}) return std::nullopt;
    value *= number;
    at += static_cast<std::size_t>(it->length());
  }
  if (at != expression.size() || at == 0) return std::nullopt;
  return value;
}

TEST(PageConstantsTest, EachPageLimitEqualsTheNativeOne) {
  struct Case {
    const char* script;
    const char* name;
    std::uint64_t native;
  };
  const Case cases[] = {
      {"common.js", "NATIVE_FILE_CHUNK_BYTES", files::kMaxChunkBytes},
      {"onboarding.js", "IMPORT_SLICE_BYTES", files::kMaxChunkBytes},
      {"author/02-pages.js", "PAGE_UPLOAD_CHUNK_BYTES", files::kMaxChunkBytes},
      {"author/02-pages.js", "MAX_SOURCE_PAGE_BYTES", files::kSourcePageLimitBytes},
      {"author/02-pages.js", "MAX_CHAPTER_SOURCE_BYTES", kMaxChapterSourceBytes},
      {"author/02-pages.js", "MAX_CHAPTER_PAGES", author::kMaxChapterPages},
  };
  const std::filesystem::path ui = std::filesystem::path(ruded::testing::source_dir()) / "ui";
  for (const Case& c : cases) {
    const std::string script = ruded::testing::read_file(ui / c.script);
    EXPECT_EQ(page_constant(script, c.name), c.native) << c.script << " " << c.name;
  }
}

TEST(PageConstantsTest, ReadsOnlyTheFormThePagesWrite) {
  EXPECT_EQ(page_constant("const A = 512 * 1024;", "A"), 524'288U);
  EXPECT_EQ(page_constant("  const A = 500;\n", "A"), 500U);
  EXPECT_EQ(page_constant("const AB = 1; const A = 2;", "A"), 2U);
  EXPECT_EQ(page_constant("const A = 1; let A = 2;", "A"), std::nullopt);  // defined twice
  EXPECT_EQ(page_constant("const A = 1 + 2;", "A"), std::nullopt);
  EXPECT_EQ(page_constant("const A = B * 2;", "A"), std::nullopt);
  EXPECT_EQ(page_constant("const A = ;", "A"), std::nullopt);
  EXPECT_EQ(page_constant("const B = 1;", "A"), std::nullopt);
}

}  // namespace page_constants_test
}  // namespace ruded::app::context
