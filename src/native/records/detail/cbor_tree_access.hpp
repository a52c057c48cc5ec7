// Private to records/: direct access to a tree node's storage for the writer's hot loops.
#pragma once

#include <cassert>
#include <cstring>
#include <new>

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

  // The decoder fills null nodes where they stand, with no temporary node to move in.
  static constexpr std::size_t kInline = CborValue::kInlinePacked;
  static void set_unsigned(CborValue& v, std::uint64_t value) {
    assert(v.rep_ == Rep::Null);
    v.s_.wide = {value, 0};
    v.rep_ = Rep::Integer;
  }
  // A text or packed array of at most kInline bytes, held inside the node.
  static void set_inline(CborValue& v, Rep rep, const std::uint8_t* data, std::size_t size) {
    assert(v.rep_ == Rep::Null && size <= kInline && (rep == Rep::InlineText || rep == Rep::PackedInline));
    if (size) std::memcpy(v.s_.packed, data, size);
    v.packed_size_ = static_cast<std::uint8_t>(size);
    v.rep_ = rep;
  }
  static std::vector<CborEntry>& set_map(CborValue& v) {
    assert(v.rep_ == Rep::Null);
    new (&v.s_.entries) std::vector<CborEntry>();
    v.rep_ = Rep::Map;
    return v.s_.entries;
  }
};

}  // namespace ruded::records
