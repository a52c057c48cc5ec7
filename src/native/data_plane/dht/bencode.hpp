// Bencode (BEP 3), read strictly: integers without leading zeros or "-0", string lengths
// without leading zeros, dictionary keys that are byte strings and unique, nesting at most
// 32 deep, nothing after the value. Keys need not be sorted on input (some nodes send them
// unsorted); output always sorts them, so an encoded value is canonical.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"

namespace ruded::data_plane::dht {

inline constexpr std::size_t kMaxBencodeDepth = 32;

struct BValue;
using BList = std::vector<BValue>;
using BDict = std::map<std::string, BValue, std::less<>>;  // keys are raw bytes

struct BValue {
  std::variant<std::int64_t, std::string, BList, BDict> value;

  BValue() : value(std::int64_t{0}) {}
  BValue(std::int64_t integer) : value(integer) {}          // NOLINT(google-explicit-constructor)
  BValue(std::string bytes) : value(std::move(bytes)) {}    // NOLINT(google-explicit-constructor)
  BValue(const char* bytes) : value(std::string(bytes)) {}  // NOLINT(google-explicit-constructor)
  BValue(BList list) : value(std::move(list)) {}            // NOLINT(google-explicit-constructor)
  BValue(BDict dict) : value(std::move(dict)) {}            // NOLINT(google-explicit-constructor)

  [[nodiscard]] const std::int64_t* integer() const { return std::get_if<std::int64_t>(&value); }
  [[nodiscard]] const std::string* bytes() const { return std::get_if<std::string>(&value); }
  [[nodiscard]] const BList* list() const { return std::get_if<BList>(&value); }
  [[nodiscard]] const BDict* dict() const { return std::get_if<BDict>(&value); }

  // The member `key` of a dictionary; null when this is no dictionary or lacks it.
  [[nodiscard]] const BValue* find(std::string_view key) const;
  [[nodiscard]] const std::string* find_bytes(std::string_view key) const;
  [[nodiscard]] const std::int64_t* find_integer(std::string_view key) const;

  friend bool operator==(const BValue&, const BValue&) = default;
};

// Fails with an invalid-protocol-object error naming what is wrong.
[[nodiscard]] Result<BValue> decode_bencode(ByteView input);
[[nodiscard]] std::string encode_bencode(const BValue& value);

}  // namespace ruded::data_plane::dht
