// One compiled copy of the JSON writer of a record that is only ever JSON (the command
// arguments and results), as codec_instances.hpp does for records written in CBOR: the
// record's header names it with RUDED_RECORD_JSON_CODECS_EXTERN after its description, and
// one source of the records library instantiates it with RUDED_RECORD_JSON_CODECS_DEFINE.
// Every such record is written; few are read, so decode_json stays instantiated where one
// is. No CBOR codec is instantiated: nothing calls one, and they cost most of the records
// library's compile time.
#pragma once

#include <string>

#include "native/records/json_record.hpp"

#define RUDED_RECORD_JSON_CODECS_INSTANCES_(prefix, T)                              \
  namespace ruded::records {                                                       \
  prefix template void write_json<T>(JsonWriter&, const T&);                       \
  prefix template std::string to_json_text<T>(const T&);                           \
  }                                                                                \
  static_assert(true)

#define RUDED_RECORD_JSON_CODECS_EXTERN(T) RUDED_RECORD_JSON_CODECS_INSTANCES_(extern, T)
#define RUDED_RECORD_JSON_CODECS_DEFINE(T) RUDED_RECORD_JSON_CODECS_INSTANCES_(, T)
