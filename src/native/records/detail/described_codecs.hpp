// Private to records/: the codecs the descriptions of record.hpp drive (described records,
// unit enumerations, tagged unions) and the default codec of each value type. record.hpp
// includes this header after its descriptions, which these codecs read; the include below
// only lets this header be read on its own (by the tidy run).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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
#include "native/records/detail/container_codecs.hpp"
#include "native/records/detail/value_codecs.hpp"
#include "native/records/record.hpp"

namespace ruded::records {

// ---- record codec --------------------------------------------------------------------------

namespace detail {

// Fallibility is read off the return type of the codec's to_value. For an optional field the codec
// is that of the value inside, so the optional wrapper plays no part in the answer.
template <class F>
constexpr bool field_fallible() {
  return fallible<field_codec<F>>();
}

// OmitWhenDefault is a template with a value type of its own, so std::is_same cannot test for it;
// this trait matches it for whatever type the default has.
template <class T>
inline constexpr bool kIsOmitWhenDefault = false;
template <class D>
inline constexpr bool kIsOmitWhenDefault<OmitWhenDefault<D>> = true;

// Decides whether a field gets an entry. The writers ask it once to count the entries and again to
// emit them, so it must give the same answer both times or the map head would announce a wrong
// count.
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

// An optional reaches the null only when its rule let field_written pass it while absent.
// write_field writes the same case as the byte 0xf6, and the two must stay in step.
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

// The field's codec knows only the inner type of an optional, so it is wrapped here in
// OptionalCodec, which turns null or undefined into an absent value.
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
  // Tested before the rule, so an optional field left out of a map becomes absent even under
  // Always.
  if constexpr (F::kOptional) {
    m.reset();
    return {};
  } else if constexpr (std::is_same_v<Rule, OmitWhenEmpty> || std::is_same_v<Rule, EmptyWhenMissing>) {
    // A fresh value is assigned because the caller's object may hold something from before the
    // read.
    m = typename F::member_type{};
    return {};
  } else if constexpr (std::is_same_v<Rule, Always>) {
    return decode_failure(missing_field_error(f.name));
  } else {
    // What is left are the rules that carry a value. It is converted explicitly, since the default
    // may be of another type than the member.
    m = typename F::member_type(f.rule.value);
    return {};
  }
}

// Tells decode_array whether a field may lie behind the end of the array. This is stricter than
// settle_missing: an optional field under Always becomes absent when a map lacks it, but makes a
// short array fail.
template <class F>
constexpr bool has_fallback() {
  return !std::is_same_v<typename F::rule_type, Always>;
}

}  // namespace detail

// Reads and writes a struct by folding over the tuple of fields in its description. Writing goes
// either through a value tree (to_value) or straight to a sink (write_canonical). Reading starts
// at decode for a record on its own, while VariantCodec, having pulled the head itself, calls
// decode_entries or decode_array. A failed read can leave the target partly filled.
template <class T>
struct RecordCodec {
  using value_type = T;
  static constexpr const auto& kDesc = kDescription<T>;
  static constexpr std::size_t kN = std::remove_cvref_t<decltype(kDesc)>::kFieldCount;
  // One field whose codec can fail makes to_value return a ValueResult; with none, callers get a
  // plain CborValue. A record without fields counts as one that cannot fail.
  static constexpr bool kFallible =
      std::apply([](const auto&... f) { return (detail::field_fallible<std::remove_cvref_t<decltype(f)>>() || ...); },
                 kDesc.fields);

  // A single field codec without write_canonical removes the direct writer for the whole record,
  // and in turn for the codecs that hold it and require DirectCodec of it.
  static constexpr bool kDirect =
      std::apply([](const auto&... f) { return (DirectCodec<detail::field_codec<std::remove_cvref_t<decltype(f)>>> && ...); },
                 kDesc.fields);

  // build returns a ValueResult in either case. unwrap dereferences it unchecked only when
  // kFallible is false, and then no field can have put an error there.
  static auto to_value(const T& r) { return detail::unwrap<kFallible>(build(r)); }

  // The canonical bytes without a tree: the written fields in canonical key order.
  template <class Sink>
    requires(kDirect)
  static void write_canonical(Sink& s, const T& r) {
    // A CBOR map head states its number of entries, so the written fields are counted before the
    // first is emitted. With three fields of which one is omitted, the count is 2 and the head
    // byte 0xa2.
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
    // The level is given back by leave() only when the entries were read to the end; the failing
    // returns keep it taken.
    if (auto s = d.enter(); !s) return s;
    // One bit for each field, at its declaration index. The indexes must stay below 64, because
    // shifting a 64-bit value by 64 or more is undefined.
    std::uint64_t seen = 0;
    // The position in canonical order where the next key is expected, not a declaration index.
    std::size_t guess = 0;
    auto s = read_items(d, h, [&]() -> DecodeStatus {
      auto key = decode_cbor_identifier(d);
      if (!key) return decode_failure(std::move(key.error()));
      const int index = find(key->bytes, guess);
      if (index < 0) {
        if (kDesc.unknown_keys == UnknownKeys::Refuse) {
          return decode_failure(unknown_field_error(key->bytes, kDesc.names));
        }
        // The value of an ignored key still has to be consumed, or the decoder would take it for
        // the next key.
        return skip_cbor_value(d);
      }
      const std::uint64_t bit = std::uint64_t{1} << index;
      // Checked before the value is read, so a repeated key fails here and cannot overwrite the
      // first value.
      if (seen & bit) return decode_failure(duplicate_field_error(kDesc.names[static_cast<std::size_t>(index)]));
      seen |= bit;
      // With canonical order {2, 0, 1}, field 2 has rank 0, so the guess becomes 1 and find tries
      // field 0 next. After the last field the guess equals kN, which find tests for.
      guess = kDesc.canonical_rank[static_cast<std::size_t>(index)] + 1u;
      return decode_at(static_cast<std::size_t>(index), d, out, std::make_index_sequence<kN>{});
    });
    if (!s) return s;
    d.leave();
    // Runs only after the whole map was read, since a field may come at any place in it.
    return settle(seen, out, std::make_index_sequence<kN>{});
  }

