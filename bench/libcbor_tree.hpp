// A value tree rebuilt as a libcbor item, the anchor the record benchmarks measure
// against: maps in list order (libcbor does not sort), integers as 64-bit unsigned (the
// benchmarked trees hold no others), tags and floats left out. The caller cbor_decref()s
// the result.
#pragma once

#include <cbor.h>

#include "native/records/cbor_value.hpp"

inline cbor_item_t* to_libcbor(const ruded::records::CborValue& v) {
  using Kind = ruded::records::CborValue::Kind;
  switch (v.kind()) {
    case Kind::Integer: return cbor_build_uint64(static_cast<std::uint64_t>(v.as_integer()));
    case Kind::Bytes: return cbor_build_bytestring(v.as_bytes().data(), v.as_bytes().size());
    case Kind::Text: return cbor_build_stringn(v.as_text().data(), v.as_text().size());
    case Kind::Null: return cbor_new_null();
    case Kind::Bool: return cbor_build_bool(v.as_bool());
    case Kind::Array: {
      cbor_item_t* a = cbor_new_definite_array(v.array_size());
      for (std::size_t i = 0; i < v.array_size(); ++i) {
        cbor_item_t* e = to_libcbor(v.array_element(i));
        (void)cbor_array_push(a, e);
        cbor_decref(&e);
      }
      return a;
    }
    case Kind::Map: {
      cbor_item_t* m = cbor_new_definite_map(v.entries().size());
      for (const ruded::records::CborEntry& e : v.entries()) {
        cbor_item_t* key = to_libcbor(e.key);
        cbor_item_t* value = to_libcbor(e.value);
        (void)cbor_map_add(m, {key, value});
        cbor_decref(&key);
        cbor_decref(&value);
      }
      return m;
    }
    default: return cbor_new_null();
  }
}
