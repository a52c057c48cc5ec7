// Private to records/: direct access to a tree node's storage for the writer's hot loops.
#pragma once

#include "native/records/cbor_value.hpp"

namespace ruded::records {

class CborTreeAccess {
 public:
  using Rep = CborValue::Rep;
  static Rep rep(const CborValue& v) { return v.rep_; }
  static std::uint64_t low_word(const CborValue& v) { return v.s_.wide.lo; }
  static std::uint64_t high_word(const CborValue& v) { return v.s_.wide.hi; }
  static const std::string& text(const CborValue& v) { return v.s_.text; }
  static std::string_view static_text(const CborValue& v) { return v.s_.static_text; }
  static const Bytes& bytes(const CborValue& v) { return v.s_.bytes; }
  static const std::vector<CborValue>& elements(const CborValue& v) { return v.s_.elements; }
  static const std::vector<CborEntry>& entries(const CborValue& v) { return v.s_.entries; }
  static ByteView packed_inline(const CborValue& v) { return {v.s_.packed, v.packed_size_}; }
};

}  // namespace ruded::records
