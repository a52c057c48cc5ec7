// The JSON text reader behind JsonDocument: what it refuses and the words it uses (the fault
// and its place, never the text, which may hold a passphrase), the escapes it decodes, and
// numbers at the edges of a double.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

#include "native/records/json_document.hpp"

namespace ruded::records {
namespace {

TEST(JsonReaderTest, AFaultNamesItsKindAndPlace) {
  struct Case {
    std::string_view json;
    std::string_view message;
  };
  // The place depends on the kind of fault. A bad literal points at its start, a trailing comma at
  // the bracket after it, and a number out of range just past its end (column 6 for the five
  // characters of 1e400). A lone surrogate is reported after the last escape read: when a second
  // escape follows, that is column 14 instead of 8.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"  \n ", "EOF while parsing a value at line 2 column 2"},
      {"{", "EOF while parsing an object at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 3"},
      {R"({"a")", "EOF while parsing an object at line 1 column 5"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1} x)", "trailing characters at line 1 column 9"},
      {"'secret'", "expected value at line 1 column 1"},
      {"nul", "invalid literal at line 1 column 1"},
      {"trueish", "trailing characters at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "invalid number at line 1 column 2"},
      {"1.", "invalid number at line 1 column 3"},
      {"1e+", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 6"},
      {R"("secret)", "EOF while parsing a string at line 1 column 8"},
      {"\"se\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"\"se\xff\"", "invalid UTF-8 in a string at line 1 column 4"},
      {"\"\xed\xa0\x80\"", "invalid UTF-8 in a string at line 1 column 2"},  // an encoded surrogate
      {R"("\x")", "invalid escape at line 1 column 4"},
      {R"("\u12g4")", "invalid escape at line 1 column 4"},
      {R"("\ud800")", "lone leading surrogate in hex escape at line 1 column 8"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 14"},
      {R"("\udc00")", "lone trailing surrogate in hex escape at line 1 column 8"},
  };
  for (const Case& c : cases) {
    auto doc = JsonDocument::parse(c.json);
    ASSERT_FALSE(doc) << c.json;
    EXPECT_EQ(doc.error().message(), c.message) << c.json;
  }
}

// The raw literal hands the backslashes to the reader untouched; the expected values below are
// ordinary literals that the compiler has already decoded.
TEST(JsonReaderTest, EscapesDecodeToTheirCharacters) {
  auto doc = JsonDocument::parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00\u0000", "é😀", {"\u006b":"v"}])");
  ASSERT_TRUE(doc) << doc.error().message();
  const auto elements = doc->root().elements();
  ASSERT_EQ(elements.size(), 4u);
  EXPECT_EQ(elements[0].as_string(), "\"\\/\b\f\n\r\t");
  // The surrogate pair joins into one four-byte character: 2 + 4 + 1 bytes make 7. The length is
  // given because the last byte is NUL, where a view made from a plain literal would end.
  EXPECT_EQ(elements[1].as_string(), std::string_view("\xc3\xa9\xf0\x9f\x98\x80\0", 7));
  EXPECT_EQ(elements[2].as_string(), "\xc3\xa9\xf0\x9f\x98\x80");
  // Keys are decoded like other strings, so a key written with an escape is found under its plain
  // name.
  EXPECT_EQ(elements[3].entries().at(0).key, "k");
  EXPECT_EQ(elements[3].member("k")->as_string(), "v");
}

// Too small and too large are treated differently: an underflow becomes a zero with the sign kept,
// an overflow is an error for either sign.
TEST(JsonReaderTest, NumbersTooSmallForADoubleReadAsZero) {
  struct Case {
    std::string_view json;
    double value;
  };
  // A zero stays zero however large its exponent; 0.000e999999999999 must not count as an
  // overflow.
  const Case cases[] = {{"1e-400", 0.0},   {"-1e-400", -0.0}, {"0.000e999999999999", 0.0},
                        {"1.5E+2", 150.0}, {"-0.0", -0.0},    {"1e308", 1e308}};
  for (const Case& c : cases) {
    auto doc = JsonDocument::parse(c.json);
    ASSERT_TRUE(doc) << c.json << ": " << doc.error().message();
    ASSERT_TRUE(doc->root().is(JsonView::Kind::Float)) << c.json;
    // Compares bits because 0.0 == -0.0 is true and would hide a lost sign.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(doc->root().as_float()), std::bit_cast<std::uint64_t>(c.value)) << c.json;
  }
  EXPECT_FALSE(JsonDocument::parse("-1e400"));
  // The exponent is far beyond 32 bits, so an exponent that wrapped while being read could turn
  // this into an ordinary number.
  EXPECT_FALSE(JsonDocument::parse("123456789e999999999999999"));
}

}  // namespace
}  // namespace ruded::records
