// One compiled copy of each record's codecs. A record header names its types with
// RUDED_RECORD_CODECS_EXTERN after their descriptions, and one source of the records
// library instantiates them with RUDED_RECORD_CODECS_DEFINE: every other unit that writes,
// reads or hashes the record links to that copy instead of instantiating the whole codec
// tree again (the record tests and the command layer name dozens of records each).
// Types without a line here still work: their codecs are instantiated where used.
#pragma once

#include "native/records/canonical.hpp"
#include "native/records/record.hpp"

// Written at global scope with the record's qualified name; the instances are declared in
// the codecs' own namespace, as explicit instantiations must be.
#define RUDED_RECORD_CODECS_INSTANCES_(prefix, T)                                   \
  namespace ruded::records {                                                       \
  prefix template ValueResult to_cbor_value<T>(const T&);                          \
  prefix template Decoded<T> decode_cbor<T>(RecordDecoder&);                       \
  prefix template Decoded<T> decode_cbor<T>(ByteView);                             \
  prefix template Result<Bytes> to_canonical_cbor<T>(const T&);                    \
  prefix template Result<T> from_canonical_cbor<T>(ByteView);                      \
  prefix template Result<Bytes32> object_hash<T>(const T&);                        \
  }                                                                                \
  static_assert(true)

#define RUDED_RECORD_CODECS_EXTERN(T) RUDED_RECORD_CODECS_INSTANCES_(extern, T)
#define RUDED_RECORD_CODECS_DEFINE(T) RUDED_RECORD_CODECS_INSTANCES_(, T)