  // The fields of a struct variant given as an array, in declaration order. An array that
  // ends before a required field fails with "invalid length <n>, expected <expected>";
  // elements behind the last field are read and discarded.
  static DecodeStatus decode_array(RecordDecoder& d, const CborHeader& h, T& out, std::string_view expected) {
    // The helper below runs once for each field and shares three variables: the count of fields
    // read, whether the array has ended, and the first failure. The fold that calls it cannot stop
    // early, so the helper itself returns at once after a failure.
    if (auto s = d.enter(); !s) return s;
    std::uint64_t read = 0;
    bool ended = false;
    DecodeStatus status;
    const auto one = [&](const auto& f) {
      if (!status) return;
      if (!ended) {
        // An indefinite array shows its end only by a break item, so one head is pulled to look.
        // Any other head is pushed back for the field's codec, which expects to pull it itself.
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
      // Once set, the end holds for the remaining fields, and nothing more is pulled for them. If
      // a one-element array meets two required fields, the second fails with a length of 1.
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
    // Also reached when a definite array held exactly as many elements as there are fields; the
    // rest is then zero elements.
    if (!ended) {
      // The rest of the array: what an indefinite one still holds, or the declared count
      // less the fields read.
      CborHeader rest = h;
      // An array declared with 5 elements for a record of 3 fields leaves 2 to skip. The copied
      // head keeps its indefinite flag, so the open form is read on as such.
      rest.argument = h.indefinite ? 0 : h.argument - read;
      if (auto s = read_items(d, rest, [&] { return skip_cbor_value(d); }); !s) return s;
    }
    d.leave();
    return {};
  }

  static std::string expecting() { return "struct " + std::string(kDesc.name); }

 private:
  // Entries are put in declaration order, unlike those of write_ordered; sorting them by encoded
  // key is left to the tree's canonical writer.
  static ValueResult build(const T& r) {
    std::vector<CborEntry> entries;
    std::size_t count = 0;
    std::apply([&](const auto&... f) { ((count += detail::field_written(f, r) ? 1 : 0), ...); }, kDesc.fields);
    entries.reserve(count);
    // Holds the first failure. The fold goes on over the remaining fields, which return at once
    // while this is set.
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

  // The canonical order is a constant of the description, so the fold names the fields in that
  // order at compile time and nothing is sorted while writing. For {2, 0, 1} it writes field 2,
  // then 0, then 1.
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
      // 0xf6 is the CBOR null: the entry was counted in the head, so an absent optional that its
      // rule does not omit must still have a value.
      if (!m) return s.byte(0xf6);
      detail::field_codec<F>::write_canonical(s, *m);
    } else {
      detail::field_codec<F>::write_canonical(s, m);
    }
  }

  // Returns the declaration index of the key, or -1 when no field has that name. The guess only
  // saves comparisons; a wrong one leads to the full scan and does not change the result.
  static int find(std::string_view key, std::size_t guess) {
    // Canonical input names the fields in canonical order: try the expected one first.
    if (guess < kN && kDesc.names[kDesc.canonical[guess]] == key) return kDesc.canonical[guess];
    for (std::size_t i = 0; i < kN; ++i) {
      if (kDesc.names[i] == key) return static_cast<int>(i);
    }
    return -1;
  }

  // Turns the run-time index into the constant that std::get needs. For index 1 of three fields,
  // the first test yields false, the second decodes and yields true, and the third is not
  // evaluated. The true stands for a match and not for success, which the status reports.
  template <std::size_t... I>
  static DecodeStatus decode_at(std::size_t index, RecordDecoder& d, T& out, std::index_sequence<I...>) {
    DecodeStatus status;
    (void)((index == I ? (status = detail::decode_field(std::get<I>(kDesc.fields), d, out), true) : false) || ...);
    return status;
  }

  // Here a true term means failure and ends the fold, so the error names the first missing
  // required field in declaration order. With three fields and seen at binary 101, only field 1 is
  // settled.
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
  // The position in the names array, which the codecs also use for their variants or alternatives;
  // these must therefore stand in the same order as the names.
  std::size_t index;
  // When true, the content behind the name is still unread and the caller has to consume it.
  bool map_form;
};
// On success the depth level is still held: the caller reads the content, if there is one, and
// then calls leave().
template <std::size_t N>
Decoded<EnumHead> read_enum_head(RecordDecoder& d, const std::array<std::string_view, N>& names) {
  auto h = pull_skipping_tags(d);
  if (!h) return decode_failure(std::move(h.error()));
  // A map of indefinite length or with another count than one is refused as a wrong type, even if
  // its first key is a known name.
  const bool map_form = h->is(CborHeader::Type::Map) && !h->indefinite && h->argument == 1;
  if (!map_form && !h->is(CborHeader::Type::Text)) return decode_failure(invalid_type(*h, "enum"));
  // A bare text is itself the name, so its head goes back for decode_cbor_identifier to read. In
  // the map form the name is the next item already.
  if (!map_form) d.push(*h);
  // Taken for a bare name as well, which lets the callers leave() without asking which form was
  // read.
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
    // Takes the name from to_value, so both writers choose it by the same search.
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
    // Pairs with the enter() in read_enum_head.
    d.leave();
    out = kDesc.variants[head->index].value;
    return {};
  }
  static std::string expecting() { return "enum " + std::string(kDesc.name); }
};

