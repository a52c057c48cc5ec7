/*
 * Reads CBOR bytes into integers, strings, keys, identifiers and value trees, or skips them, and
 * builds the message texts for input that does not fit. Reading starts at the head of an item:
 * parse_head turns it into a CborHeader, the reader chooses by its type, then takes the payload or
 * loops over the items inside. All readers share the position of one RecordDecoder, which can hold
 * a single pushed-back head; that head has to be pulled before bytes are read directly. Containers
 * are bracketed by enter() and leave(), and leave() is reached only on success. Failures travel up
 * as return values, and no reader goes back to the start of its item.
 */
#include "native/records/cbor_decoder.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "native/records/detail/cbor_float.hpp"
#include "native/records/detail/cbor_tree_access.hpp"
#include "native/text/unicode.hpp"

namespace ruded::records {

namespace {

using Type = CborHeader::Type;

// The largest signed 128-bit value. It bounds the magnitude of both signs, since -1 - (2^127 - 1)
// is exactly the smallest signed value, -2^127.
constexpr UInt128 kInt128Max = (static_cast<UInt128>(1) << 127) - 1;

}  // namespace

// Walks the text one character at a time rather than by byte, so a multi-byte character is copied
// whole and control characters above 0x7f are recognised. decode_scalar moves `next` past the
// character, and `i` follows at the end of each turn.
std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = i;
    const auto scalar = text::decode_scalar(text, next);
    if (!scalar) {  // not reached for our messages, which are valid UTF-8; keep the byte
      out.push_back(text[i++]);
      continue;
    }
    const char32_t c = *scalar;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
          char buf[16];
          const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
          out += "\\u{";
          out.append(buf, r.ptr);
          out += "}";
        } else {
          out.append(text.substr(i, next - i));
        }
    }
    i = next;
  }
  out.push_back('"');
  return out;
}

namespace {

// The wording depends on the count: "expected `a`", "expected `a` or `b`", "expected one of `a`,
// `b`, `c`". With no names the caller's `none` text is returned alone, without "expected".
std::string name_list(std::span<const std::string_view> names, std::string_view none) {
  if (names.empty()) return std::string(none);
  std::string out = "expected ";
  if (names.size() == 1) {
    out += "`" + std::string(names[0]) + "`";
  } else if (names.size() == 2) {
    out += "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    out += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) out += ", ";
      out += "`" + std::string(names[i]) + "`";
    }
  }
  return out;
}

