// Records described once: each record type states its fields (CBOR key, member, presence
// rule, codec) and its unknown-key policy in one constexpr description, and its writer
// (record -> value tree), its decoder (pull decoder -> record) and its error texts
// ("missing field `…`", "unknown field `k`, expected one of …") all follow from that.
// Enumerations are described the same way: unit enumerations (an `enum class`, written as
// the variant name) and tagged unions (a std::variant of records or values, written as a
// one-entry map {name: content}).
//
// A worked example, a revocation whose reason may be left out and whose tags default:
//
//   struct Revocation {
//     std::uint16_t version = 1;
//     Bytes32 target_hash{};
//     std::uint64_t effective_at = 0;
//     std::optional<std::string> reason;       // no entry when absent
//     std::optional<Bytes32> previous;         // null when absent
//     std::string language = "en";             // no entry when "en"; missing reads "en"
//     std::vector<std::string> tags;           // no entry when empty; missing reads empty
//     Bytes signature;                         // a CBOR byte string
//   };
//   constexpr auto describe(records::For<Revocation>) {
//     using namespace records;
//     return record<Revocation>("Revocation", UnknownKeys::Refuse,
//         field("version", &Revocation::version),
//         field("target_hash", &Revocation::target_hash),
//         field("effective_at", &Revocation::effective_at),
//         field("reason", &Revocation::reason, omit_when_absent),
//         field("previous", &Revocation::previous, null_when_absent),
//         field("language", &Revocation::language, omit_when_default("en")),
//         field("tags", &Revocation::tags, omit_when_empty),
//         field("signature", &Revocation::signature, as_byte_string));
//   }
//
// `describe` is found by argument-dependent lookup, so it sits beside the struct in the
// struct's own namespace, after the descriptions of the types its fields hold. Then:
//
//   to_cbor_value(r)                      the record writer (serialize_<record>): a map tree
//   decode_cbor<Revocation>(decoder)      the record decoder (deserialize_<record>)
//   to_canonical_cbor(r) / from_canonical_cbor<Revocation>(bytes) / object_hash(r)
//                                         canonical.hpp; bytes written straight from the
//                                         description, the same bytes as the tree's
//
// A record's own checks (a version of 1, a signature of 64 bytes, times in order) are not
// the codec's: the decoder accepts any value of the field's type, and the code that uses
// the record judges it.
//
// Enumerations:
//
//   enum class Capability { SignCatalog, SignChapter };
//   constexpr auto describe(records::For<Capability>) {
//     return records::enumeration<Capability>("Capability",
//         records::variant(Capability::SignCatalog, "SignCatalog"),
//         records::variant(Capability::SignChapter, "SignChapter"));
//   }
//   using AccessProduct = std::variant<ComicBundle, PrepaidBalance>;  // described records
//   constexpr auto describe(records::For<AccessProduct>) {
//     return records::enumeration<AccessProduct>("AccessProduct",
//         records::struct_variant<ComicBundle>("ComicBundle"),
//         records::struct_variant<PrepaidBalance>("PrepaidBalance"));
//   }
//
// A unit enumeration is written as the variant's name; a std::variant alternative as
// struct_variant (a described record: {name: {fields}}, read also from an array of its
// fields, with its own unknown-key policy), newtype_variant<Alt>("Name", &Alt::member)
// ({name: value}) or unit_variant<Alt>("Name") (an empty struct, written as the name).
// Error texts name the enumeration: "struct variant AccessProduct::ComicBundle".
//
// Field types and their default codecs: bool; std::uint8_t/16/32/64 (unsigned, width
// checked); UInt128 (amounts: plain below 2^64, else tag 2); std::string (text); Bytes32 and
// crypto::SecretKey32 (array of 32 integers); std::vector<T> (list), std::set<T> (set),
// std::map<K, V> (map; a repeated key replaces the earlier value), std::optional<T> (null
// or undefined read as absent; as a field it needs a presence rule); described records and
// enumerations; CborValue (any item). A `Bytes` field must say `as_byte_string` (CBOR byte
// string) or `as_byte_elements` (array of integers); `codec<C>` names any other codec.
//
// Presence rules: always (default; missing fails), null_when_absent / omit_when_absent
// (std::optional members; missing, null or undefined read as absent), omit_when_default(v)
// (left out when equal to v; missing reads v), omit_when_empty (containers),
// default_when_missing(v) / empty_when_missing (always written; missing reads v / empty).
//
// A codec is a struct with `value_type`, `static CborValue to_value(const V&)` (or
// ValueResult, when it can fail), `static DecodeStatus decode(RecordDecoder&, V&)` and
// `static std::string expecting()` (how the element of a list names itself when a list is
// given as a non-empty byte string); codecs that accept integers also have
// `kReadsIntegers = true` and `from_integer(std::uint64_t, V&)`. A codec that also has
// `template <class Sink> static void write_canonical(Sink&, const V&)` (see DirectCodec)
// lets the records holding it skip the tree; one without it (a writer that can fail, say)
// makes them go through the tree, with the same result.
//
// A JSON form can be driven by the same descriptions: `for_each_field` visits the fields
// (name, member pointer, rule, codec type) of a record in declaration order, and
// `kDescription<T>` holds the enumerations' names.
//
// Everything here is a pure function of its arguments; any thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "native/crypto/secure_buffer.hpp"
#include "native/encoding/bytes.hpp"
#include "native/records/cbor_decoder.hpp"
#include "native/records/cbor_value.hpp"
#include "native/records/detail/cbor_sink.hpp"

