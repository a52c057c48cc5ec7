#include "native/encoding/base64.hpp"

#include <gtest/gtest.h>

namespace ruded::encoding {
namespace {

// RFC 4648, section 10.
struct Vector {
  const char* plain;
  const char* encoded;
};
constexpr Vector kRfc4648[] = {
    {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

TEST(Base64Test, EncodesAndDecodesRfc4648Vectors) {
  for (const auto& v : kRfc4648) {
    EXPECT_EQ(base64_encode(as_bytes(v.plain)), v.encoded);
    const auto decoded = base64_decode(v.encoded);
    ASSERT_TRUE(decoded.has_value()) << v.encoded;
    EXPECT_EQ(as_text(*decoded), v.plain);
    EXPECT_EQ(base64_decoded_size(v.encoded), std::string_view(v.plain).size());
  }
}

TEST(Base64Test, DecodedSizeOfShortOrPartialTextIsNone) {
  for (const char* text : {"=", "==", "Z", "Zg=", "Zm9vY"}) {
    EXPECT_EQ(base64_decoded_size(text), std::nullopt) << '"' << text << '"';
  }
  EXPECT_EQ(base64_decoded_size("===="), 1u);  // sized from the padding alone; decoding refuses it
}

TEST(Base64Test, RoundTripsEveryByteValue) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    const Bytes part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(base64_decode(base64_encode(part)), part);
  }
}

TEST(Base64Test, RefusesNonCanonicalText) {
  const char* refused[] = {
      "Zg",        // missing padding
      "Zg=",       // short padding
      "Zh==",      // unused bits not zero
      "Zm9=",      // unused bits not zero (one pad)
      "Zg==Zg==",  // padding before the end
      "Z===",      // padding too long
      "====",      // only padding
      "Zm9v\n",    // white space
      " Zm9v",     // white space
      "Zm 9v",     // white space inside
      "Zm9v-_==",  // URL-safe alphabet
      "Zm9vYg=a",  // data after padding
      "Zm9vY",     // length not a multiple of four
      "Zm9v=",     // stray padding
  };
  for (const char* text : refused) EXPECT_FALSE(base64_decode(text).has_value()) << '"' << text << '"';
}

}  // namespace
}  // namespace ruded::encoding