// Works for at most 8 bytes, as more would shift the first ones out. The bytes 01 00 give 256,
// whatever the byte order of the machine.
std::uint64_t big_endian(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// ---- errors ------------------------------------------------------------------------------

std::string CborDecodeError::text() const {
  switch (kind_) {
    case Kind::Io: return R"(Io(Error { kind: UnexpectedEof, message: "failed to fill whole buffer" }))";
    // A missing offset is printed as 0 here, while a semantic error below prints it as None.
    case Kind::Syntax: return "Syntax(" + std::to_string(offset_.value_or(0)) + ")";
    case Kind::Semantic:
      return "Semantic(" + (offset_ ? "Some(" + std::to_string(*offset_) + ")" : std::string("None")) + ", " +
             debug_quote(message_) + ")";
    case Kind::RecursionLimitExceeded: return "RecursionLimitExceeded";
  }
  return {};
}

// Writes the digits backwards from the end of the buffer. The largest value, 2^128 - 1, has 39
// digits and fits in 40 characters; the loop tests at its end so that zero still gives "0".
std::string decimal(UInt128 value) {
  char buf[40];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  return std::string(p, buf + sizeof buf);
}

std::string signed_decimal(bool negative, UInt128 magnitude) {
  // The value of a negative item is -1 - magnitude.
  if (!negative) return decimal(magnitude);
  // Adding 1 to a magnitude with all bits set would wrap to 0, so the one value that cannot be
  // computed, -2^128, is written out.
  if (magnitude == ~static_cast<UInt128>(0)) return "-340282366920938463463374607431768211456";
  return "-" + decimal(magnitude + 1);
}

std::string float_text(double value) {
  // These come first because their text has no exponent, and the search for 'e' below relies on
  // finding one.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest digits that read back as the value, written out without an exponent
  // (1e21 as 1000000000000000000000.0, 1e-7 as 0.0000001), with ".0" for whole numbers.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string digits;
  // Keeps the digits without sign and point: 1234.5 is "1.2345e+03" in scientific form and leaves
  // "12345" here, with exponent 3 and so 4 digits before the point.
  for (const char c : sci.substr(0, e)) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  int exponent = 0;
  // from_chars takes a minus sign but no plus, so a '+' after the 'e' is stepped over and a '-' is
  // left in place.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  // The sign is taken from the text, not from a comparison with zero, so negative zero keeps it
  // and prints as -0.0.
  std::string out = sci[0] == '-' ? "-" : "";
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    // For 0.05 the digits are "5" and the exponent is -2, so `point` is -1 and one zero goes
    // between "0." and the digit.
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // All digits lie before the point, so zeros fill the gap: 1500 has digits "15" and point 4,
    // which gives "15" + "00" + ".0".
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// Works from the head alone and reads no payload, so strings and containers are named only by
// their kind. A negative head with argument 9 stands for -1 - 9 and is described as integer `-10`.
std::string describe_header(const CborHeader& h) {
  switch (h.type) {
    case Type::Positive: return "integer `" + decimal(h.argument) + "`";
    case Type::Negative: return "integer `" + signed_decimal(true, h.argument) + "`";
    case Type::Float: return "floating point `" + float_text(h.float_value) + "`";
    case Type::Simple:
      switch (h.simple) {
        case 20: return "boolean `false`";
        case 21: return "boolean `true`";
        case 22: return "null";
        case 23: return "undefined";
        default: return "simple";
      }
    case Type::Tag: return "tag";
    case Type::Break: return "break";
    case Type::Bytes: return "bytes";
    case Type::Text: return "string";
    case Type::Array: return "sequence";
    case Type::Map: return "map";
  }
  return "simple";
}

CborDecodeError invalid_type(const CborHeader& header, std::string_view expected) {
  return invalid_type_text(describe_header(header), expected);
}

// Takes ready text for the item found, so the description may say more than a head can, such as
// the contents of a string.
CborDecodeError invalid_type_text(std::string_view found, std::string_view expected) {
  std::string m = "invalid type: ";
  m += found;
  m += ", expected ";
  m += expected;
  return CborDecodeError::semantic(std::move(m));
}

// For a number that was read correctly but is too big for its target: 300 read as a u8 gives
// "invalid value: integer `300`, expected u8".
CborDecodeError invalid_value_integer(std::uint64_t value, std::string_view expected) {
  return CborDecodeError::semantic("invalid value: integer `" + decimal(value) + "`, expected " + std::string(expected));
}

CborDecodeError invalid_length(std::uint64_t length, std::string_view expected) {
  return CborDecodeError::semantic("invalid length " + decimal(length) + ", expected " + std::string(expected));
}

CborDecodeError missing_field_error(std::string_view name) {
  return CborDecodeError::semantic("missing field `" + std::string(name) + "`");
}

CborDecodeError duplicate_field_error(std::string_view name) {
  return CborDecodeError::semantic("duplicate field `" + std::string(name) + "`");
}

// The key may come from a byte string, which decode_cbor_identifier does not check for UTF-8, so
// it is made printable before it joins the message.
CborDecodeError unknown_field_error(std::string_view key, std::span<const std::string_view> names) {
  return CborDecodeError::semantic("unknown field `" + text::utf8_lossy(key) + "`, " +
                                   name_list(names, "there are no fields"));
}

CborDecodeError unknown_variant_error(std::string_view name, std::span<const std::string_view> names) {
  return CborDecodeError::semantic("unknown variant `" + text::utf8_lossy(name) + "`, " +
                                   name_list(names, "there are no variants"));
}

bool valid_text_piece(ByteView piece) {
  // Keys and most texts are ASCII: eight bytes at a time, and the full check only from the
  // first word with a byte of 0x80 or more (no sequence can start before it).
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  const std::size_t n = piece.size();
  const std::uint8_t* p = piece.data();
  std::uint64_t high = 0;
  if (n >= 8) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      // The full check can start at `i` because every byte before it was ASCII, so `i` cannot fall
      // inside a multi-byte sequence.
      if (w & kHigh) return text::is_valid_utf8(piece.subspan(i));
    }
    // With 13 bytes the loop covers 0 to 7 and this word covers 5 to 12. Bytes 5 to 7 are already
    // known to be ASCII, so a high bit found here lies at `i` or later, and checking from `i` is
    // enough.
    std::memcpy(&high, p + n - 8, 8);  // the rest, as the last eight bytes (read again in part)
    return (high & kHigh) == 0 || text::is_valid_utf8(piece.subspan(i));
  }
  // For 4 to 7 bytes, two words that may overlap cover everything: with 6 bytes they are 0 to 3
  // and 2 to 5. Only the lower half of the mask matters then.
  if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    high = a | b;
  } else {
    // Up to three bytes are joined one by one. An empty piece leaves `high` at 0 and counts as
    // valid.
    for (std::size_t k = 0; k < n; ++k) high |= p[k];
  }
  return (high & kHigh) == 0 || text::is_valid_utf8(piece);
}

// ---- the decoder -------------------------------------------------------------------------

void RecordDecoder::push(const CborHeader& header) {
  // There is room for one head only, so a pushed head must be pulled before another is pushed.
  assert(!pushed_);
  pushed_ = header;
}