namespace ruded::records {

// ---- writer results ------------------------------------------------------------------------

// A record writer's failure: only a custom writer of a nested value can fail.
struct CborWriteError {
  std::string message;
  friend bool operator==(const CborWriteError&, const CborWriteError&) = default;
};
using ValueResult = std::expected<CborValue, CborWriteError>;

template <class T>
struct For {};

enum class UnknownKeys : std::uint8_t { Refuse, Skip };

// ---- presence rules ------------------------------------------------------------------------

struct Always {};
struct NullWhenAbsent {};
struct OmitWhenAbsent {};
template <class D>
struct OmitWhenDefault {
  D value;
};
template <class D>
struct DefaultWhenMissing {
  D value;
};
struct OmitWhenEmpty {};
struct EmptyWhenMissing {};

inline constexpr Always always{};
inline constexpr NullWhenAbsent null_when_absent{};
inline constexpr OmitWhenAbsent omit_when_absent{};
inline constexpr OmitWhenEmpty omit_when_empty{};
inline constexpr EmptyWhenMissing empty_when_missing{};

namespace detail {
// A rule holding a default; texts are held as string_view (the member is a std::string).
template <template <class> class Rule, class D>
constexpr auto rule_with(D value) {
  if constexpr (std::is_convertible_v<D, std::string_view>) {
    return Rule<std::string_view>{value};
  } else {
    return Rule<D>{value};
  }
}
}  // namespace detail

template <class D>
constexpr auto omit_when_default(D value) {
  return detail::rule_with<OmitWhenDefault>(value);
}
template <class D>
constexpr auto default_when_missing(D value) {
  return detail::rule_with<DefaultWhenMissing>(value);
}

// ---- codec selection -----------------------------------------------------------------------

template <class C>
struct CodecTag {
  using codec = C;
};
template <class C>
inline constexpr CodecTag<C> codec{};

template <class V>
struct DefaultCodecFor;
template <class V>
using DefaultCodec = typename DefaultCodecFor<V>::type;

namespace detail {
template <class>
inline constexpr bool kAlwaysFalse = false;
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsVariant = false;
template <class... T>
inline constexpr bool kIsVariant<std::variant<T...>> = true;

template <class C>
constexpr bool fallible() {
  return std::is_same_v<decltype(C::to_value(std::declval<const typename C::value_type&>())), ValueResult>;
}
template <class C>
constexpr bool reads_integers() {
  if constexpr (requires { C::kReadsIntegers; }) {
    return C::kReadsIntegers;
  } else {
    return false;
  }
}
}  // namespace detail

// Builds a codec's value, as a ValueResult whatever the codec returns.
template <class C>
[[nodiscard]] ValueResult codec_value(const typename C::value_type& v) {
  if constexpr (detail::fallible<C>()) {
    return C::to_value(v);
  } else {
    return ValueResult(C::to_value(v));
  }
}

// A codec that also writes its canonical bytes straight to a sink, with no value tree in
// between: every codec here does when what it holds does. The canonical entry points use
// it when the whole record supports it; the bytes are the same as the tree's (tested).
template <class C>
concept DirectCodec = requires(detail::RopeSink& rope, detail::CompareSink& compare, const typename C::value_type& v) {
  C::write_canonical(rope, v);
  C::write_canonical(compare, v);
};

// ---- primitive codecs ----------------------------------------------------------------------

struct BoolCodec {
  using value_type = bool;
  static CborValue to_value(bool v) { return CborValue::boolean(v); }
  template <class Sink>
  static void write_canonical(Sink& s, bool v) {
    s.byte(v ? 0xf5 : 0xf4);
  }
  static DecodeStatus decode(RecordDecoder& d, bool& out) {
    auto r = decode_cbor_bool(d);
    if (!r) return decode_failure(std::move(r.error()));
    out = *r;
    return {};
  }
  static std::string expecting() { return "a boolean"; }
};

template <class U>
struct UnsignedCodec {
  static_assert(std::is_same_v<U, std::uint8_t> || std::is_same_v<U, std::uint16_t> ||
                std::is_same_v<U, std::uint32_t> || std::is_same_v<U, std::uint64_t>);
  using value_type = U;
  static constexpr bool kReadsIntegers = true;
  static CborValue to_value(U v) { return CborValue::unsigned_integer(v); }
  template <class Sink>
  static void write_canonical(Sink& s, U v) {
    detail::write_head(s, 0, v);
  }
  static DecodeStatus decode(RecordDecoder& d, U& out) {
    Decoded<U> r;
    if constexpr (std::is_same_v<U, std::uint8_t>) r = decode_cbor_u8(d);
    if constexpr (std::is_same_v<U, std::uint16_t>) r = decode_cbor_u16(d);
    if constexpr (std::is_same_v<U, std::uint32_t>) r = decode_cbor_u32(d);
    if constexpr (std::is_same_v<U, std::uint64_t>) r = decode_cbor_u64(d);
    if (!r) return decode_failure(std::move(r.error()));
    out = *r;
    return {};
  }
  // The bytes of a byte string offered as list elements are 0..255: they fit every width.
  static DecodeStatus from_integer(std::uint64_t v, U& out) {
    out = static_cast<U>(v);
    return {};
  }
  static std::string expecting() { return "an unsigned integer"; }
};

// Unsigned 128-bit amounts: a plain integer below 2^64, else tag 2 over the minimal bytes.
struct AmountCodec {
  using value_type = UInt128;
  static constexpr bool kReadsIntegers = true;
  static CborValue to_value(UInt128 v) { return amount_value(v); }
  template <class Sink>
  static void write_canonical(Sink& s, UInt128 v) {
    if ((v >> 64) == 0) return detail::write_head(s, 0, static_cast<std::uint64_t>(v));
    detail::write_canonical_value(s, amount_value(v));
  }
  static DecodeStatus decode(RecordDecoder& d, UInt128& out) {
    auto r = decode_cbor_u128(d);
    if (!r) return decode_failure(std::move(r.error()));
    out = *r;
    return {};
  }
  static DecodeStatus from_integer(std::uint64_t v, UInt128& out) {
    out = v;
    return {};
  }
  static std::string expecting() { return "an unsigned integer"; }
};

struct TextCodec {
  using value_type = std::string;
  static CborValue to_value(const std::string& v) { return CborValue::text(v); }
  template <class Sink>
  static void write_canonical(Sink& s, const std::string& v) {
    detail::write_text(s, v);
  }
  static DecodeStatus decode(RecordDecoder& d, std::string& out) { return decode_cbor_text_into(d, out); }
  static std::string expecting() { return "a string"; }
};

// 32-byte values (identifiers, hashes, keys, secrets): an array of 32 integers.
template <class V>
struct Key32Codec {
  using value_type = V;
  static CborValue to_value(const V& v) { return CborValue::byte_array(ByteView(v.data(), 32)); }
  template <class Sink>
  static void write_canonical(Sink& s, const V& v) {
    detail::write_byte_elements(s, ByteView(v.data(), 32));
  }
  static DecodeStatus decode(RecordDecoder& d, V& out) {
    return decode_cbor_key_into(d, std::span<std::uint8_t, 32>(out.data(), 32));
  }
  static std::string expecting() { return "an array of length 32"; }
};

// A byte-string field (a signature, a sealed key): a CBOR byte string.
struct ByteStringCodec {
  using value_type = Bytes;
  static CborValue to_value(const Bytes& v) { return CborValue::bytes(ByteView(v)); }
  template <class Sink>
  static void write_canonical(Sink& s, const Bytes& v) {
    detail::write_head(s, 2, v.size());
    s.write(v.data(), v.size());
  }
  static DecodeStatus decode(RecordDecoder& d, Bytes& out) { return decode_cbor_byte_buf_into(d, out); }
  static std::string expecting() { return "byte array"; }
};

// A byte sequence written element by element: an array of integers 0..255; read by the
// same rule as a byte-string field.
struct ByteElementsCodec {
  using value_type = Bytes;
  static CborValue to_value(const Bytes& v) { return CborValue::byte_array(v); }
  template <class Sink>
  static void write_canonical(Sink& s, const Bytes& v) {
    detail::write_byte_elements(s, v);
  }
  static DecodeStatus decode(RecordDecoder& d, Bytes& out) { return decode_cbor_byte_buf_into(d, out); }
  static std::string expecting() { return "a sequence"; }
};

inline constexpr CodecTag<ByteStringCodec> as_byte_string{};
inline constexpr CodecTag<ByteElementsCodec> as_byte_elements{};

// Any item, kept as a value tree.
struct ValueCodec {
  using value_type = CborValue;
  static constexpr bool kReadsIntegers = true;
  static CborValue to_value(const CborValue& v) { return v; }
  template <class Sink>
  static void write_canonical(Sink& s, const CborValue& v) {
    detail::write_canonical_value(s, v);
  }
  static DecodeStatus decode(RecordDecoder& d, CborValue& out) {
    auto r = decode_cbor_value(d);
    if (!r) return decode_failure(std::move(r.error()));
    out = std::move(*r);
    return {};
  }
  static DecodeStatus from_integer(std::uint64_t v, CborValue& out) {
    out = CborValue::unsigned_integer(v);
    return {};
  }
  static std::string expecting() { return "any value"; }
};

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
    return std::move(*v);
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

// ---- record descriptions -------------------------------------------------------------------

namespace detail {
struct DefaultChoice;
template <class Choice, class Target, class Lazy>
struct ResolveCodec;
}  // namespace detail

template <class Record, class Member, class Rule, class Choice, class Target>
struct Field {
  using record_type = Record;
  using member_type = Member;
  using rule_type = Rule;
  using value_type = Target;  // for null_when_absent / omit_when_absent: the optional's value
  static constexpr bool kOptional =
      std::is_same_v<Rule, NullWhenAbsent> || std::is_same_v<Rule, OmitWhenAbsent>;
  // The CBOR codec of value_type (see detail::ResolveCodec).
  template <class Lazy = void>
  using codec_t = typename detail::ResolveCodec<Choice, Target, Lazy>::type;

