/*
 * Builds JSON text by appending to one string, with commas placed from a stack of flags, one per
 * open container. Value methods settle the comma through before_value, while key writes its own
 * and sets after_key_ so that the next value adds none. Keys and values must alternate inside an
 * object, and each open needs its close.
 */
#include "native/records/json_writer.hpp"

#include <array>
#include <cassert>
#include <charconv>

#include "native/text/unicode.hpp"

namespace ruded::records {
namespace {

void append_escaped(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;  // start of the characters that pass unchanged
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Unsigned, since bytes from 0x80 up would be negative where char is signed and count as
    // control characters.
    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(value, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
  // Copies the tail; run may equal the size, which appends nothing.
  out.append(value, run);
}

}  // namespace

void append_json_string(std::string& out, std::string_view value) {
  out.push_back('"');
  if (text::is_valid_utf8(value)) {
    append_escaped(out, value);
  } else {
    append_escaped(out, text::utf8_lossy(value));
  }
  out.push_back('"');
}

void JsonWriter::open(char bracket) {
  // Must precede the push, so that the comma follows the parent's flag.
  before_value();
  out_.push_back(bracket);
  first_.push_back(true);
}

void JsonWriter::close(char bracket) {
  assert(!first_.empty());
  first_.pop_back();
  out_.push_back(bracket);
}

void JsonWriter::before_value() {
  // key() already wrote this member's comma and cleared the flag.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
}

void JsonWriter::key(std::string_view name) {
  assert(!first_.empty() && !after_key_);
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
  append_json_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
}

void JsonWriter::string(std::string_view value) {
  before_value();
  append_json_string(out_, value);
}

void JsonWriter::unsigned_number(std::uint64_t value) {
  before_value();
  // The largest value, 18446744073709551615, has 20 digits, so to_chars always has room.
  std::array<char, 20> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out_.append(digits.data(), end);
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::decimal_amount(UInt128 value) {
  before_value();
  std::array<char, 39> digits{};  // 2^128 - 1 has 39 decimal digits
  std::size_t start = digits.size();
  // Digits fill the buffer from its end: 120 stores 0, 2, 1 and leaves start at 36. Testing after
  // the division gives zero its one digit.
  do {
    digits[--start] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  out_.push_back('"');
  out_.append(digits.data() + start, digits.size() - start);
  out_.push_back('"');
}

void JsonWriter::byte_array(ByteView bytes) {
  begin_array();
  for (const std::uint8_t b : bytes) unsigned_number(b);
  end_array();
}

void JsonWriter::raw_value(std::string_view json) {
  before_value();
  out_ += json;
}

}  // namespace ruded::records