// The length often comes straight from the input, so it is compared in 64 bits before it is
// narrowed or added to the position; a huge claim ends as an Io error with the position unmoved.
// The result is a view into the input, not a copy.
Decoded<ByteView> RecordDecoder::take(std::uint64_t n) {
  if (remaining() < n) return decode_failure(CborDecodeError::io());
  const ByteView v = input_.subspan(pos_, static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return v;
}

// Reads up to `n` unsigned integers written in one or two bytes and returns how many it got. It
// stops in front of the first element in another form, without consuming it, and reports no error
// itself. From 05 18 c8 19 01 00 it stores 5 and 200 and stops at 0x19; callers then read that
// element through a general reader.
std::size_t RecordDecoder::read_small_unsigned(std::uint8_t* out, std::size_t n) {
  // The bytes are read directly at pos_, past a pushed-back head, so such a head would be lost
  // from its place in the order.
  assert(!pushed_);
  const std::uint8_t* p = input_.data() + pos_;
  const std::uint8_t* const end = input_.data() + input_.size();
  std::size_t i = 0;
  // Branch-free on the two forms (random bytes take 0x18 xx nine times in ten). While the
  // input holds two bytes for each element still wanted, no element can run past its end.
  if (static_cast<std::size_t>(end - p) / 2 >= n) {
    while (i < n) {
      const std::uint8_t b = *p;
      // Initial bytes 0 to 23 are the value itself and 24 says that the value is in the next byte.
      // Anything above is a longer integer or another type.
      if (b > 24) break;
      const std::size_t wide = b == 24;
      // `wide` is 0 or 1, so this picks the head byte itself or the byte after it without a
      // branch.
      out[i++] = p[wide];
      p += 1 + wide;
    }
    pos_ = static_cast<std::size_t>(p - input_.data());
    return i;
  }
  // When input is short, two bytes must remain before each step, since a two-byte element may come
  // next.
  while (i < n && end - p >= 2) {
    const std::uint8_t b = *p;
    if (b > 24) break;
    const std::size_t wide = b == 24;
    out[i++] = p[wide];
    p += 1 + wide;
  }
  // A single last byte can only be a complete element if it is below 24. A lone 0x18 is left
  // unread, so that the general reader reports the end of the input.
  if (i < n && p < end && *p < 24) {
    out[i++] = *p;
    ++p;
  }
  pos_ = static_cast<std::size_t>(p - input_.data());
  return i;
}

// Splits the first byte into three bits of major type and five bits of info, then reads the
// argument that info calls for. The bytes 19 01 00 give major 0, info 25, two extra bytes,
// argument 256 and length 3. The position moves only when the whole head is good.
Decoded<CborHeader> RecordDecoder::parse_head() {
  const std::size_t start = pos_;
  if (pos_ >= input_.size()) return decode_failure(CborDecodeError::io());
  const std::uint8_t initial = input_[pos_];
  const auto major = static_cast<std::uint8_t>(initial >> 5);
  const auto info = static_cast<std::uint8_t>(initial & 0x1f);
  std::uint64_t arg = info;
  std::size_t len = 1;
  if (info >= 24 && info <= 27) {
    // Info 24, 25, 26 and 27 mean 1, 2, 4 and 8 argument bytes.
    const std::size_t extra = std::size_t{1} << (info - 24);
    // The subtraction cannot wrap, because at least one byte at pos_ was found above.
    if (input_.size() - pos_ - 1 < extra) return decode_failure(CborDecodeError::io());
    arg = big_endian(input_.data() + pos_ + 1, extra);
    len += extra;
  } else if (info >= 28 && info <= 30) {
    // CBOR reserves info values 28 to 30, so there is no length or value to read.
    return decode_failure(CborDecodeError::syntax(start));
  }
  CborHeader h;
  h.length = static_cast<std::uint8_t>(len);
  h.argument = arg;
  // Info 31 marks an indefinite length or, with major type 7, the break that ends one.
  if (info == 31) {
    switch (major) {
      case 2: h.type = Type::Bytes; break;
      case 3: h.type = Type::Text; break;
      case 4: h.type = Type::Array; break;
      case 5: h.type = Type::Map; break;
      case 7: h.type = Type::Break; break;
      default: return decode_failure(CborDecodeError::syntax(start));  // integers and tags have no indefinite form
    }
    // A break has no items of its own, so it is not indefinite. The argument is reset because 31
    // was a marker, not a count.
    h.indefinite = major != 7;
    h.argument = 0;
    pos_ += len;
    return h;
  }
  switch (major) {
    case 0: h.type = Type::Positive; break;
    case 1: h.type = Type::Negative; break;
    case 2: h.type = Type::Bytes; break;
    case 3: h.type = Type::Text; break;
    case 4: h.type = Type::Array; break;
    case 5: h.type = Type::Map; break;
    case 6: h.type = Type::Tag; break;
    default:
      // In major type 7 the info value chooses the width: half, single or double precision. All
      // three are widened to double, so the original width is not kept.
      if (info == 25) {
        h.type = Type::Float;
        h.float_value = detail::half_to_double(static_cast<std::uint16_t>(arg));
      } else if (info == 26) {
        h.type = Type::Float;
        h.float_value = detail::single_to_double(static_cast<std::uint32_t>(arg));
      } else if (info == 27) {
        h.type = Type::Float;
        h.float_value = std::bit_cast<double>(arg);
      } else {
        h.type = Type::Simple;
        // Only info below 24 or a one-byte argument gets here, so the value fits 8 bits.
        h.simple = static_cast<std::uint8_t>(arg);
      }
      break;
  }
  pos_ += len;
  return h;
}

// ---- readers -----------------------------------------------------------------------------

Decoded<CborHeader> pull_skipping_tags(RecordDecoder& d) {
  while (true) {
    auto h = d.pull();
    // Returns the first head that is not a tag, or the failure. Being a loop, it takes neither
    // stack nor nesting level for a long row of tags.
    if (!h || !h->is(Type::Tag)) return h;
  }
}

namespace {

// The byte string behind a bignum tag, as a magnitude of at most 16 significant bytes.
Decoded<UInt128> read_bignum_magnitude(RecordDecoder& d) {
  auto h = d.pull();
  if (!h) return decode_failure(std::move(h.error()));
  if (!h->is(Type::Bytes)) return decode_failure(invalid_type(*h, "bytes"));
  UInt128 magnitude = 0;
  int significant = 0;
  bool too_large = false;
  // The third argument is the offset at which the string's head began: the position is now just
  // behind the head, so its length is taken off.
  auto status = read_string_pieces(d, *h, d.offset() - h->length, [&](ByteView piece) {
    for (const std::uint8_t b : piece) {
      // Leading zeros do not count towards the 16 bytes. The counter lives outside the callback,
      // so this also holds when the number is split over several pieces.
      if (significant == 0 && b == 0) continue;
      if (significant == 16) {
        too_large = true;
        return false;
      }
      magnitude = (magnitude << 8) | b;
      ++significant;
    }
    return true;
  });
  if (!status) return decode_failure(std::move(status.error()));
  if (too_large) return decode_failure(CborDecodeError::semantic("bigint too large"));
  return magnitude;
}

}  // namespace

// Returns sign and magnitude, where a negative value is -1 - magnitude. That covers the full range
// of both plain heads and bignums: tag 2 over the bytes 01 00 gives 256, tag 3 over the same bytes
// gives -257.
Decoded<CborInteger> decode_cbor_integer(RecordDecoder& d) {
  while (true) {
    auto h = d.pull();
    if (!h) return decode_failure(std::move(h.error()));
    switch (h->type) {
      case Type::Positive: return CborInteger{false, h->argument};
      case Type::Negative: return CborInteger{true, h->argument};
      case Type::Tag: {
        // Other tags carry no meaning here and are dropped; `continue` goes on with the loop,
        // which pulls the tagged item.
        if (h->argument != 2 && h->argument != 3) continue;
        auto magnitude = read_bignum_magnitude(d);
        if (!magnitude) return decode_failure(std::move(magnitude.error()));
        return CborInteger{h->argument == 3, *magnitude};
      }
      default: return decode_failure(invalid_type(*h, "integer"));
    }
  }
}

Decoded<std::uint64_t> decode_cbor_u64(RecordDecoder& d) {
  // Fast path: a plain unsigned head.
  auto i = decode_cbor_integer(d);
  if (!i) return decode_failure(std::move(i.error()));
  // Sign and range are checked after the integer is read, so leading tags and bignums are accepted
  // as long as the value fits 64 bits.
  if (i->negative) return decode_failure(CborDecodeError::semantic("unexpected negative integer"));
  if (i->magnitude > std::numeric_limits<std::uint64_t>::max()) {
    return decode_failure(CborDecodeError::semantic("integer too large"));
  }
  return static_cast<std::uint64_t>(i->magnitude);
}

namespace {
// `width` is only the text for the error; the range comes from the target type U.
template <class U>
Decoded<U> decode_narrow(RecordDecoder& d, std::string_view width) {
  auto v = decode_cbor_u64(d);
  if (!v) return decode_failure(std::move(v.error()));
  if (*v > std::numeric_limits<U>::max()) return decode_failure(invalid_value_integer(*v, width));
  return static_cast<U>(*v);
}
}  // namespace

Decoded<std::uint32_t> decode_cbor_u32(RecordDecoder& d) { return decode_narrow<std::uint32_t>(d, "u32"); }
Decoded<std::uint16_t> decode_cbor_u16(RecordDecoder& d) { return decode_narrow<std::uint16_t>(d, "u16"); }
Decoded<std::uint8_t> decode_cbor_u8(RecordDecoder& d) { return decode_narrow<std::uint8_t>(d, "u8"); }

// Needs no upper check, because read_bignum_magnitude already refuses more than 16 significant
// bytes.
Decoded<UInt128> decode_cbor_u128(RecordDecoder& d) {
  auto i = decode_cbor_integer(d);
  if (!i) return decode_failure(std::move(i.error()));
  if (i->negative) return decode_failure(CborDecodeError::semantic("unexpected negative integer"));
  return i->magnitude;
}

// The target is cleared only once the head is known to be text, so a wrong type leaves it as it
// was. A failure inside the string can leave the pieces read so far.
DecodeStatus decode_cbor_text_into(RecordDecoder& d, std::string& out) {
  auto h = pull_skipping_tags(d);
  if (!h) return decode_failure(std::move(h.error()));
  if (!h->is(Type::Text)) return decode_failure(invalid_type(*h, "string"));
  out.clear();
  return read_string_pieces(d, *h, d.offset() - h->length, [&](ByteView piece) {
    out.append(as_text(piece));
    return true;
  });
}

Decoded<std::string> decode_cbor_text(RecordDecoder& d) {
  std::string out;
  if (auto s = decode_cbor_text_into(d, out); !s) return decode_failure(std::move(s.error()));
  return out;
}

// Accepts a byte string or an array of integers from 0 to 255 and gives the same bytes for both.
// Unlike the text reader, it clears the target before it knows whether the type fits.
DecodeStatus decode_cbor_byte_buf_into(RecordDecoder& d, Bytes& out) {
  auto h = pull_skipping_tags(d);
  if (!h) return decode_failure(std::move(h.error()));
  out.clear();
  if (h->is(Type::Bytes)) {
    return read_string_pieces(d, *h, d.offset() - h->length, [&](ByteView piece) {
      out.insert(out.end(), piece.begin(), piece.end());
      return true;
    });
  }
  if (!h->is(Type::Array)) return decode_failure(invalid_type(*h, "byte buffer"));
  if (auto s = d.enter(); !s) return s;
  if (!h->indefinite) {
    // Reserve no more than 4096 bytes ahead of the elements actually present; runs of
    // one- and two-byte elements are read in blocks.
    out.reserve(d.reserve_ahead(h->argument, 1, RecordDecoder::kScratchSize));
    std::uint64_t left = h->argument;
    while (left > 0) {
      std::uint8_t block[256];
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof block));
      const std::size_t got = d.read_small_unsigned(block, want);
      out.insert(out.end(), block, block + got);
      left -= got;
      // A full block goes straight to the next one. A short block means that the next element is
      // not in a one- or two-byte form, so it is read alone below, which accepts longer forms and
      // tags or gives the error. Each turn therefore makes progress or fails.
      if (got == want) continue;
      auto b = decode_cbor_u8(d);
      if (!b) return decode_failure(std::move(b.error()));
      out.push_back(*b);
      --left;
    }
  } else {
    // Without a count there is no block size to ask for, so the elements are read one at a time.
    auto s = read_items(d, *h, [&]() -> DecodeStatus {
      auto b = decode_cbor_u8(d);
      if (!b) return decode_failure(std::move(b.error()));
      out.push_back(*b);
      return {};
    });
    if (!s) return s;
  }
  d.leave();
  return {};
}