  std::string_view name;
  Member Record::* member;
  Rule rule;
};

namespace detail {
template <class F>
using field_codec = typename F::template codec_t<>;
}  // namespace detail

namespace detail {
template <class T>
inline constexpr bool kIsRule = std::is_same_v<T, Always> || std::is_same_v<T, NullWhenAbsent> ||
                                std::is_same_v<T, OmitWhenAbsent> || std::is_same_v<T, OmitWhenEmpty> ||
                                std::is_same_v<T, EmptyWhenMissing>;
template <class D>
inline constexpr bool kIsRule<OmitWhenDefault<D>> = true;
template <class D>
inline constexpr bool kIsRule<DefaultWhenMissing<D>> = true;
template <class T>
inline constexpr bool kIsCodecTag = false;
template <class C>
inline constexpr bool kIsCodecTag<CodecTag<C>> = true;

constexpr Always pick_rule() { return {}; }
template <class First, class... Rest>
constexpr auto pick_rule(First first, Rest... rest) {
  if constexpr (kIsRule<First>) {
    return first;
  } else {
    return pick_rule(rest...);
  }
}
template <class Target>
struct LazyDefault {
  using type = DefaultCodec<Target>;
};
template <class Default, class... Options>
struct PickLazyCodec {
  using type = typename Default::type;
};
template <class Default, class First, class... Rest>
struct PickLazyCodec<Default, First, Rest...> {
  using type = typename PickLazyCodec<Default, Rest...>::type;
};
template <class Default, class C, class... Rest>
struct PickLazyCodec<Default, CodecTag<C>, Rest...> {
  using type = C;
};

// The codec a field names, or the default codec of its value type. Resolved only where a
// CBOR codec is used (`Lazy` keeps it dependent), so a description whose types have no
// CBOR codec can still drive another form (JSON).
struct DefaultChoice {};
template <class Choice, class Target, class Lazy>
struct ResolveCodec {
  static_assert(std::is_same_v<typename Choice::codec::value_type, Target>, "the codec does not fit the field's type");
  using type = typename Choice::codec;
};
template <class Target, class Lazy>
struct ResolveCodec<DefaultChoice, Target, Lazy> {
  using type = DefaultCodec<std::conditional_t<std::is_void_v<Lazy>, Target, Target>>;
};
template <class Default, class... Options>
struct PickChoice {
  using type = Default;
};
template <class Default, class First, class... Rest>
struct PickChoice<Default, First, Rest...> {
  using type = typename PickChoice<Default, Rest...>::type;
};
template <class Default, class C, class... Rest>
struct PickChoice<Default, CodecTag<C>, Rest...> {
  using type = CodecTag<C>;
};
}  // namespace detail

// One field: its CBOR key, the member it is kept in, and optionally a presence rule and a
// codec (`as_byte_string`, `as_byte_elements`, `codec<C>`), in either order.
template <class Record, class Member, class... Options>
constexpr auto field(std::string_view name, Member Record::* member, Options... options) {
  static_assert(((detail::kIsRule<Options> || detail::kIsCodecTag<Options>) && ...),
                "field options are a presence rule and a codec");
  const auto rule = detail::pick_rule(options...);
  using Rule = std::remove_const_t<decltype(rule)>;
  constexpr bool optional_rule = std::is_same_v<Rule, NullWhenAbsent> || std::is_same_v<Rule, OmitWhenAbsent>;
  using Choice = typename detail::PickChoice<detail::DefaultChoice, Options...>::type;
  if constexpr (optional_rule) {
    static_assert(detail::kIsOptional<Member>, "null_when_absent and omit_when_absent need a std::optional member");
    return Field<Record, Member, Rule, Choice, typename Member::value_type>{name, member, rule};
  } else {
    static_assert(!detail::kIsOptional<Member>, "an optional field needs null_when_absent or omit_when_absent");
    return Field<Record, Member, Rule, Choice, Member>{name, member, rule};
  }
}

template <class Record, class... Fields>
struct RecordDescription {
  using record_type = Record;
  static constexpr std::size_t kFieldCount = sizeof...(Fields);

