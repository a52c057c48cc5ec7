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
// The codecs are in detail/: value_codecs.hpp (single values), container_codecs.hpp (lists,
// sets, maps, optional values) and described_codecs.hpp (described records and enumerations,
// and the default codec of each type), which this header includes after the descriptions
// those codecs read.
//
// Everything here is a pure function of its arguments; any thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "native/encoding/bytes.hpp"
#include "native/records/cbor_decoder.hpp"
#include "native/records/detail/container_codecs.hpp"
#include "native/records/detail/value_codecs.hpp"

namespace ruded::records {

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

// The codecs a Bytes field names (detail/value_codecs.hpp).
inline constexpr CodecTag<ByteStringCodec> as_byte_string{};
inline constexpr CodecTag<ByteElementsCodec> as_byte_elements{};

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
}  // namespace detail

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

// After the descriptions: the codecs read them.
#include "native/records/detail/described_codecs.hpp"