Decoded<Bytes> decode_cbor_byte_buf(RecordDecoder& d) {
  Bytes out;
  if (auto s = decode_cbor_byte_buf_into(d, out); !s) return decode_failure(std::move(s.error()));
  return out;
}

namespace {
constexpr std::string_view kLength32 = "an array of length 32";
}

// Takes exactly 32 bytes, as a byte string or as an array of small integers. A failure may leave
// `out` partly written.
DecodeStatus decode_cbor_key_into(RecordDecoder& d, std::span<std::uint8_t, 32> out) {
  auto h = pull_skipping_tags(d);
  if (!h) return decode_failure(std::move(h.error()));
  if (h->is(Type::Bytes)) {
    std::uint64_t total = 0;
    auto status = read_string_pieces(d, *h, d.offset() - h->length, [&](ByteView piece) {
      // Bytes after the 32nd are counted but not stored, so a string of 40 bytes is reported with
      // its true length and never written past the target.
      if (total < 32) std::memcpy(out.data() + total, piece.data(), std::min<std::uint64_t>(32 - total, piece.size()));
      total += piece.size();
      return true;
    });
    if (!status) return status;
    if (total != 32) return decode_failure(invalid_length(total, kLength32));
    return {};
  }
  if (!h->is(Type::Array)) return decode_failure(invalid_type(*h, "array"));
  if (auto s = d.enter(); !s) return s;
  if (!h->indefinite) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(h->argument, 32));
    std::size_t got = d.read_small_unsigned(out.data(), want);
    // Runs only if the block read stopped early: it reads the odd element alone, then tries a
    // block again for the rest.
    while (got < want) {
      auto b = decode_cbor_u8(d);
      if (!b) return decode_failure(std::move(b.error()));
      out[got++] = *b;
      got += d.read_small_unsigned(out.data() + got, want - got);
    }
    // The length is checked after the elements, so a bad element among the first 32 is reported
    // before a wrong count. With a count of 40, only 32 are read before the error.
    if (h->argument != 32) return decode_failure(invalid_length(h->argument, kLength32));
  } else {
    std::uint64_t count = 0;
    auto s = read_items(d, *h, [&]() -> DecodeStatus {
      auto b = decode_cbor_u8(d);
      if (!b) return decode_failure(std::move(b.error()));
      // Every element is read and counted, but only the first 32 have a place in `out`.
      if (count < 32) out[static_cast<std::size_t>(count)] = *b;
      ++count;
      return {};
    });
    if (!s) return s;
    if (count != 32) return decode_failure(invalid_length(count, kLength32));
  }
  d.leave();
  return {};
}

