// JSON forms of described records (record.hpp): one description per record serves its
// CBOR codec and its JSON reader and writer. The field names of the description are the
// JSON keys (camelCase for the IPC records, snake_case for CBOR records written as JSON,
// such as the gift records the "gift_changed" state event carries).
//
// Reading (`decode_json<T>`), with the messages of a serde-derived reader:
//   - a record is read from an object, or from an array of its values in declaration
//     order; anything else fails with "invalid type: <found>, expected struct <Name>";
//   - object form: entries are visited in document order, or in ascending bytewise key
//     order for a record whose `json_entry_order` says Sorted (the first failure met is the
//     one reported); an undeclared key is skipped with its value (UnknownKeys::Skip) or
//     fails with "unknown field `k`, expected one of …" (Refuse); a field met twice fails
//     with "duplicate field `k`"; at the end the first required field not seen, in
//     declaration order, fails with "missing field `k`"; fields with a presence rule other
//     than `always` take their default (optional ones: none);
//   - array form: element i is field i; an array that ends before a required field fails
//     with "invalid length <i>, expected struct <Name> with <N> elements"; one longer than
//     the record with "invalid length <n>, expected fewer elements in array";
//   - values: a text only from a string (null refused, also for defaulted fields: "expected
//     a string"); a flag only from true/false ("a boolean"); an unsigned integer only from
//     a number without sign, fraction or exponent within its width ("invalid value:
//     integer `-1`, expected u64", "invalid type: floating point `3.0`, expected u64"); a
//     list from an array ("a sequence"); a text-keyed map from an object (a later key
//     replaces an earlier one); an optional value from null (none) or its value.
//   The found value is named null, boolean `true`, integer `5` / `-5`, floating point
//   `1.5`, string "text", sequence or map.
//
// Writing (`write_json`, `to_json_text`): compact, members in declaration order; `always`
// and the default rules write the member, null_when_absent writes null, omit_when_absent
// and omit_when_empty leave it out. Texts as strings (json_writer.hpp escapes), flags,
// unsigned integers as numbers, 128-bit amounts as decimal strings, 32-byte values as
// arrays of 32 numbers, lists as arrays, text-keyed maps as objects, unit enumerations as
// their variant name (read back from that name). A type with another JSON form
// specialises JsonCodec.
//
// Pure functions; any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "native/error/native_error.hpp"
#include "native/records/cbor_decoder.hpp"
#include "native/records/json_document.hpp"
#include "native/records/json_writer.hpp"
#include "native/records/record.hpp"

