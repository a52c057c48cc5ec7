// Fixtures for the record tests: identifiers with a visible pattern, the canonical bytes and
// value tree of a record, edits of a tree's map entries (to damage one thing at a time),
// and the decoder's message for bytes that fail.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "native/records/canonical.hpp"
#include "native/records/cbor_decoder.hpp"
#include "native/records/cbor_writer.hpp"
#include "native/records/record.hpp"

namespace ruded::records::testing {

inline Bytes32 filled(std::uint8_t b) {
  Bytes32 out;
  out.fill(b);
  return out;
}
// Bytes start, start + step, …: a value whose bytes are told apart in a failure.
inline Bytes32 counting(std::uint8_t start, std::uint8_t step = 1) {
  Bytes32 out;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(start + i * step);
  return out;
}

template <class T>
Bytes canonical_bytes(const T& value) {
  auto bytes = to_canonical_cbor(value);
  EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error().display());
  return bytes.value_or(Bytes{});
}

template <class T>
CborValue tree_of(const T& value) {
  auto tree = to_cbor_value(value);
  EXPECT_TRUE(tree.has_value());
  return tree.value_or(CborValue::null());
}

// The bytes of a tree as it stands: map entries in list order, not sorted.
inline Bytes bytes_of(const CborValue& tree) {
  Bytes out;
  write_cbor(tree, out);
  return out;
}

// The keys of the top-level map of `bytes`, in the order they stand.
inline std::vector<std::string> keys_in(ByteView bytes) {
  RecordDecoder d(bytes);
  auto tree = decode_cbor_value(d);
  EXPECT_TRUE(tree.has_value());
  std::vector<std::string> keys;
  if (!tree || !tree->is(CborValue::Kind::Map)) return keys;
  for (const CborEntry& e : tree->entries()) keys.emplace_back(e.key.as_text());
  return keys;
}

// Replaces the entry under `key`, or appends one.
inline void set_entry(CborValue& map, std::string_view key, CborValue value) {
  for (CborEntry& e : map.mutable_entries()) {
    if (e.key.is(CborValue::Kind::Text) && e.key.as_text() == key) {
      e.value = std::move(value);
      return;
    }
  }
  map.mutable_entries().push_back({CborValue::text(key), std::move(value)});
}
// Appends an entry even when the key is there already.
inline void add_entry(CborValue& map, CborValue key, CborValue value) {
  map.mutable_entries().push_back({std::move(key), std::move(value)});
}
inline void remove_entry(CborValue& map, std::string_view key) {
  auto& entries = map.mutable_entries();
  std::erase_if(entries, [&](const CborEntry& e) { return e.key.is(CborValue::Kind::Text) && e.key.as_text() == key; });
}
inline CborValue& entry(CborValue& map, std::string_view key) {
  for (CborEntry& e : map.mutable_entries()) {
    if (e.key.is(CborValue::Kind::Text) && e.key.as_text() == key) return e.value;
  }
  ADD_FAILURE() << "no entry " << key;
  static CborValue none;
  return none;
}

// The decoder's message for input that must fail ("decoded" when it does not).
template <class T>
std::string decode_error(ByteView bytes) {
  auto r = decode_cbor<T>(bytes);
  if (r) return "decoded";
  return r.error().kind() == CborDecodeError::Kind::Semantic ? r.error().message() : r.error().text();
}
template <class T>
std::string decode_error(const CborValue& tree) {
  return decode_error<T>(bytes_of(tree));
}

// The canonical reader's verdict: the record, or its error's display text.
template <class T>
std::string canonical_verdict(ByteView bytes) {
  auto r = from_canonical_cbor<T>(bytes);
  return r ? "ok" : r.error().display();
}

}  // namespace ruded::records::testing