Decoded<Bytes32> decode_cbor_key(RecordDecoder& d) {
  Bytes32 out{};
  if (auto s = decode_cbor_key_into(d, out); !s) return decode_failure(std::move(s.error()));
  return out;
}

Decoded<bool> decode_cbor_bool(RecordDecoder& d) {
  const std::size_t offset = d.offset();  // where the item begins, tags in front included
  auto h = pull_skipping_tags(d);
  if (!h) return decode_failure(std::move(h.error()));
  if (h->is(Type::Simple) && (h->simple == 20 || h->simple == 21)) return h->simple == 21;
  return decode_failure(CborDecodeError::semantic("expected bool", offset));
}

// Accepts only definite strings of limited length, since the name is taken as one unbroken run of
// bytes and an indefinite string comes in pieces. Longer strings get the same type error as other
// kinds of item.
Decoded<CborIdentifier> decode_cbor_identifier(RecordDecoder& d) {
  auto h = pull_skipping_tags(d);
  if (!h) return decode_failure(std::move(h.error()));
  const bool text = h->is(Type::Text);
  if ((!text && !h->is(Type::Bytes)) || h->indefinite || h->argument > RecordDecoder::kScratchSize) {
    return decode_failure(invalid_type(*h, "str or bytes"));
  }
  // Worked out before take() moves the position, so a UTF-8 error points at the head.
  const std::size_t head_offset = d.offset() - h->length;
  auto bytes = d.take(h->argument);
  if (!bytes) return decode_failure(std::move(bytes.error()));
  // Byte strings pass without a UTF-8 check, and the flag in the result tells the caller which
  // kind it was.
  if (text && !valid_text_piece(*bytes)) return decode_failure(CborDecodeError::syntax(head_offset));
  return CborIdentifier{as_text(*bytes), text};
}