namespace ruded::records {

// The order in which the entries of a record's JSON object are visited when it is read.
enum class JsonEntryOrder : std::uint8_t { Document, Sorted };

// Document order unless a record's namespace declares, beside its describe():
//   constexpr JsonEntryOrder json_entry_order(records::For<X>) { return JsonEntryOrder::Sorted; }
template <class T>
constexpr JsonEntryOrder json_entry_order(For<T>) {
  return JsonEntryOrder::Document;
}

// A JSON decoding failure: the message (NativeError::json carries it outwards) and, where
// the decoder knows it, the value it was found at, so that a reader of a whole text can say
// where that stands (JsonView::source_begin/end): the value of the wrong type or value, the
// key given twice, or the object a required field is missing from (at its end).
struct JsonFault {
  JsonFault(std::string text) : message(std::move(text)) {}  // a message alone: where is not known
  JsonFault(std::string text, JsonView value, bool end = false)
      : message(std::move(text)), at(value), at_end(end) {}
  std::string message;
  std::optional<JsonView> at;
  bool at_end = false;  // the fault stands at the end of `at`, not at its start
};
using JsonStatus = std::expected<void, JsonFault>;

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"a\"", …
[[nodiscard]] std::string describe_json_value(JsonView value);
[[nodiscard]] std::unexpected<JsonFault> json_invalid_type(JsonView value, std::string_view expected);

template <class V>
struct JsonCodec;  // specialised per type below; a described type picks the record/enum codec

// ---- primitive codecs ----------------------------------------------------------------------

template <>
struct JsonCodec<bool> {
  static void write(JsonWriter& w, bool v) { w.boolean(v); }
  static JsonStatus read(JsonView v, bool& out) {
    if (!v.is(JsonView::Kind::Bool)) return json_invalid_type(v, "a boolean");
    out = v.as_bool();
    return {};
  }
};

namespace detail {
template <class U>
constexpr std::string_view unsigned_name() {
  if constexpr (std::is_same_v<U, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<U, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<U, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<U, std::uint64_t>) return "u64";
}
[[nodiscard]] JsonStatus read_json_unsigned(JsonView v, std::uint64_t max, std::string_view name,
                                            std::uint64_t& out);
}  // namespace detail

template <class U>
  requires(std::is_same_v<U, std::uint8_t> || std::is_same_v<U, std::uint16_t> ||
           std::is_same_v<U, std::uint32_t> || std::is_same_v<U, std::uint64_t>)
struct JsonCodec<U> {
  static void write(JsonWriter& w, U v) { w.unsigned_number(v); }
  static JsonStatus read(JsonView v, U& out) {
    std::uint64_t value = 0;
    if (auto s = detail::read_json_unsigned(v, static_cast<std::uint64_t>(static_cast<U>(~U{0})),
                                            detail::unsigned_name<U>(), value);
        !s) {
      return s;
    }
    out = static_cast<U>(value);
    return {};
  }
};

template <>
struct JsonCodec<std::string> {
  static void write(JsonWriter& w, const std::string& v) { w.string(v); }
  static JsonStatus read(JsonView v, std::string& out) {
    if (!v.is(JsonView::Kind::String)) return json_invalid_type(v, "a string");
    out.assign(v.as_string());
    return {};
  }
};

// Amounts are written only (the IPC inputs carry them as text).
template <>
struct JsonCodec<UInt128> {
  static void write(JsonWriter& w, UInt128 v) { w.decimal_amount(v); }
};

// 32-byte values are written only: the state event's array of 32 numbers.
template <>
struct JsonCodec<Bytes32> {
  static void write(JsonWriter& w, const Bytes32& v) { w.byte_array(v); }
};

template <class E>
struct JsonCodec<std::vector<E>> {
  static void write(JsonWriter& w, const std::vector<E>& v) {
    w.begin_array();
    for (const E& e : v) JsonCodec<E>::write(w, e);
    w.end_array();
  }
  static JsonStatus read(JsonView v, std::vector<E>& out) {
    if (!v.is(JsonView::Kind::Array)) return json_invalid_type(v, "a sequence");
    out.clear();
    out.reserve(v.size());
    for (const JsonView element : v.elements()) {
      E e{};
      if (auto s = JsonCodec<E>::read(element, e); !s) return s;
      out.push_back(std::move(e));
    }
    return {};
  }
};

template <class V>
struct JsonCodec<std::map<std::string, V>> {
  static void write(JsonWriter& w, const std::map<std::string, V>& m) {
    w.begin_object();
    for (const auto& [k, v] : m) {
      w.key(k);
      JsonCodec<V>::write(w, v);
    }
    w.end_object();
  }
  static JsonStatus read(JsonView v, std::map<std::string, V>& out) {
    if (!v.is(JsonView::Kind::Object)) return json_invalid_type(v, "a map");
    out.clear();
    for (const auto& entry : v.entries()) {
      V value{};
      if (auto s = JsonCodec<V>::read(entry.value, value); !s) return s;
      out.insert_or_assign(std::string(entry.key), std::move(value));
    }
    return {};
  }
};

template <class E>
struct JsonCodec<std::optional<E>> {
  static void write(JsonWriter& w, const std::optional<E>& v) {
    if (v) {
      JsonCodec<E>::write(w, *v);
    } else {
      w.null();
    }
  }
  static JsonStatus read(JsonView v, std::optional<E>& out) {
    if (v.is(JsonView::Kind::Null)) {
      out.reset();
      return {};
    }
    out.emplace();
    return JsonCodec<E>::read(v, *out);
  }
};

// ---- described records and enumerations ----------------------------------------------------

namespace detail {

template <class F, class R>
void write_json_field(JsonWriter& w, const F& f, const R& r) {
  if (!field_written(f, r)) return;
  w.key(f.name);
  JsonCodec<typename F::member_type>::write(w, r.*(f.member));  // an absent optional: null
}

template <class F, class R>
JsonStatus read_json_field(const F& f, JsonView v, R& r) {
  return JsonCodec<typename F::member_type>::read(v, r.*(f.member));
}

// A field without a value: absent, its default, or the missing-field message (the CBOR
// decoder's rule, with its message).
template <class F, class R>
JsonStatus settle_json_missing(const F& f, R& r) {
  if (auto s = settle_missing(f, r); !s) return std::unexpected(s.error().message());
  return {};
}

[[nodiscard]] std::string json_invalid_length(std::size_t length, std::string_view expected);

}  // namespace detail

template <class T>
struct JsonRecordCodec {
  static constexpr const auto& kDesc = kDescription<T>;
  static constexpr std::size_t kN = std::remove_cvref_t<decltype(kDesc)>::kFieldCount;

  static void write(JsonWriter& w, const T& r) {
    w.begin_object();
    write_fields(w, r);
    w.end_object();
  }
  // The members of `r` into an object that the caller has opened.
  static void write_fields(JsonWriter& w, const T& r) {
    std::apply([&](const auto&... f) { (detail::write_json_field(w, f, r), ...); }, kDesc.fields);
  }

  static JsonStatus read(JsonView v, T& out) {
    if (v.is(JsonView::Kind::Object)) return read_object(v, out);
    if (v.is(JsonView::Kind::Array)) return read_array(v, out);
    return json_invalid_type(v, expecting());
  }

  static std::string expecting() { return "struct " + std::string(kDesc.name); }

