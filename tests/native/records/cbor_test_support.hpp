// Shorthands for the records tests: hex in and out, and small tree builders.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "native/encoding/hex.hpp"
#include "native/records/cbor_value.hpp"

namespace ruded::records::testing {

// Hex digits with optional blanks between them ("a1 61 61 01").
inline Bytes hex(std::string_view digits) {
  // Blanks are removed before decoding, so they can stand anywhere, even inside a byte. Other
  // separators are passed on to the decoder as they are.
  std::string compact;
  for (const char c : digits) {
    if (c != ' ') compact.push_back(c);
  }
  auto bytes = encoding::hex_decode(compact);
  // Bad digits in a test's own input are recorded as a failure here, and the caller goes on with
  // empty bytes.
  EXPECT_TRUE(bytes.has_value()) << digits;
  return bytes.value_or(Bytes{});
}

inline std::string hex_of(ByteView bytes) { return encoding::hex_encode(bytes); }

inline CborValue uint(std::uint64_t v) { return CborValue::unsigned_integer(v); }
inline CborValue integer(Int128 v) { return CborValue::integer(v); }
inline CborValue text(std::string_view v) { return CborValue::text(v); }

inline CborValue array(std::initializer_list<CborValue> elements) {
  return CborValue::array(std::vector<CborValue>(elements));
}

// Entries keep the order in which they are written, and repeated keys are kept too; the sorting
// tests depend on both.
inline CborValue map(std::initializer_list<std::pair<CborValue, CborValue>> entries) {
  std::vector<CborEntry> list;
  for (const auto& [k, v] : entries) list.push_back({k, v});
  return CborValue::map(std::move(list));
}

}  // namespace ruded::records::testing