// ---- skipping ----------------------------------------------------------------------------

namespace {

// Magnitude of a definite byte string of at most 16 bytes (a bignum's content).
UInt128 magnitude_of(ByteView bytes) {
  // No bytes give 0. More than 16 would push the leading ones out, so callers check the length
  // first.
  UInt128 m = 0;
  for (const std::uint8_t b : bytes) m = (m << 8) | b;
  return m;
}

DecodeStatus skip_string(RecordDecoder& d, const CborHeader& h) {
  // The pieces are dropped but still walked, so a string cut short by the end of the input fails
  // here too.
  return read_string_pieces(d, h, d.offset() - h.length, [](ByteView) { return true; });
}

}  // namespace

// Skipping still checks: unknown simple values, a break where an item should be, and negative
// bignums beyond 128 bits are errors. It calls itself for the items of a container, with enter()
// called for each level.
DecodeStatus skip_cbor_value(RecordDecoder& d) {
  while (true) {
    auto h = d.pull();
    if (!h) return decode_failure(std::move(h.error()));
    switch (h->type) {
      case Type::Positive:
      case Type::Negative:
      case Type::Float: return {};
      case Type::Simple:
        if (h->simple >= 20 && h->simple <= 23) return {};
        return decode_failure(invalid_type(*h, "known simple value"));
      case Type::Break: return decode_failure(invalid_type(*h, "non-break"));
      case Type::Tag: {
        if (h->argument == 2 || h->argument == 3) {
          // A bignum is read as the integer it holds: a negative one must fit 128 bits.
          auto next = d.pull();
          if (!next) return decode_failure(std::move(next.error()));
          // Only a definite string of up to 16 bytes is treated as a number here; its length alone
          // shows that the magnitude fits.
          if (next->is(Type::Bytes) && !next->indefinite && next->argument <= 16) {
            auto bytes = d.take(next->argument);
            if (!bytes) return decode_failure(std::move(bytes.error()));
            // Sixteen bytes of 0xff pass under tag 2 but fail under tag 3, where -1 - magnitude
            // would be below the smallest signed 128-bit value.
            if (h->argument == 3 && magnitude_of(*bytes) > kInt128Max) {
              return decode_failure(CborDecodeError::semantic("integer too large"));
            }
            return {};
          }
          // Anything else goes back, and the loop skips it as an ordinary item.
          d.push(*next);
        }
        continue;  // tags take no level: drop them and skip the tagged item
      }
      case Type::Bytes:
      case Type::Text: return skip_string(d, *h);
      case Type::Array:
      case Type::Map: {
        if (auto s = d.enter(); !s) return s;
        // A map counts entries, not items, so each call of the callback has to skip a key and a
        // value.
        const int per_entry = h->is(Type::Map) ? 2 : 1;
        auto s = read_items(d, *h, [&]() -> DecodeStatus {
          for (int k = 0; k < per_entry; ++k) {
            if (auto r = skip_cbor_value(d); !r) return r;
          }
          return {};
        });
        if (!s) return s;
        d.leave();
        return {};
      }
    }
  }
}

// Expects `h` to be pulled already. Strings and short bignums are read to their end, but the items
// of containers and the content of other tags stay unread, so afterwards the decoder may stand in
// the middle of the item.
Decoded<std::string> describe_any_item(RecordDecoder& d, const CborHeader& h) {
  switch (h.type) {
    case Type::Positive:
    case Type::Negative:
    case Type::Float: return describe_header(h);
    case Type::Simple:
      if (h.simple == 20 || h.simple == 21) return describe_header(h);
      // Null and undefined share this wording, which differs from the one describe_header gives
      // them.
      if (h.simple == 22 || h.simple == 23) return std::string("Option value");
      return decode_failure(invalid_type(h, "known simple value"));
    case Type::Break: return decode_failure(invalid_type(h, "non-break"));
    case Type::Bytes: {
      if (auto s = skip_string(d, h); !s) return decode_failure(std::move(s.error()));
      return std::string("byte array");
    }
    case Type::Text: {
      std::string text;
      auto s = read_string_pieces(d, h, d.offset() - h.length, [&](ByteView piece) {
        text.append(as_text(piece));
        return true;
      });
      if (!s) return decode_failure(std::move(s.error()));
      return "string " + debug_quote(text);
    }
    case Type::Array: return std::string("sequence");
    case Type::Map: return std::string("map");
    case Type::Tag: {
      if (h.argument == 2 || h.argument == 3) {
        auto next = d.pull();
        if (!next) return decode_failure(std::move(next.error()));
        if (next->is(Type::Bytes) && !next->indefinite && next->argument <= 16) {
          auto bytes = d.take(next->argument);
          if (!bytes) return decode_failure(std::move(bytes.error()));
          const UInt128 m = magnitude_of(*bytes);
          if (h.argument == 3 && m > kInt128Max) return decode_failure(CborDecodeError::semantic("integer too large"));
          // Tag 2 over 01 00 gives integer `256`, and tag 3 gives integer `-257`.
          return "integer `" + signed_decimal(h.argument == 3, m) + "`";
        }
        d.push(*next);
      }
      return std::string("enum");
    }
  }
  return std::string("simple");
}

