// Editing record trees for decoder tests: take a record's value tree, drop, replace or add an
// entry, and write the result as it stands (no canonical ordering), so each case damages
// exactly one thing.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "native/records/canonical.hpp"
#include "native/records/cbor_value.hpp"
#include "native/records/cbor_writer.hpp"
#include "native/records/record.hpp"
#include "cbor_test_support.hpp"

namespace ruded::records::testing {

class Tree {
 public:
  explicit Tree(CborValue value) : value_(std::move(value)) {}
  template <class T>
  static Tree of(const T& record) {
    auto value = to_cbor_value(record);
    EXPECT_TRUE(value.has_value());
    return Tree(std::move(*value));
  }

  // Removes every entry with this text key.
  Tree without(std::string_view key) const {
    Tree copy = *this;
    std::erase_if(copy.value_.mutable_entries(),
                  [&](const CborEntry& e) { return e.key.is(CborValue::Kind::Text) && e.key.as_text() == key; });
    return copy;
  }
  // Replaces the value of this text key, or appends the entry when there is none.
  Tree with(std::string_view key, CborValue value) const {
    Tree copy = *this;
    for (CborEntry& e : copy.value_.mutable_entries()) {
      if (e.key.is(CborValue::Kind::Text) && e.key.as_text() == key) {
        e.value = std::move(value);
        return copy;
      }
    }
    copy.value_.mutable_entries().push_back({CborValue::text(key), std::move(value)});
    return copy;
  }
  // Appends an entry, also one whose key is already there, or whose key is not text.
  Tree plus(CborValue key, CborValue value) const {
    Tree copy = *this;
    copy.value_.mutable_entries().push_back({std::move(key), std::move(value)});
    return copy;
  }
  Tree plus(std::string_view key, CborValue value) const { return plus(CborValue::text(key), std::move(value)); }

  [[nodiscard]] const CborValue& value() const { return value_; }
  // The entries as written, in their list order.
  [[nodiscard]] Bytes bytes() const {
    Bytes out;
    write_cbor(value_, out);
    return out;
  }
  [[nodiscard]] Bytes canonical() const { return canonical_cbor(value_); }

 private:
  CborValue value_;
};

// "ok", or the decode error's text.
template <class T>
std::string decode_outcome(ByteView bytes) {
  auto r = decode_cbor<T>(bytes);
  return r ? "ok" : r.error().text();
}
template <class T>
std::string decode_outcome(const Tree& tree) {
  return decode_outcome<T>(tree.bytes());
}
// "ok", or the display text of the canonical reader's error.
template <class T>
std::string canonical_outcome(ByteView bytes) {
  auto r = from_canonical_cbor<T>(bytes);
  return r ? "ok" : r.error().display();
}

inline std::string semantic(std::string_view message) { return "Semantic(None, \"" + std::string(message) + "\")"; }

// The text keys of a canonical map, in the order they stand.
inline std::vector<std::string> canonical_keys_in(ByteView canonical_bytes) {
  auto value = decode_cbor<CborValue>(canonical_bytes);
  EXPECT_TRUE(value.has_value());
  std::vector<std::string> keys;
  if (!value) return keys;
  for (const CborEntry& e : value->entries()) keys.emplace_back(e.key.as_text());
  return keys;
}

inline CborValue byte_string(ByteView bytes) { return CborValue::bytes(bytes); }

}  // namespace ruded::records::testing