  std::string_view name;  // the record's type name, as in "struct <name>"
  UnknownKeys unknown_keys;
  std::tuple<Fields...> fields;
  std::array<std::string_view, kFieldCount> names;          // declaration order
  std::array<std::uint8_t, kFieldCount> canonical;          // field indexes in canonical key order
  std::array<std::uint8_t, kFieldCount> canonical_rank;     // position of each field in that order
};

// A record: its type name, its unknown-key policy and its fields in declaration order.
template <class Record, class... Fields>
constexpr auto record(std::string_view name, UnknownKeys unknown_keys, Fields... fields) {
  static_assert(sizeof...(Fields) <= 64, "a record has at most 64 fields");
  static_assert((std::is_same_v<typename Fields::record_type, Record> && ...), "every field belongs to the record");
  RecordDescription<Record, Fields...> d{name, unknown_keys, std::tuple<Fields...>{fields...}, {fields.name...}, {}, {}};
  for (std::size_t i = 0; i < d.kFieldCount; ++i) d.canonical[i] = static_cast<std::uint8_t>(i);
  // Text keys in canonical order: shorter names first, equal lengths bytewise.
  std::sort(d.canonical.begin(), d.canonical.end(), [&](std::uint8_t a, std::uint8_t b) {
    const std::string_view x = d.names[a], y = d.names[b];
    if (x.size() != y.size()) return x.size() < y.size();
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(), [](char p, char q) {
      return static_cast<unsigned char>(p) < static_cast<unsigned char>(q);
    });
  });
  for (std::size_t k = 0; k < d.kFieldCount; ++k) {
    d.canonical_rank[d.canonical[k]] = static_cast<std::uint8_t>(k);
    if (k > 0 && d.names[d.canonical[k]] == d.names[d.canonical[k - 1]]) throw "two fields share one name";
  }
  return d;
}

// ---- enumeration descriptions --------------------------------------------------------------

template <class E>
struct UnitEnumVariant {
  E value;
  std::string_view name;
};
// A variant of an `enum class`, written as its name.
template <class E>
constexpr UnitEnumVariant<E> variant(E value, std::string_view name) {
  return {value, name};
}

// Alternatives of a std::variant: a unit (an empty struct; written as its name), a newtype
// (one value, kept in a member; written {name: value}) and a struct (a described record;
// written {name: {fields}}, read also from an array of its fields in declaration order).
template <class Alt>
struct UnitAlternative {
  using alternative_type = Alt;
  std::string_view name;
};
template <class Alt, class Member, class C>
struct NewtypeAlternative {
  using alternative_type = Alt;
  using codec = C;
  std::string_view name;
  Member Alt::* member;
};
template <class Alt>
struct StructAlternative {
  using alternative_type = Alt;
  std::string_view name;
};

