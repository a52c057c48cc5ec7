// The JSON text layer: what the parsed document keeps (document order, repeated keys, the
// kind of each number) and the writer's compact form and escapes.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "native/records/json_document.hpp"
#include "native/records/json_record.hpp"
#include "native/records/json_writer.hpp"

namespace ruded::records {
namespace {

TEST(JsonDocumentTest, KeepsEntriesInDocumentOrderWithRepeats) {
  auto doc = JsonDocument::parse(R"( {"b":1,"a":[true,null,"x"],"b":{"c":-2}} )");
  ASSERT_TRUE(doc) << doc.error().display();
  const auto entries = doc->root().entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].key, "b");
  EXPECT_EQ(entries[1].key, "a");
  EXPECT_EQ(entries[2].key, "b");
  const auto elements = entries[1].value.elements();
  ASSERT_EQ(elements.size(), 3u);
  EXPECT_TRUE(elements[0].as_bool());
  EXPECT_TRUE(elements[1].is(JsonView::Kind::Null));
  EXPECT_EQ(elements[2].as_string(), "x");
  // A lookup by name sees the later entry.
  const auto b = doc->root().member("b");
  ASSERT_TRUE(b && b->is(JsonView::Kind::Object));
  EXPECT_EQ(b->member("c")->as_negative(), -2);
}

TEST(JsonDocumentTest, TellsTheKindsOfNumbers) {
  struct Case {
    std::string_view json;
    JsonView::Kind kind;
  };
  const Case cases[] = {
      {"0", JsonView::Kind::Unsigned},
      {"18446744073709551615", JsonView::Kind::Unsigned},
      {"18446744073709551616", JsonView::Kind::Float},
      {"-1", JsonView::Kind::Negative},
      {"-9223372036854775808", JsonView::Kind::Negative},
      {"-9223372036854775809", JsonView::Kind::Float},
      {"-0", JsonView::Kind::Float},
      {"1.0", JsonView::Kind::Float},
      {"1e2", JsonView::Kind::Float},
  };
  for (const auto& c : cases) {
    auto doc = JsonDocument::parse(c.json);
    ASSERT_TRUE(doc) << c.json;
    EXPECT_EQ(doc->root().kind(), c.kind) << c.json;
  }
}

TEST(JsonDocumentTest, RefusesWhatIsNotOneJsonText) {
  for (const std::string_view bad : {"", "{", R"({"a":1} x)", R"({"a":1,})", "[1,]", R"("\ud800")", "\"\x01\"",
                                     "\"\xff\"", "nul", "{'a':1}", "01"}) {
    auto doc = JsonDocument::parse(bad);
    ASSERT_FALSE(doc) << bad;
    EXPECT_EQ(doc.error().kind(), NativeError::Kind::Json);
    EXPECT_FALSE(doc.error().message().empty());
  }
}

TEST(JsonDocumentTest, DeepNestingNeedsNoStack) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  auto doc = JsonDocument::parse(deep);
  ASSERT_TRUE(doc) << doc.error().display();
  EXPECT_EQ(doc->root().size(), 1u);
}

TEST(JsonWriterTest, EscapesTheShortestStandardWay) {
  struct Case {
    std::string_view text;
    std::string_view json;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"/", R"("/")"},
      {"é😀 \u2028", "\"é😀 \u2028\""},
      {"bad \xff byte", "\"bad \xef\xbf\xbd byte\""},  // U+FFFD for the invalid byte
  };
  for (const auto& c : cases) {
    JsonWriter w;
    w.string(c.text);
    EXPECT_EQ(w.text(), c.json);
  }
}

TEST(JsonWriterTest, CommasBetweenMembersAndElements) {
  JsonWriter w;
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.unsigned_number(1);
  w.begin_object();
  w.end_object();
  w.null();
  w.end_array();
  w.key("b");
  w.decimal_amount(0);
  w.key("c");
  w.decimal_amount(~static_cast<UInt128>(0));
  w.key("d");
  w.boolean(false);
  w.end_object();
  EXPECT_EQ(w.text(), R"({"a":[1,{},null],"b":"0","c":"340282366920938463463374607431768211455","d":false})");
}

}  // namespace
}  // namespace ruded::records
