// Compact JSON text, written token by token: no white space anywhere, members in the order
// they are written, and strings escaped the shortest standard way (a quotation mark or
// reverse solidus gets a reverse solidus in front; backspace, form feed, line feed,
// carriage return and tab their two-character escapes; every other character below U+0020
// "\u00" and two lower-case hex digits; everything else, non-ASCII included, as UTF-8).
// A text that is not valid UTF-8 is written with each invalid sequence replaced by U+FFFD,
// so the output is always a valid JSON text.
//
// The writer tracks, per open object or array, whether a member or element was written,
// so member writers of nested records can be called one after another: each writes the
// comma it needs. One writer per text; not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native/encoding/bytes.hpp"
#include "native/records/cbor_value.hpp"

namespace ruded::records {

class JsonWriter {
 public:
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  // The key of the next member (with the comma in front when it is not the first).
  void key(std::string_view name);

  // Values (as an array element, a member's value or the whole text).
  void string(std::string_view value);
  void unsigned_number(std::uint64_t value);
  void boolean(bool value);
  void null();
  // An amount in minor units: a JSON string of decimal digits, "0" for zero.
  void decimal_amount(UInt128 value);
  // A 32-byte value as an array of 32 numbers in byte order.
  void byte_array(ByteView bytes);
  // Text that is already one complete JSON value (a nested record written elsewhere).
  void raw_value(std::string_view json);

  // Room for `bytes` of output, so that a text holding a secret is never reallocated.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  [[nodiscard]] const std::string& text() const { return out_; }
  [[nodiscard]] std::string take() { return std::move(out_); }

 private:
  void open(char bracket);
  void close(char bracket);
  void before_value();

  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
};

// Appends `value` as a JSON string, quotes included.
void append_json_string(std::string& out, std::string_view value);

}  // namespace ruded::records