template <class Alt>
constexpr UnitAlternative<Alt> unit_variant(std::string_view name) {
  return {name};
}
template <class Alt, class Member, class... Options>
constexpr auto newtype_variant(std::string_view name, Member Alt::* member, Options...) {
  static_assert((detail::kIsCodecTag<Options> && ...), "a newtype variant's option is a codec");
  using C = typename detail::PickLazyCodec<detail::LazyDefault<Member>, Options...>::type;
  return NewtypeAlternative<Alt, Member, C>{name, member};
}
template <class Alt>
constexpr StructAlternative<Alt> struct_variant(std::string_view name) {
  return {name};
}

template <class E, std::size_t N>
struct EnumDescription {
  using enum_type = E;
  std::string_view name;
  std::array<UnitEnumVariant<E>, N> variants;
  std::array<std::string_view, N> names;
};

template <class V, class... Alternatives>
struct VariantDescription {
  using variant_type = V;
  static constexpr std::size_t kCount = sizeof...(Alternatives);
  std::string_view name;
  std::tuple<Alternatives...> alternatives;
  std::array<std::string_view, kCount> names;
};

// An enumeration: an `enum class` with `variant(value, name)` entries, or a std::variant
// with one unit_variant / newtype_variant / struct_variant per alternative, in its order.
template <class T, class... Variants>
constexpr auto enumeration(std::string_view name, Variants... variants) {
  if constexpr (std::is_enum_v<T>) {
    static_assert((std::is_same_v<Variants, UnitEnumVariant<T>> && ...), "an enum class takes variant(value, name)");
    return EnumDescription<T, sizeof...(Variants)>{name, {variants...}, {variants.name...}};
  } else {
    static_assert(detail::kIsVariant<T>, "an enumeration is an enum class or a std::variant");
    static_assert(std::variant_size_v<T> == sizeof...(Variants), "one description per alternative");
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      static_assert((std::is_same_v<typename Variants::alternative_type, std::variant_alternative_t<I, T>> && ...),
                    "alternatives are described in the variant's order");
    }(std::index_sequence_for<Variants...>{});
    return VariantDescription<T, Variants...>{name, std::tuple<Variants...>{variants...}, {variants.name...}};
  }
}

// The description of T, found by argument-dependent lookup of describe(For<T>).
template <class T>
inline constexpr auto kDescription = describe(For<T>{});

template <class T>
concept Described = requires { describe(For<T>{}); };

// ---- record codec --------------------------------------------------------------------------

namespace detail {

template <class F>
constexpr bool field_fallible() {
  return fallible<field_codec<F>>();
}

template <class T>
inline constexpr bool kIsOmitWhenDefault = false;
template <class D>
inline constexpr bool kIsOmitWhenDefault<OmitWhenDefault<D>> = true;

template <class F, class R>
bool field_written(const F& f, const R& r) {
  using Rule = typename F::rule_type;
  const auto& m = r.*(f.member);
  if constexpr (std::is_same_v<Rule, OmitWhenAbsent>) {
    return m.has_value();
  } else if constexpr (std::is_same_v<Rule, OmitWhenEmpty>) {
    return !m.empty();
  } else if constexpr (kIsOmitWhenDefault<Rule>) {
    return !(m == f.rule.value);
  } else {
    return true;
  }
}

template <class F, class R>
ValueResult field_value(const F& f, const R& r) {
  const auto& m = r.*(f.member);
  if constexpr (F::kOptional) {
    if (!m) return ValueResult(CborValue::null());
    return codec_value<field_codec<F>>(*m);
  } else {
    return codec_value<field_codec<F>>(m);
  }
}

template <class F, class R>
DecodeStatus decode_field(const F& f, RecordDecoder& d, R& r) {
  auto& m = r.*(f.member);
  if constexpr (F::kOptional) {
    return OptionalCodec<typename F::value_type, field_codec<F>>::decode(d, m);
  } else {
    return field_codec<F>::decode(d, m);
  }
}

// A field whose entry is missing: absent, its default, or the missing-field error.
template <class F, class R>
DecodeStatus settle_missing(const F& f, R& r) {
  using Rule = typename F::rule_type;
  auto& m = r.*(f.member);
  if constexpr (F::kOptional) {
    m.reset();
    return {};
  } else if constexpr (std::is_same_v<Rule, OmitWhenEmpty> || std::is_same_v<Rule, EmptyWhenMissing>) {
    m = typename F::member_type{};
    return {};
  } else if constexpr (std::is_same_v<Rule, Always>) {
    return decode_failure(missing_field_error(f.name));
  } else {
    m = typename F::member_type(f.rule.value);
    return {};
  }
}

template <class F>
constexpr bool has_fallback() {
  return !std::is_same_v<typename F::rule_type, Always>;
}

}  // namespace detail

template <class T>
struct RecordCodec {
  using value_type = T;
  static constexpr const auto& kDesc = kDescription<T>;
  static constexpr std::size_t kN = std::remove_cvref_t<decltype(kDesc)>::kFieldCount;
  static constexpr bool kFallible =
      std::apply([](const auto&... f) { return (detail::field_fallible<std::remove_cvref_t<decltype(f)>>() || ...); },
                 kDesc.fields);

  static constexpr bool kDirect =
      std::apply([](const auto&... f) { return (DirectCodec<detail::field_codec<std::remove_cvref_t<decltype(f)>>> && ...); },
                 kDesc.fields);

  static auto to_value(const T& r) { return detail::unwrap<kFallible>(build(r)); }

  // The canonical bytes without a tree: the written fields in canonical key order.
  template <class Sink>
    requires(kDirect)
  static void write_canonical(Sink& s, const T& r) {
    std::size_t count = 0;
    std::apply([&](const auto&... f) { ((count += detail::field_written(f, r) ? 1 : 0), ...); }, kDesc.fields);
    detail::write_head(s, 5, count);
    write_ordered(s, r, std::make_index_sequence<kN>{});
  }