// ---- value trees ------------------------------------------------------------------------

namespace {

using Access = CborTreeAccess;

// Each reader fills `out`, a null node, in place, so no node is moved on its way up the tree.
DecodeStatus decode_value_from(RecordDecoder& d, const CborHeader& h, CborValue& out);

DecodeStatus decode_value_into(RecordDecoder& d, CborValue& out) {
  // One-byte heads of unsigned integers and texts, the most common items of records, are
  // read without a CborHeader; everything else takes the general path.
  const int initial = d.peek_initial();
  // Info below 24 means that the head is one byte and holds the value or length itself. A negative
  // result sends the item to pull(); decode_tag relies on this, as it may come here with a
  // pushed-back head that must be used first.
  if (initial >= 0 && (initial & 0x1f) < 24) {
    const auto arg = static_cast<std::size_t>(initial & 0x1f);
    const int major = initial >> 5;
    if (major == 0) {
      d.consume(1);
      Access::set_unsigned(out, arg);
      return {};
    }
    if (major == 3) {
      const std::size_t head_offset = d.offset();
      d.consume(1);
      auto piece = d.take(arg);
      if (!piece) return decode_failure(std::move(piece.error()));
      if (!valid_text_piece(*piece)) return decode_failure(CborDecodeError::syntax(head_offset));
      // At most 23 bytes get here, so the inline form is used without the size test that
      // decode_value_from makes.
      Access::set_inline(out, Access::Rep::InlineText, piece->data(), piece->size());
      return {};
    }
  }
  auto h = d.pull();
  if (!h) return decode_failure(std::move(h.error()));
  return decode_value_from(d, *h, out);
}

// A definite array is tried as bytes first: up to 32 go inline, more go into a packed buffer. If
// an element does not fit, the bytes read so far become ordinary nodes and the rest follows. For
// 1, 2, 300 the probe gets 2 of 3, nodes are made for 1 and 2, and 300 is read by
// decode_value_into.
DecodeStatus decode_array(RecordDecoder& d, const CborHeader& h, CborValue& out) {
  if (!h.indefinite) {
    // Arrays of bytes (identifiers, labels, byte runs) are read straight into packed form.
    const std::uint64_t count = h.argument;
    std::uint8_t block[256];
    const std::size_t got = d.read_small_unsigned(block, static_cast<std::size_t>(std::min<std::uint64_t>(count, 32)));
    // An empty array ends here too, with both counts at 0.
    if (got == count) {
      Access::set_inline(out, Access::Rep::PackedInline, block, got);
      return {};
    }
    Bytes packed(block, block + got);
    // A full probe of 32 means that all elements so far were small, so packing goes on. Fewer
    // means that another kind of element is next.
    if (got == 32) {
      packed.reserve(d.reserve_ahead(count, 1));
      while (packed.size() < count) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count - packed.size(), sizeof block));
        const std::size_t n = d.read_small_unsigned(block, want);
        packed.insert(packed.end(), block, block + n);
        // The bytes read so far stay in `packed` and are turned into nodes below.
        if (n < want) break;
      }
      if (packed.size() == count) {
        out = CborValue::byte_array(packed);
        return {};
      }
    }
    std::vector<CborValue> elements;
    // The count comes from the input and can claim far more elements than follow, so memory is
    // reserved through reserve_ahead rather than for the full count.
    elements.reserve(d.reserve_ahead(count, sizeof(CborValue)));
    for (const std::uint8_t b : packed) elements.push_back(CborValue::unsigned_integer(b));
    while (elements.size() < count) {
      // Adds a null node and fills it in place. The reference stays good because reading the
      // element does not touch this vector.
      elements.emplace_back();
      if (auto s = decode_value_into(d, elements.back()); !s) return s;
    }
    out = CborValue::array(std::move(elements));
    return {};
  }
  out = CborValue::array({});
  while (true) {
    auto next = d.pull();
    if (!next) return decode_failure(std::move(next.error()));
    if (next->is(Type::Break)) break;
    CborValue element;
    // The head was pulled to look for the break, so it is passed on; decode_value_into would pull
    // the next one instead.
    if (auto s = decode_value_from(d, *next, element); !s) return s;
    out.push_back(std::move(element));
  }
  return {};
}

