// The CBOR writer and the canonical form (RFC 8949 items, definite lengths only, every head
// in its shortest form, floats in the narrowest width that keeps the value's bit pattern,
// integers beyond 64 bits as tag 2/3 bignums).
//
// Canonical form: every map's entries, at every depth, stably sorted by the encoded bytes
// of their keys, shorter encodings first, equal lengths bytewise (the length-first order
// of RFC 7049 section 3.9, not RFC 8949's bytewise order); entries with equal keys are all
// kept, in their order. format.md beside this file gives the rules in full.
//
// Pure functions; any thread.
#pragma once

#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/records/cbor_value.hpp"

namespace ruded::records {

// Appends the encoding of `value`, map entries in list order.
void write_cbor(const CborValue& value, Bytes& out);

// Puts every map of the tree into canonical order, in place. Cannot fail for an in-memory
// tree; the result type is kept for callers that pass a failure on.
[[nodiscard]] Result<void> canonicalize_cbor_value(CborValue& value);

// Appends the canonical encoding of `value` (what canonicalize_cbor_value followed by
// write_cbor gives) without changing the tree.
void write_canonical_cbor(const CborValue& value, Bytes& out);
[[nodiscard]] Bytes canonical_cbor(const CborValue& value);

// The length of the encoding (the same in list order and in canonical order).
[[nodiscard]] std::size_t encoded_cbor_size(const CborValue& value);

// True when `expected` is exactly the canonical encoding of `value`: the canonical
// comparison of a reader, done without building the encoding.
[[nodiscard]] bool is_canonical_encoding(const CborValue& value, ByteView expected);

}  // namespace ruded::records