  static DecodeStatus decode(RecordDecoder& d, T& out) {
    auto h = pull_skipping_tags(d);
    if (!h) return decode_failure(std::move(h.error()));
    if (!h->is(CborHeader::Type::Map)) return decode_failure(invalid_type(*h, "map"));
    return decode_entries(d, *h, out);
  }

  // The entries of a map whose head `h` was read: keys matched, fields read in the order
  // they come, then the fields not seen settled in declaration order.
  static DecodeStatus decode_entries(RecordDecoder& d, const CborHeader& h, T& out) {
    if (auto s = d.enter(); !s) return s;
    std::uint64_t seen = 0;
    std::size_t guess = 0;
    auto s = read_items(d, h, [&]() -> DecodeStatus {
      auto key = decode_cbor_identifier(d);
      if (!key) return decode_failure(std::move(key.error()));
      const int index = find(key->bytes, guess);
      if (index < 0) {
        if (kDesc.unknown_keys == UnknownKeys::Refuse) {
          return decode_failure(unknown_field_error(key->bytes, kDesc.names));
        }
        return skip_cbor_value(d);
      }
      const std::uint64_t bit = std::uint64_t{1} << index;
      if (seen & bit) return decode_failure(duplicate_field_error(kDesc.names[static_cast<std::size_t>(index)]));
      seen |= bit;
      guess = kDesc.canonical_rank[static_cast<std::size_t>(index)] + 1u;
      return decode_at(static_cast<std::size_t>(index), d, out, std::make_index_sequence<kN>{});
    });
    if (!s) return s;
    d.leave();
    return settle(seen, out, std::make_index_sequence<kN>{});
  }

  // The fields of a struct variant given as an array, in declaration order. An array that
  // ends before a required field fails with "invalid length <n>, expected <expected>";
  // elements behind the last field are read and discarded.
  static DecodeStatus decode_array(RecordDecoder& d, const CborHeader& h, T& out, std::string_view expected) {
    if (auto s = d.enter(); !s) return s;
    std::uint64_t read = 0;
    bool ended = false;
    DecodeStatus status;
    const auto one = [&](const auto& f) {
      if (!status) return;
      if (!ended) {
        if (h.indefinite) {
          auto next = d.pull();
          if (!next) {
            status = decode_failure(std::move(next.error()));
            return;
          }
          if (next->is(CborHeader::Type::Break)) {
            ended = true;
          } else {
            d.push(*next);
          }
        } else if (read == h.argument) {
          ended = true;
        }
      }
      if (ended) {
        if constexpr (detail::has_fallback<std::remove_cvref_t<decltype(f)>>()) {
          status = detail::settle_missing(f, out);
        } else {
          status = decode_failure(invalid_length(read, expected));
        }
        return;
      }
      status = detail::decode_field(f, d, out);
      ++read;
    };
    std::apply([&](const auto&... f) { (one(f), ...); }, kDesc.fields);
    if (!status) return status;
    if (!ended) {
      // The rest of the array: what an indefinite one still holds, or the declared count
      // less the fields read.
      CborHeader rest = h;
      rest.argument = h.indefinite ? 0 : h.argument - read;
      if (auto s = read_items(d, rest, [&] { return skip_cbor_value(d); }); !s) return s;
    }
    d.leave();
    return {};
  }

  static std::string expecting() { return "struct " + std::string(kDesc.name); }

 private:
  static ValueResult build(const T& r) {
    std::vector<CborEntry> entries;
    std::size_t count = 0;
    std::apply([&](const auto&... f) { ((count += detail::field_written(f, r) ? 1 : 0), ...); }, kDesc.fields);
    entries.reserve(count);
    std::optional<CborWriteError> error;
    const auto one = [&](const auto& f) {
      if (error || !detail::field_written(f, r)) return;
      auto v = detail::field_value(f, r);
      if (!v) {
        error = std::move(v.error());
        return;
      }
      entries.push_back({CborValue::static_text(f.name), std::move(*v)});
    };
    std::apply([&](const auto&... f) { (one(f), ...); }, kDesc.fields);
    if (error) return std::unexpected(std::move(*error));
    return CborValue::map(std::move(entries));
  }

  template <class Sink, std::size_t... K>
  static void write_ordered(Sink& s, const T& r, std::index_sequence<K...>) {
    (write_field<kDesc.canonical[K]>(s, r), ...);
  }

  template <std::size_t I, class Sink>
  static void write_field(Sink& s, const T& r) {
    const auto& f = std::get<I>(kDesc.fields);
    using F = std::remove_cvref_t<decltype(f)>;
    if (!detail::field_written(f, r)) return;
    detail::write_text(s, f.name);
    const auto& m = r.*(f.member);
    if constexpr (F::kOptional) {
      if (!m) return s.byte(0xf6);
      detail::field_codec<F>::write_canonical(s, *m);
    } else {
      detail::field_codec<F>::write_canonical(s, m);
    }
  }

  static int find(std::string_view key, std::size_t guess) {
    // Canonical input names the fields in canonical order: try the expected one first.
    if (guess < kN && kDesc.names[kDesc.canonical[guess]] == key) return kDesc.canonical[guess];
    for (std::size_t i = 0; i < kN; ++i) {
      if (kDesc.names[i] == key) return static_cast<int>(i);
    }
    return -1;
  }

  template <std::size_t... I>
  static DecodeStatus decode_at(std::size_t index, RecordDecoder& d, T& out, std::index_sequence<I...>) {
    DecodeStatus status;
    (void)((index == I ? (status = detail::decode_field(std::get<I>(kDesc.fields), d, out), true) : false) || ...);
    return status;
  }

