/*
 * Decodes, checks, repairs and trims UTF-8, with probe as the single judge of what is well formed.
 * decode_scalar, is_valid_utf8 and utf8_lossy call it directly, and the trims reach it through
 * decode_scalar, so they agree on where a sequence ends. append_utf8 and scalar_count work on bit
 * patterns alone and rely on valid input.
 */
#include "native/text/unicode.hpp"

namespace ruded::text {

// Zero-width characters such as U+200B and U+FEFF are not in the list, so trimming leaves them in
// place.
bool is_white_space(char32_t c) {
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004: case 0x2005:
    case 0x2006: case 0x2007: case 0x2008: case 0x2009: case 0x200A:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return false;
  }
}

namespace {
// Length of the well-formed prefix of a sequence starting at bytes[offset] (Unicode
// Table 3-7), and whether it is complete. A result of {0,false} means the lead byte
// itself is invalid.
struct Probe {
  // The length of the whole sequence when complete is true; otherwise the number of bytes that
  // were acceptable before the fault.
  std::size_t valid_prefix;
  bool complete;
  // Meaningful only when complete is true; the 0 of a failed probe does not stand for U+0000.
  char32_t scalar;
};

// Requires i < s.size(), as the lead byte is read unchecked.
Probe probe(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {1, true, b0};
  std::size_t need = 0;
  // Bounds for the second byte only. E0 and F0 raise the lower one to shut out overlong forms, ED
  // lowers the upper one to shut out surrogates, and F4 lowers it to stay within U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t value = 0;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, false, 0};
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    // Input that ends early: E2 82 at the end of the text gives {2, false, 0}.
    if (i + k >= s.size()) return {k, false, 0};
    const unsigned char b = byte(i + k);
    const unsigned char low = k == 1 ? lo : 0x80;
    const unsigned char high = k == 1 ? hi : 0xBF;
    if (b < low || b > high) return {k, false, 0};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (b & 0x3F);
  }
  return {need + 1, true, value};
}
}  // namespace

// Returns nullopt at the end of the input as well as on malformed bytes; a caller that must tell
// them apart compares offset with the size.
std::optional<char32_t> decode_scalar(std::string_view bytes, std::size_t& offset) {
  if (offset >= bytes.size()) return std::nullopt;
  const Probe p = probe(bytes, offset);
  if (!p.complete) return std::nullopt;
  offset += p.valid_prefix;
  return p.scalar;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Probe p = probe(bytes, i);
    if (!p.complete) return false;
    i += p.valid_prefix;
  }
  return true;
}

// Picks the length by magnitude alone, so c must already be a scalar value. U+20AC takes the
// three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // A starting size only: a single bad byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Probe p = probe(bytes, i);
    if (p.complete) {
      out.append(bytes.substr(i, p.valid_prefix));
      i += p.valid_prefix;
    } else {
      out.append("\xEF\xBF\xBD");
      // A maximal invalid subpart is the well-formed prefix, or the one bad lead byte.
      i += p.valid_prefix == 0 ? 1 : p.valid_prefix;
    }
  }
  return out;
}

std::size_t scalar_count(std::string_view utf8) {
  std::size_t count = 0;
  for (const char c : utf8) {
    // Counts the bytes that are not continuations (10xxxxxx), one for each scalar: C3 A9 counts
    // once.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string_view trim_white_space_start(std::string_view utf8) {
  std::size_t i = 0;
  while (i < utf8.size()) {
    std::size_t next = i;
    const auto c = decode_scalar(utf8, next);
    // Malformed bytes count as content and end the trim.
    if (!c || !is_white_space(*c)) break;
    i = next;
  }
  return utf8.substr(i);
}

std::string_view trim_white_space_end(std::string_view utf8) {
  std::size_t end = utf8.size();
  while (end > 0) {
    // Step back to the start of the last scalar.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80) --start;
    std::size_t next = start;
    const auto c = decode_scalar(utf8, next);
    // next != end catches a scalar that stops short of the end: for a space followed by a stray
    // 0x80, the step back decodes the space but next is 1 and end is 2, so nothing is cut.
    if (!c || next != end || !is_white_space(*c)) break;
    end = start;
  }
  return utf8.substr(0, end);
}

std::string_view trim_white_space(std::string_view utf8) {
  return trim_white_space_end(trim_white_space_start(utf8));
}

}  // namespace ruded::text