DecodeStatus decode_map(RecordDecoder& d, const CborHeader& h, CborValue& out) {
  // Filled in the node itself; a failure leaves a partial map, which the caller discards.
  std::vector<CborEntry>& entries = Access::set_map(out);
  if (!h.indefinite) {
    entries.reserve(d.reserve_ahead(h.argument, sizeof(CborEntry)));
    // Entries stay in input order. Keys may be of any type, and repeated keys are kept as separate
    // entries.
    for (std::uint64_t i = 0; i < h.argument; ++i) {
      CborEntry& entry = entries.emplace_back();
      if (auto s = decode_value_into(d, entry.key); !s) return s;
      if (auto s = decode_value_into(d, entry.value); !s) return s;
    }
    return {};
  }
  while (true) {
    auto next = d.pull();
    if (!next) return decode_failure(std::move(next.error()));
    // A break ends the map only where a key could start. In the place of a value it reaches
    // decode_value_from and becomes a type error.
    if (next->is(Type::Break)) break;
    CborEntry& entry = entries.emplace_back();
    if (auto s = decode_value_from(d, *next, entry.key); !s) return s;
    if (auto s = decode_value_into(d, entry.value); !s) return s;
  }
  return {};
}

// Tags 2 and 3 over a byte string become an integer if the value fits signed 128 bits. A larger
// bignum is kept as a tag over its bytes, not refused, and any other tag is kept around its item.
DecodeStatus decode_tag(RecordDecoder& d, const CborHeader& h, CborValue& out) {
  if (h.argument == 2 || h.argument == 3) {
    auto next = d.pull();
    if (!next) return decode_failure(std::move(next.error()));
    if (next->is(Type::Bytes)) {
      Bytes raw;
      auto s = read_string_pieces(d, *next, d.offset() - next->length, [&](ByteView piece) {
        raw.insert(raw.end(), piece.begin(), piece.end());
        return true;
      });
      if (!s) return s;
      std::size_t first = 0;
      while (first < raw.size() && raw[first] == 0) ++first;
      // Leading zeros are left out of the count, so a longer string can still hold a number that
      // fits.
      if (raw.size() - first <= 16) {
        const UInt128 m = magnitude_of(ByteView(raw).subspan(first));
        if (m <= kInt128Max) {
          // For tag 3 over 01 00 the magnitude is 256 and the result -257. The bound just checked
          // keeps both the cast and the subtraction within range.
          out = CborValue::integer(h.argument == 2 ? static_cast<Int128>(m) : -1 - static_cast<Int128>(m));
          return {};
        }
      }
      // Keeps the bytes as read, leading zeros included, with the pieces of an indefinite string
      // joined into one.
      out = CborValue::tag(h.argument, CborValue::bytes(std::move(raw)));
      return {};
    }
    d.push(*next);
  }
  CborValue inner;
  if (auto s = decode_value_into(d, inner); !s) return s;
  out = CborValue::tag(h.argument, std::move(inner));
  return {};
}

DecodeStatus decode_value_from(RecordDecoder& d, const CborHeader& h, CborValue& out) {
  switch (h.type) {
    case Type::Positive: Access::set_unsigned(out, h.argument); return {};
    // The argument has at most 64 bits, so the lowest result is -2^64, well within 128 bits.
    case Type::Negative: out = CborValue::integer(-1 - static_cast<Int128>(h.argument)); return {};
    case Type::Float: out = CborValue::floating(h.float_value); return {};
    case Type::Simple:
      if (h.simple == 20 || h.simple == 21) {
        out = CborValue::boolean(h.simple == 21);
        return {};
      }
      if (h.simple == 22) return {};  // `out` is null already
      return decode_failure(invalid_type(h, "known simple value"));
    case Type::Break: return decode_failure(invalid_type(h, "non-break"));
    case Type::Bytes:
    case Type::Text: {
      const std::size_t head_offset = d.offset() - h.length;
      if (!h.indefinite) {
        auto piece = d.take(h.argument);
        if (!piece) return decode_failure(std::move(piece.error()));
        if (h.is(Type::Bytes)) {
          out = CborValue::bytes(*piece);
          return {};
        }
        if (!valid_text_piece(*piece)) return decode_failure(CborDecodeError::syntax(head_offset));
        if (piece->size() <= Access::kInline) {
          Access::set_inline(out, Access::Rep::InlineText, piece->data(), piece->size());
        } else {
          out = CborValue::text(as_text(*piece));
        }
        return {};
      }
      // Pieces of both kinds are gathered in a std::string, which text can then move into the
      // node; bytes are viewed from it.
      std::string joined;
      auto s = read_string_pieces(d, h, head_offset, [&](ByteView piece) {
        joined.append(as_text(piece));
        return true;
      });
      if (!s) return s;
      out = h.is(Type::Bytes) ? CborValue::bytes(as_bytes(joined)) : CborValue::text(std::move(joined));
      return {};
    }
    case Type::Array:
    case Type::Map:
    case Type::Tag: {
      // Tags take a nesting level here, unlike in skip_cbor_value, because each one becomes a node
      // and a further call.
      if (auto s = d.enter(); !s) return s;
      auto s = h.is(Type::Array) ? decode_array(d, h, out) : h.is(Type::Map) ? decode_map(d, h, out) : decode_tag(d, h, out);
      if (s) d.leave();
      return s;
    }
  }
  return {};
}

}  // namespace

// The tree is built in a local node, so a partly filled one is dropped on failure and the caller
// gets only the error.
Decoded<CborValue> decode_cbor_value(RecordDecoder& d) {
  CborValue out;
  if (auto s = decode_value_into(d, out); !s) return decode_failure(std::move(s.error()));
  return out;
}

}  // namespace ruded::records