  template <std::size_t... I>
  static DecodeStatus settle(std::uint64_t seen, T& out, std::index_sequence<I...>) {
    DecodeStatus status;
    (void)(((seen >> I) & 1 ? false : !(status = detail::settle_missing(std::get<I>(kDesc.fields), out)) ? true : false) ||
           ...);
    return status;
  }
};

// ---- enumeration codecs --------------------------------------------------------------------

namespace detail {

// The head of an enumeration: a one-entry map {name: content} or a bare text name. Takes
// the enumeration's depth level and reads the name; returns the variant index and whether
// the map form was used.
struct EnumHead {
  std::size_t index;
  bool map_form;
};
template <std::size_t N>
Decoded<EnumHead> read_enum_head(RecordDecoder& d, const std::array<std::string_view, N>& names) {
  auto h = pull_skipping_tags(d);
  if (!h) return decode_failure(std::move(h.error()));
  const bool map_form = h->is(CborHeader::Type::Map) && !h->indefinite && h->argument == 1;
  if (!map_form && !h->is(CborHeader::Type::Text)) return decode_failure(invalid_type(*h, "enum"));
  if (!map_form) d.push(*h);
  if (auto s = d.enter(); !s) return decode_failure(std::move(s.error()));
  auto name = decode_cbor_identifier(d);
  if (!name) return decode_failure(std::move(name.error()));
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name->bytes) return EnumHead{i, map_form};
  }
  return decode_failure(unknown_variant_error(name->bytes, names));
}

}  // namespace detail

template <class E>
struct EnumCodec {
  using value_type = E;
  static constexpr const auto& kDesc = kDescription<E>;

  static CborValue to_value(E v) {
    for (const auto& variant : kDesc.variants) {
      if (variant.value == v) return CborValue::static_text(variant.name);
    }
    return CborValue::static_text(kDesc.variants[0].name);  // not reached for a described value
  }
  template <class Sink>
  static void write_canonical(Sink& s, E v) {
    detail::write_text(s, to_value(v).as_text());
  }
  static DecodeStatus decode(RecordDecoder& d, E& out) {
    auto head = detail::read_enum_head(d, kDesc.names);
    if (!head) return decode_failure(std::move(head.error()));
    // A unit variant given as {name: value}: the value is read and discarded, so the
    // decoder keeps its place (the canonical comparison refuses the form).
    if (head->map_form) {
      if (auto s = skip_cbor_value(d); !s) return s;
    }
    d.leave();
    out = kDesc.variants[head->index].value;
    return {};
  }
  static std::string expecting() { return "enum " + std::string(kDesc.name); }
};

template <class V>
struct VariantCodec {
  using value_type = V;
  static constexpr const auto& kDesc = kDescription<V>;
  static constexpr std::size_t kN = std::remove_cvref_t<decltype(kDesc)>::kCount;

  static ValueResult to_value(const V& v) {
    return std::visit(
        [&](const auto& alt) -> ValueResult {
          using Alt = std::remove_cvref_t<decltype(alt)>;
          constexpr std::size_t I = index_of<Alt>(std::make_index_sequence<kN>{});
          const auto& described = std::get<I>(kDesc.alternatives);
          using D = std::remove_cvref_t<decltype(described)>;
          if constexpr (std::is_same_v<D, UnitAlternative<Alt>>) {
            return CborValue::static_text(described.name);
          } else {
            ValueResult content;
            if constexpr (std::is_same_v<D, StructAlternative<Alt>>) {
              content = codec_value<RecordCodec<Alt>>(alt);
            } else {
              content = codec_value<typename D::codec>(alt.*(described.member));
            }
            if (!content) return content;
            std::vector<CborEntry> entry;
            entry.reserve(1);
            entry.push_back({CborValue::static_text(described.name), std::move(*content)});
            return CborValue::map(std::move(entry));
          }
        },
        v);
  }

  template <class D>
  static constexpr bool direct_alternative() {
    if constexpr (std::is_same_v<D, UnitAlternative<typename D::alternative_type>>) {
      return true;
    } else if constexpr (std::is_same_v<D, StructAlternative<typename D::alternative_type>>) {
      return DirectCodec<RecordCodec<typename D::alternative_type>>;
    } else {
      return DirectCodec<typename D::codec>;
    }
  }
  static constexpr bool kDirect = std::apply(
      [](const auto&... a) { return (direct_alternative<std::remove_cvref_t<decltype(a)>>() && ...); },
      kDesc.alternatives);

  template <class Sink>
    requires(kDirect)
  static void write_canonical(Sink& s, const V& v) {
    std::visit(
        [&](const auto& alt) {
          using Alt = std::remove_cvref_t<decltype(alt)>;
          constexpr std::size_t I = index_of<Alt>(std::make_index_sequence<kN>{});
          const auto& described = std::get<I>(kDesc.alternatives);
          using D = std::remove_cvref_t<decltype(described)>;
          if constexpr (std::is_same_v<D, UnitAlternative<Alt>>) {
            detail::write_text(s, described.name);
          } else {
            s.byte(0xa1);
            detail::write_text(s, described.name);
            if constexpr (std::is_same_v<D, StructAlternative<Alt>>) {
              RecordCodec<Alt>::write_canonical(s, alt);
            } else {
              D::codec::write_canonical(s, alt.*(described.member));
            }
          }
        },
        v);
  }

  static DecodeStatus decode(RecordDecoder& d, V& out) {
    auto head = detail::read_enum_head(d, kDesc.names);
    if (!head) return decode_failure(std::move(head.error()));
    DecodeStatus status;
    decode_alternative(head->index, head->map_form, d, out, status, std::make_index_sequence<kN>{});
    if (!status) return status;
    d.leave();
    return {};
  }

  static std::string expecting() { return "enum " + std::string(kDesc.name); }

