// Canonical record bytes, canonical reading and object hashes, generic over every type
// with a codec (described records and enumerations, or a codec of its own).
//
//   to_canonical_cbor<T>:   record -> value tree -> canonical order -> bytes.
//   from_canonical_cbor<T>: decode one record from the start of the input, encode it
//                           again and require the input to be exactly those bytes (a
//                           signed envelope then keeps its payload's bytes as read).
//   object_hash<T>:         SHA-256 of the canonical bytes (of a whole signed object).
//
// Every failure is NativeError::InvalidProtocolObject carrying "CBOR serialization: …",
// "CBOR encoding: …", "CBOR decoding: <decode error text>" or "non-canonical CBOR". Pure
// functions; any thread.
#pragma once

#include <string>

#include "native/crypto/secure_buffer.hpp"
#include "native/crypto/sha256.hpp"
#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/records/cbor_decoder.hpp"
#include "native/records/cbor_writer.hpp"
#include "native/records/record.hpp"

namespace ruded::records {

template <class T, class C = DefaultCodec<T>>
[[nodiscard]] Result<Bytes> to_canonical_cbor(const T& value) {
  if constexpr (DirectCodec<C>) {
    // Straight to bytes: the same bytes as the tree would give, without building it.
    detail::RopeSink sink;
    C::write_canonical(sink, value);
    Bytes out;
    sink.finish(out);
    return out;
  }
  auto tree = to_cbor_value<T, C>(value);
  if (!tree) return fail_protocol("CBOR serialization: " + tree.error().message);
  // The in-memory writer cannot fail, so "CBOR key encoding: " and "CBOR encoding: " never
  // arise here.
  return canonical_cbor(*tree);
}

// The canonical bytes of a record that holds secrets (a vault payload), into a wiping
// buffer; every intermediate buffer (and the value tree, when the record needs one) is
// wiped before it is released.
template <class T, class C = DefaultCodec<T>>
[[nodiscard]] Result<crypto::SecureBuffer> to_canonical_cbor_secret(const T& value) {
  detail::RopeSink sink(/*wipe_after=*/true);
  if constexpr (DirectCodec<C>) {
    C::write_canonical(sink, value);
  } else {
    auto tree = to_cbor_value<T, C>(value);
    if (!tree) {
      return fail_protocol("CBOR serialization: " + tree.error().message);
    }
    detail::write_canonical_value(sink, *tree);
    wipe_cbor_value(*tree);
  }
  crypto::SecureBuffer out(sink.size());
  sink.copy_to(out.data());
  return out;
}

namespace detail {
// A record read canonically may keep what it was read from: keep_canonical_input(record,
// input), found by argument-dependent lookup, is called once the input is proven to be the
// record's canonical encoding (a signed envelope keeps its payload's bytes).
template <class T>
void keep_canonical_input_of(T& value, ByteView input) {
  if constexpr (requires { keep_canonical_input(value, input); }) keep_canonical_input(value, input);
}
}  // namespace detail

template <class T, class C = DefaultCodec<T>>
[[nodiscard]] Result<T> from_canonical_cbor(ByteView input) {
  RecordDecoder decoder(input);
  T value{};
  if (auto s = C::decode(decoder, value); !s) return fail_protocol("CBOR decoding: " + s.error().text());
  if constexpr (DirectCodec<C>) {
    detail::CompareSink sink(input);
    C::write_canonical(sink, value);
    if (!sink.matched_all()) return fail_protocol("non-canonical CBOR");
    detail::keep_canonical_input_of(value, input);
    return value;
  }
  auto tree = to_cbor_value<T, C>(value);
  if (!tree) return fail_protocol("CBOR serialization: " + tree.error().message);
  // The comparison is the only canonicality check: it refuses trailing bytes, long heads,
  // indefinite lengths, keys out of order, skipped keys and every tolerated form.
  if (!is_canonical_encoding(*tree, input)) return fail_protocol("non-canonical CBOR");
  detail::keep_canonical_input_of(value, input);
  return value;
}

template <class T, class C = DefaultCodec<T>>
[[nodiscard]] Result<Bytes32> object_hash(const T& value) {
  auto bytes = to_canonical_cbor<T, C>(value);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return crypto::sha256(*bytes);
}

}  // namespace ruded::records
