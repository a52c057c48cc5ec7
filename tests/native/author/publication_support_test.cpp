#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native/author/publication.hpp"
#include "native/encoding/hex.hpp"

namespace ruded::author {
namespace {

Bytes32 counting() {
  Bytes32 id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i);
  return id;
}

Bytes32 filled(std::uint8_t value) {
  Bytes32 id{};
  id.fill(value);
  return id;
}

TEST(PublishedChapterIdTest, MatchesTheDigestOfCbor2sCanonicalEncoding) {
  // Expected digests: hashlib.sha256(cbor2.dumps([list(label), list(publisher), list(comic),
  // title, tokens], canonical=True)).
  struct Case {
    std::string title;
    std::vector<std::string> tokens;
    std::string id;
  };
  std::string ab_token, cd_token;
  for (int i = 0; i < 32; ++i) ab_token += "ab", cd_token += "cd";
  const Case cases[] = {
      {"Chapter 1", {ab_token, cd_token}, "1974f7435ba4bbebc857e145b3b835e7f58cdd195a1495b9169d85d65c7f1ddb"},
      {"Chapter 1", {cd_token, ab_token}, "5f5acd427dc75d35da655a785804e4b338358452a1ad88b67b660f0197f0228f"},
      {"\xc3\xa9t\xc3\xa9", {}, "366fac8e095be79dbdb8c69551946120d995b03ce73d125e213f17d41bccb112"},
  };
  for (const Case& c : cases) {
    const auto id = derive_published_chapter_id(counting(), filled(0xff), c.title, c.tokens);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(encoding::hex_encode(*id), c.id) << c.title;
  }
}

TEST(DefaultChapterTitleTest, TrimsOrNamesTheChapterByNumber) {
  struct Case {
    std::string title;
    std::uint64_t number;
    std::string expected;
  };
  const Case cases[] = {
      {"  Prologue \t", 7, "Prologue"},
      {"The Long Way Home", 0, "The Long Way Home"},
      {"", 0, "Chapter 1"},
      {" \u3000\n", 1, "Chapter 1"},
      {"", 12, "Chapter 12"},
      {"", 18446744073709551615u, "Chapter 18446744073709551615"},
  };
  for (const Case& c : cases) EXPECT_EQ(default_chapter_title(c.title, c.number), c.expected) << c.title;
}

}  // namespace
}  // namespace ruded::author
