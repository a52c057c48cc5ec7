// Private to records/ (record.hpp includes it): the codecs of lists, sets, maps and
// optional values, over the codecs of their elements.
#pragma once

#include <cstddef>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "native/encoding/bytes.hpp"
#include "native/records/cbor_decoder.hpp"
#include "native/records/cbor_value.hpp"
#include "native/records/detail/cbor_sink.hpp"
#include "native/records/detail/value_codecs.hpp"

namespace ruded::records {

// ---- containers ----------------------------------------------------------------------------

namespace detail {

// The elements of a list given as a byte string: an empty string is an empty list; the
// bytes of a non-empty one are offered to the element codec as unsigned integers.
template <class C, class Add>
DecodeStatus list_from_bytes(RecordDecoder& d, const CborHeader& h, Add&& add) {
  Bytes bytes;
  auto s = read_string_pieces(d, h, d.offset() - h.length, [&](ByteView piece) {
    bytes.insert(bytes.end(), piece.begin(), piece.end());
    return true;
  });
  if (!s) return s;
  if (bytes.empty()) return {};
  if constexpr (reads_integers<C>()) {
    for (const std::uint8_t b : bytes) {
      typename C::value_type element{};
      if (auto r = C::from_integer(b, element); !r) return r;
      add(std::move(element));
    }
    return {};
  } else {
    return decode_failure(invalid_type_text("integer `" + decimal(bytes[0]) + "`", C::expecting()));
  }
}

// Reads the elements of a list or set: an array (definite or indefinite; one depth level)
// or a byte string. `reserve(n)` is told the room to make ahead, `add` takes each element.
template <class C, class Reserve, class Add>
DecodeStatus read_elements(RecordDecoder& d, Reserve&& reserve, Add&& add) {
  auto h = pull_skipping_tags(d);
  if (!h) return decode_failure(std::move(h.error()));
  if (h->is(CborHeader::Type::Bytes)) return list_from_bytes<C>(d, *h, add);
  if (!h->is(CborHeader::Type::Array)) return decode_failure(invalid_type(*h, "array"));
  if (auto s = d.enter(); !s) return s;
  using E = typename C::value_type;
  if (!h->indefinite) reserve(d.reserve_ahead(h->argument, sizeof(E)));
  auto s = read_items(d, *h, [&]() -> DecodeStatus {
    E element{};
    if (auto r = C::decode(d, element); !r) return r;
    add(std::move(element));
    return {};
  });
  if (!s) return s;
  d.leave();
  return {};
}

template <class C, class Range>
ValueResult build_array(const Range& range) {
  std::vector<CborValue> elements;
  elements.reserve(std::size(range));
  for (const auto& e : range) {
    auto v = codec_value<C>(e);
    if (!v) return std::unexpected(std::move(v.error()));
    elements.push_back(std::move(*v));
  }
  return CborValue::array(std::move(elements));
}

// The codec's result type: a plain CborValue when nothing inside can fail.
template <bool Fallible>
auto unwrap(ValueResult&& v) {
  if constexpr (Fallible) {
    return std::move(v);
  } else {
    return *std::move(v);
  }
}

template <class C, class Range>
auto array_value(const Range& range) {
  return unwrap<fallible<C>()>(build_array<C>(range));
}

}  // namespace detail

// A list (std::vector) or a set (std::set: an element that occurs twice is held once):
// written as an array in order, read from an array or a byte string.
template <class Container, class C>
struct SequenceCodec {
  using value_type = Container;
  using E = typename Container::value_type;
  static auto to_value(const Container& v) { return detail::array_value<C>(v); }
  template <class Sink>
    requires DirectCodec<C>
  static void write_canonical(Sink& s, const Container& v) {
    detail::write_head(s, 4, v.size());
    for (const E& e : v) C::write_canonical(s, e);
  }
  static DecodeStatus decode(RecordDecoder& d, Container& out) {
    out.clear();
    return detail::read_elements<C>(
        d,
        [&](std::size_t n) {
          if constexpr (requires { out.reserve(n); }) out.reserve(n);
        },
        [&](E&& e) { out.insert(out.end(), std::move(e)); });
  }
  static std::string expecting() { return "a sequence"; }
};
template <class E, class C = DefaultCodec<E>>
using ListCodec = SequenceCodec<std::vector<E>, C>;
template <class E, class C = DefaultCodec<E>>
using SetCodec = SequenceCodec<std::set<E>, C>;

// A map from keys to values: a CBOR map (definite or indefinite; one depth level); a key
// that occurs twice replaces the earlier value.
template <class K, class V, class KC = DefaultCodec<K>, class VC = DefaultCodec<V>>
struct MapCodec {
  using value_type = std::map<K, V>;
  static constexpr bool kFallible = detail::fallible<KC>() || detail::fallible<VC>();
  static auto to_value(const std::map<K, V>& m) { return detail::unwrap<kFallible>(build(m)); }
  // Entries sort by their encoded keys: through the tree's canonical writer. The tree is
  // wiped after use when the bytes are a secret record's (a vault's chapter keys).
  template <class Sink>
    requires(!kFallible)
  static void write_canonical(Sink& s, const std::map<K, V>& m) {
    CborValue tree = to_value(m);
    detail::write_canonical_value(s, tree);
    if (s.wipes()) wipe_cbor_value(tree);
  }
  static ValueResult build(const std::map<K, V>& m) {
    std::vector<CborEntry> entries;
    entries.reserve(m.size());
    for (const auto& [k, v] : m) {
      auto key = codec_value<KC>(k);
      if (!key) return std::unexpected(std::move(key.error()));
      auto value = codec_value<VC>(v);
      if (!value) return std::unexpected(std::move(value.error()));
      entries.push_back({std::move(*key), std::move(*value)});
    }
    return CborValue::map(std::move(entries));
  }
  static DecodeStatus decode(RecordDecoder& d, std::map<K, V>& out) {
    out.clear();
    auto h = pull_skipping_tags(d);
    if (!h) return decode_failure(std::move(h.error()));
    if (!h->is(CborHeader::Type::Map)) return decode_failure(invalid_type(*h, "map"));
    if (auto s = d.enter(); !s) return s;
    auto s = read_items(d, *h, [&]() -> DecodeStatus {
      K key{};
      if (auto r = KC::decode(d, key); !r) return r;
      V value{};
      if (auto r = VC::decode(d, value); !r) return r;
      out.insert_or_assign(std::move(key), std::move(value));
      return {};
    });
    if (!s) return s;
    d.leave();
    return {};
  }
  static std::string expecting() { return "a map"; }
};

// An optional value: null or undefined (not behind a tag) read as absent; written as null.
// A value type without a default constructor is read by its codec's
// `static Decoded<E> decode_value(RecordDecoder&)`.
template <class E, class C = DefaultCodec<E>>
struct OptionalCodec {
  using value_type = std::optional<E>;
  static auto to_value(const std::optional<E>& v) {
    if constexpr (detail::fallible<C>()) {
      return v ? C::to_value(*v) : ValueResult(CborValue::null());
    } else {
      return v ? C::to_value(*v) : CborValue::null();
    }
  }
  static DecodeStatus decode(RecordDecoder& d, std::optional<E>& out) {
    auto h = d.pull();
    if (!h) return decode_failure(std::move(h.error()));
    if (h->is_null_or_undefined()) {
      out.reset();
      return {};
    }
    d.push(*h);
    if constexpr (std::is_default_constructible_v<E>) {
      out.emplace();
      return C::decode(d, *out);
    } else {
      // A value that only exists valid (a checked secret) comes whole from its codec.
      auto value = C::decode_value(d);
      if (!value) return decode_failure(std::move(value.error()));
      out.emplace(std::move(*value));
      return {};
    }
  }
  static std::string expecting() { return "option"; }
  template <class Sink>
    requires DirectCodec<C>
  static void write_canonical(Sink& s, const std::optional<E>& v) {
    if (v) return C::write_canonical(s, *v);
    s.byte(0xf6);
  }
};

}  // namespace ruded::records