// Codes a std::variant by the name of the alternative it holds: a unit alternative as the bare
// name, the others as a one-entry map from the name to the content. The content is either the
// alternative itself as a record or one described member of it.
template <class V>
struct VariantCodec {
  using value_type = V;
  static constexpr const auto& kDesc = kDescription<V>;
  static constexpr std::size_t kN = std::remove_cvref_t<decltype(kDesc)>::kCount;

  // Returns a ValueResult even if no alternative can fail, so a record with such a field counts as
  // fallible too. That does not keep either from being written directly, which kDirect decides.
  static ValueResult to_value(const V& v) {
    return std::visit(
        [&](const auto& alt) -> ValueResult {
          using Alt = std::remove_cvref_t<decltype(alt)>;
          // std::visit yields the type of the alternative and not its position, so the position is
          // looked up by type. The description must list its alternatives in the order of the
          // variant.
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
            // An error from the content is passed on as it is, before any entry is built.
            if (!content) return content;
            std::vector<CborEntry> entry;
            entry.reserve(1);
            entry.push_back({CborValue::static_text(described.name), std::move(*content)});
            return CborValue::map(std::move(entry));
          }
        },
        v);
  }

  // A unit alternative writes only its name and is direct by itself; the others depend on the
  // codec of their content.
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
            // 0xa1 is the head of a map with one entry: 0xa0 for the map type plus the count 1.
            // With a single key there is no order to establish.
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
    // Gives back the level taken in read_enum_head. A struct alternative's content has by then
    // entered and left a second level of its own.
    d.leave();
    return {};
  }

  static std::string expecting() { return "enum " + std::string(kDesc.name); }

 private:
  // The first match wins, so a variant that lists a type twice would have its second place coded
  // under the name of the first.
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
    // Replaces what the target held before the content is read, so a failure further on leaves it
    // with this alternative and not with its old value.
    Alt& alt = out.template emplace<I>();
    if constexpr (std::is_same_v<D, UnitAlternative<Alt>>) {
      // The content of a unit alternative is discarded, as EnumCodec does, so that the decoder
      // stands behind the whole map.
      if (map_form) return skip_cbor_value(d);
      return {};
    } else if constexpr (std::is_same_v<D, StructAlternative<Alt>>) {
      // The content: a map (the variant's record) or an array of its fields; tags in
      // front of it are not dropped.
      auto h = d.pull();
      if (!h) return decode_failure(std::move(h.error()));
      const std::string expected = "struct variant " + std::string(kDesc.name) + "::" + std::string(described.name);
      // The head is already pulled, so the entries are read directly; RecordCodec::decode would
      // pull another one.
      if (h->is(CborHeader::Type::Map)) return RecordCodec<Alt>::decode_entries(d, *h, alt);
      if (h->is(CborHeader::Type::Array)) {
        constexpr std::size_t fields = RecordCodec<Alt>::kN;
        // decode_array takes the text as a view. The temporary string lives until this return
        // statement has been evaluated, which covers the call.
        return RecordCodec<Alt>::decode_array(d, *h, alt,
                                              expected + " with " + std::to_string(fields) + " elements");
      }
      // Describing the item for the message can fail too, and that error is then the one reported.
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
  // Reached by the types that no specialization below takes. The second assertion lets Bytes pass,
  // so that such a field gets only the message meant for it.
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
// A vector of std::uint8_t is kept out and falls to the primary template, because it has two
// possible encodings and the field has to name one.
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
// The element's codec is again its default, so nested types resolve step by step: a vector of
// optional strings gets ListCodec over OptionalCodec over TextCodec.
template <class E>
struct DefaultCodecFor<std::optional<E>> {
  using type = OptionalCodec<E>;
};
// The lambda serves only for its return type and is not run. if constexpr discards the other
// branches, so a type is not tried against a codec that does not fit its description.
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

}  // namespace ruded::records
