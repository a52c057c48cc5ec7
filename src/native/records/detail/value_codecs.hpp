// Private to records/ (record.hpp includes it, which describes the codec interface these
// follow): the record writer's result, the codec traits the record codecs test, and the
// codecs of single values (booleans, unsigned integers, amounts, texts, 32-byte keys, byte
// sequences, any item).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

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

// The default codec of a value type: the table is in detail/described_codecs.hpp.
template <class V>
struct DefaultCodecFor;
template <class V>
using DefaultCodec = typename DefaultCodecFor<V>::type;

namespace detail {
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

}  // namespace ruded::records
