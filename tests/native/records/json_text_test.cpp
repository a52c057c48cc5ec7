// The JSON text layer: what the parsed document keeps (document order, repeated keys, the
// kind of each number) and the writer's compact form and escapes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "native/records/json_document.hpp"
#include "native/records/json_record.hpp"
#include "native/records/json_writer.hpp"

namespace ruded::records {
namespace {

// The document drops nothing: both `b` entries stay in the list, in text order. Refusing or
// merging repeats is up to the code that reads the document.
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
  // The first `b` is a number, so the kind shows which entry was taken, and the lookup of `c`
  // depends on it.
  ASSERT_TRUE(b && b->is(JsonView::Kind::Object));
  EXPECT_EQ(b->member("c")->as_negative(), -2);
}

// The offsets refer to the text that was parsed, with the end exclusive. They cover the raw
// spelling, with quotes and escapes as written, not the decoded value.
TEST(JsonDocumentTest, EachValueAndKeyKeepsTheSpanOfItsText) {
  const std::string_view text = " {\"k\" : [1.5e3, \"a\\\"b\", true,{}] ,\n\"n\":null}";
  auto doc = JsonDocument::parse(text);
  ASSERT_TRUE(doc) << doc.error().display();
  // Cuts a value's piece out of the original text, which must therefore be the very text given to
  // parse.
  const auto span = [&](JsonView v) { return text.substr(v.source_begin(), v.source_end() - v.source_begin()); };
  // One leading space lies outside the root; the root then runs to the end of the text.
  EXPECT_EQ(span(doc->root()), text.substr(1));
  const auto entries = doc->root().entries();
  ASSERT_EQ(entries.size(), 2u);
  // A key has its own view besides its decoded name, so that a fault can point at the key itself.
  EXPECT_EQ(span(entries[0].key_view), "\"k\"");
  // Spaces inside the brackets belong to the span; the one before the comma does not.
  EXPECT_EQ(span(entries[0].value), "[1.5e3, \"a\\\"b\", true,{}]");
  const auto elements = entries[0].value.elements();
  ASSERT_EQ(elements.size(), 4u);
  EXPECT_EQ(span(elements[0]), "1.5e3");
  EXPECT_EQ(span(elements[1]), "\"a\\\"b\"");
  EXPECT_EQ(span(elements[2]), "true");
  EXPECT_EQ(span(elements[3]), "{}");
  EXPECT_EQ(span(entries[1].key_view), "\"n\"");
  EXPECT_EQ(span(entries[1].value), "null");
}

// The initial values are not defaults for reading: a text without `name` is refused, as the cases
// below show.
struct Probe {
  std::uint64_t count = 0;
  std::string name;
};

// Connects Probe to the generic codec. The name given here appears in the messages, and the order
// of the fields is also the order of the array form.
constexpr auto describe(For<Probe>) {
  return record<Probe>("Probe", UnknownKeys::Refuse, field("count", &Probe::count), field("name", &Probe::name));
}

// A decoding failure names the value it was met at: the value of the wrong type or value,
// the key given twice or unknown, or the object a required field is missing from (its end).
TEST(JsonFaultTest, NamesTheValueItWasMetAt) {
  // `at` is the expected piece of source text, and `at_end` tells whether the fault belongs to the
  // end of that piece, where something is missing, or to its start.
  struct Case {
    std::string_view json;
    std::string_view message;
    std::string_view at;
    bool at_end;
  };
  // The array `[1]` is a valid form with too few elements: `count` takes the 1 and the end of the
  // array is blamed. For a missing `name` the piece is the object without the spaces around it.
  const Case cases[] = {
      {R"({"count":1,"name":7})", "invalid type: integer `7`, expected a string", "7", false},
      {R"({"count":1,"count":2})", "duplicate field `count`", R"("count")", false},
      {R"({"count":[1]})", "invalid type: sequence, expected u64", "[1]", false},
      {R"({"count":-1})", "invalid value: integer `-1`, expected u64", "-1", false},
      {R"( {"count":1} )", "missing field `name`", R"({"count":1})", true},
      {R"({"other":1})", "unknown field `other`, expected `count` or `name`", R"("other")", false},
      {R"([1])", "invalid length 1, expected struct Probe with 2 elements", "[1]", true},
      {R"("probe")", R"(invalid type: string "probe", expected struct Probe)", R"("probe")", false},
  };
  for (const Case& c : cases) {
    auto doc = JsonDocument::parse(c.json);
    ASSERT_TRUE(doc) << c.json;
    Probe probe;
    // Reads through the codec itself because its error carries the view of the faulty value along
    // with the message.
    const JsonStatus read = JsonCodec<Probe>::read(doc->root(), probe);
    ASSERT_FALSE(read) << c.json;
    EXPECT_EQ(read.error().message, c.message) << c.json;
    // Without a view the dereference below would be undefined, so the test stops here.
    ASSERT_TRUE(read.error().at) << c.json;
    const JsonView at = *read.error().at;
    EXPECT_EQ(c.json.substr(at.source_begin(), at.source_end() - at.source_begin()), c.at) << c.json;
    EXPECT_EQ(read.error().at_end, c.at_end) << c.json;
  }
}

TEST(JsonDocumentTest, TellsTheKindsOfNumbers) {
  struct Case {
    std::string_view json;
    JsonView::Kind kind;
  };
  // The kind follows from the range and the spelling. 2^64 - 1 is still unsigned and one more is a
  // double; -2^63 is still negative and one less is a double. `-0`, `1.0` and `1e2` are doubles
  // although whole, which is why integer fields refuse them.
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

// Checks the kind of the error and that it has a message; the exact words and places are pinned by
// the reader's own tests.
TEST(JsonDocumentTest, RefusesWhatIsNotOneJsonText) {
  for (const std::string_view bad : {"", "{", R"({"a":1} x)", R"({"a":1,})", "[1,]", R"("\ud800")", "\"\x01\"",
                                     "\"\xff\"", "nul", "{'a':1}", "01"}) {
    auto doc = JsonDocument::parse(bad);
    ASSERT_FALSE(doc) << bad;
    EXPECT_EQ(doc.error().kind(), NativeError::Kind::Json);
    EXPECT_FALSE(doc.error().message().empty());
  }
}

// A parser that called itself for each level would need 200000 nested calls and could exhaust the
// stack. The same goes for releasing the document at the end of the test.
TEST(JsonDocumentTest, DeepNestingNeedsNoStack) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  auto doc = JsonDocument::parse(deep);
  ASSERT_TRUE(doc) << doc.error().display();
  // The outermost array holds one element, the next array.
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

// The caller never writes a comma: the writer adds one before a value or key that follows another
// at the same level, also after a nested object has been closed, and none after a key.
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
  // Amounts are written as quoted decimal digits, unlike `unsigned_number`, so a reader that keeps
  // numbers as doubles does not round them.
  w.decimal_amount(0);
  w.key("c");
  // All bits set gives 2^128 - 1, the largest amount and the longest text, 39 digits.
  w.decimal_amount(~static_cast<UInt128>(0));
  w.key("d");
  w.boolean(false);
  w.end_object();
  EXPECT_EQ(w.text(), R"({"a":[1,{},null],"b":"0","c":"340282366920938463463374607431768211455","d":false})");
}

}  // namespace
}  // namespace ruded::records