 private:
  template <class Alt, std::size_t... I>
  static constexpr std::size_t index_of(std::index_sequence<I...>) {
    std::size_t index = 0;
    (void)((std::is_same_v<Alt, std::variant_alternative_t<I, V>> ? (index = I, true) : false) || ...);
    return index;
  }

  template <std::size_t... I>
  static void decode_alternative(std::size_t index, bool map_form, RecordDecoder& d, V& out, DecodeStatus& status,
                                 std::index_sequence<I...>) {
    (void)((index == I ? (status = decode_one<I>(map_form, d, out), true) : false) || ...);
  }

  template <std::size_t I>
  static DecodeStatus decode_one(bool map_form, RecordDecoder& d, V& out) {
    const auto& described = std::get<I>(kDesc.alternatives);
    using Alt = std::variant_alternative_t<I, V>;
    using D = std::remove_cvref_t<decltype(described)>;
    Alt& alt = out.template emplace<I>();
    if constexpr (std::is_same_v<D, UnitAlternative<Alt>>) {
      if (map_form) return skip_cbor_value(d);
      return {};
    } else if constexpr (std::is_same_v<D, StructAlternative<Alt>>) {
      // The content: a map (the variant's record) or an array of its fields; tags in
      // front of it are not dropped.
      auto h = d.pull();
      if (!h) return decode_failure(std::move(h.error()));
      const std::string expected = "struct variant " + std::string(kDesc.name) + "::" + std::string(described.name);
      if (h->is(CborHeader::Type::Map)) return RecordCodec<Alt>::decode_entries(d, *h, alt);
      if (h->is(CborHeader::Type::Array)) {
        constexpr std::size_t fields = RecordCodec<Alt>::kN;
        return RecordCodec<Alt>::decode_array(d, *h, alt,
                                              expected + " with " + std::to_string(fields) + " elements");
      }
      auto found = describe_any_item(d, *h);
      if (!found) return decode_failure(std::move(found.error()));
      return decode_failure(invalid_type_text(*found, expected));
    } else {
      return D::codec::decode(d, alt.*(described.member));
    }
  }
};

// ---- default codecs ------------------------------------------------------------------------

template <class V>
struct DefaultCodecFor {
  static_assert(!std::is_same_v<V, Bytes>, "a Bytes field says as_byte_string or as_byte_elements");
  static_assert(std::is_same_v<V, Bytes> || detail::kAlwaysFalse<V>,
                "no CBOR codec for this type: describe it, or name a codec");
};
template <>
struct DefaultCodecFor<bool> {
  using type = BoolCodec;
};
template <>
struct DefaultCodecFor<std::uint8_t> {
  using type = UnsignedCodec<std::uint8_t>;
};
template <>
struct DefaultCodecFor<std::uint16_t> {
  using type = UnsignedCodec<std::uint16_t>;
};
template <>
struct DefaultCodecFor<std::uint32_t> {
  using type = UnsignedCodec<std::uint32_t>;
};
template <>
struct DefaultCodecFor<std::uint64_t> {
  using type = UnsignedCodec<std::uint64_t>;
};
template <>
struct DefaultCodecFor<UInt128> {
  using type = AmountCodec;
};
template <>
struct DefaultCodecFor<std::string> {
  using type = TextCodec;
};
template <>
struct DefaultCodecFor<Bytes32> {
  using type = Key32Codec<Bytes32>;
};
template <>
struct DefaultCodecFor<crypto::SecretKey32> {
  using type = Key32Codec<crypto::SecretKey32>;
};
template <>
struct DefaultCodecFor<CborValue> {
  using type = ValueCodec;
};
template <class E>
  requires(!std::is_same_v<E, std::uint8_t>)
struct DefaultCodecFor<std::vector<E>> {
  using type = ListCodec<E>;
};
template <class E>
struct DefaultCodecFor<std::set<E>> {
  using type = SetCodec<E>;
};
template <class K, class V>
struct DefaultCodecFor<std::map<K, V>> {
  using type = MapCodec<K, V>;
};
template <class E>
struct DefaultCodecFor<std::optional<E>> {
  using type = OptionalCodec<E>;
};
template <Described T>
struct DefaultCodecFor<T> {
  using type = decltype([] {
    if constexpr (std::is_enum_v<T>) {
      return EnumCodec<T>{};
    } else if constexpr (detail::kIsVariant<T>) {
      return VariantCodec<T>{};
    } else {
      return RecordCodec<T>{};
    }
  }());
};

// ---- entry points --------------------------------------------------------------------------

// The writer: a record (or any value with a codec) as a value tree.
template <class T, class C = DefaultCodec<T>>
[[nodiscard]] ValueResult to_cbor_value(const T& value) {
  return codec_value<C>(value);
}

// The decoder: reads one value at the decoder's position, leaving it just behind.
template <class T, class C = DefaultCodec<T>>
[[nodiscard]] Decoded<T> decode_cbor(RecordDecoder& d) {
  T value{};
  if (auto s = C::decode(d, value); !s) return decode_failure(std::move(s.error()));
  return value;
}

// Reads one value from the start of `input`; bytes after it are not looked at. For
// records read back without a canonical comparison (vault payloads).
template <class T, class C = DefaultCodec<T>>
[[nodiscard]] Decoded<T> decode_cbor(ByteView input) {
  RecordDecoder d(input);
  return decode_cbor<T, C>(d);
}

// Visits the fields of a described record in declaration order: f(field) for each, where
// field.name, field.member, field.rule and the types value_type / rule_type (and, for CBOR,
// codec_t<>) are at hand.
template <class T, class F>
constexpr void for_each_field(F&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, kDescription<T>.fields);
}

}  // namespace ruded::records