 private:
  static JsonStatus read_object(JsonView v, T& out) {
    auto entries = v.entries();
    if (json_entry_order(For<T>{}) == JsonEntryOrder::Sorted) {
      std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    }
    std::uint64_t seen = 0;
    for (const auto& entry : entries) {
      const int index = find(entry.key);
      if (index < 0) {
        if (kDesc.unknown_keys == UnknownKeys::Refuse) {
          return std::unexpected(JsonFault(unknown_field_error(entry.key, kDesc.names).message(), entry.key_view));
        }
        continue;
      }
      const std::uint64_t bit = std::uint64_t{1} << index;
      if (seen & bit) {
        return std::unexpected(
            JsonFault(duplicate_field_error(kDesc.names[static_cast<std::size_t>(index)]).message(), entry.key_view));
      }
      seen |= bit;
      if (auto s = read_at(static_cast<std::size_t>(index), entry.value, out, std::make_index_sequence<kN>{}); !s) {
        return s;
      }
    }
    if (auto s = settle(seen, out, std::make_index_sequence<kN>{}); !s) {
      return std::unexpected(JsonFault(std::move(s.error().message), v, /*end=*/true));
    }
    return {};
  }

  static JsonStatus read_array(JsonView v, T& out) {
    const auto elements = v.elements();
    std::size_t position = 0;
    JsonStatus status;
    const auto one = [&](const auto& f) {
      if (!status) return;
      if (position < elements.size()) {
        status = detail::read_json_field(f, elements[position], out);
      } else if constexpr (detail::has_fallback<std::remove_cvref_t<decltype(f)>>()) {
        status = detail::settle_json_missing(f, out);
      } else {
        status = std::unexpected(JsonFault(
            detail::json_invalid_length(position, expecting() + " with " + std::to_string(kN) + " elements"), v,
            /*end=*/true));
      }
      ++position;
    };
    std::apply([&](const auto&... f) { (one(f), ...); }, kDesc.fields);
    if (!status) return status;
    if (elements.size() > kN) {
      return std::unexpected(JsonFault(detail::json_invalid_length(elements.size(), "fewer elements in array"), v));
    }
    return {};
  }

  static int find(std::string_view key) {
    for (std::size_t i = 0; i < kN; ++i) {
      if (kDesc.names[i] == key) return static_cast<int>(i);
    }
    return -1;
  }

  template <std::size_t... I>
  static JsonStatus read_at(std::size_t index, JsonView v, T& out, std::index_sequence<I...>) {
    JsonStatus status;
    (void)((index == I ? (status = detail::read_json_field(std::get<I>(kDesc.fields), v, out), true) : false) || ...);
    return status;
  }

  template <std::size_t... I>
  static JsonStatus settle(std::uint64_t seen, T& out, std::index_sequence<I...>) {
    JsonStatus status;
    (void)(((seen >> I) & 1 ? false
                            : !(status = detail::settle_json_missing(std::get<I>(kDesc.fields), out)) ? true : false) ||
           ...);
    return status;
  }
};

// A unit enumeration: its variant name.
template <class E>
struct JsonEnumCodec {
  static void write(JsonWriter& w, E v) {
    for (const auto& variant : kDescription<E>.variants) {
      if (variant.value == v) return w.string(variant.name);
    }
  }
  static JsonStatus read(JsonView v, E& out) {
    if (!v.is(JsonView::Kind::String)) return json_invalid_type(v, "enum " + std::string(kDescription<E>.name));
    for (const auto& variant : kDescription<E>.variants) {
      if (variant.name == v.as_string()) {
        out = variant.value;
        return {};
      }
    }
    return std::unexpected(JsonFault(unknown_variant_error(v.as_string(), kDescription<E>.names).message(), v));
  }
};

template <Described T>
struct JsonCodec<T> : std::conditional_t<std::is_enum_v<T>, JsonEnumCodec<T>, JsonRecordCodec<T>> {};

// ---- entry points --------------------------------------------------------------------------

// Reads one value; a failure is NativeError::json with the reader's message.
template <class T>
[[nodiscard]] Result<T> decode_json(JsonView value) {
  T out{};
  if (auto s = JsonCodec<T>::read(value, out); !s) return fail(NativeError::json(std::move(s.error().message)));
  return out;
}

// Parses one JSON text and reads it; a malformed text fails with the parser's message.
template <class T>
[[nodiscard]] Result<T> decode_json_text(std::string_view text) {
  auto document = JsonDocument::parse(text);
  if (!document) return std::unexpected(std::move(document.error()));
  return decode_json<T>(document->root());
}

template <class T>
void write_json(JsonWriter& w, const T& value) {
  JsonCodec<T>::write(w, value);
}

// The key (with its comma) and the value: a member of the object being written.
template <class T>
void write_json_member(JsonWriter& w, std::string_view key, const T& value) {
  w.key(key);
  JsonCodec<T>::write(w, value);
}

template <class T>
[[nodiscard]] std::string to_json_text(const T& value) {
  JsonWriter w;
  JsonCodec<T>::write(w, value);
  return w.take();
}

}  // namespace ruded::records
