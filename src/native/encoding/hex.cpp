/*
 * Writes bytes as hexadecimal digits and reads them back, with two shape checks that decode
 * nothing. hex_encode only sizes a string for hex_encode_into, and parse_hex32 builds on
 * hex_decode, adding trimming, a length rule and messages. Reading relies on hex_digit_value
 * returning a negative number for a character that is no digit.
 */
#include "native/encoding/hex.hpp"

#include <algorithm>
#include <cassert>

#include "native/encoding/hex_digit.hpp"
#include "native/text/unicode.hpp"

namespace ruded::encoding {

namespace {
constexpr char kDigits[] = "0123456789abcdef";
}  // namespace

std::string hex_encode(ByteView bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  hex_encode_into(bytes, out);
  return out;
}

void hex_encode_into(ByteView bytes, std::span<char> out) {
  assert(out.size() == bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // 0x4f is written as "4", then "f".
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
}

// Empty text decodes to an empty value, not nullopt.
std::optional<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = hex_digit_value(text[2 * i]);
    const int low = hex_digit_value(text[2 * i + 1]);
    // Tested before combining, so a negative value never reaches the output byte.
    if (high < 0 || low < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>((high << 4) | low);
  }
  return out;
}

bool is_lower_hex64(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_hex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) { return hex_digit_value(c) >= 0; });
}

std::expected<Bytes32, std::string> parse_hex32(std::string_view text, std::string_view label) {
  const auto decoded = hex_decode(text::trim_white_space(text));
  if (!decoded) {
    return std::unexpected("The " + std::string(label) + " is not valid hexadecimal.");
  }
  // After trimming, 62 digits fail here with 31 bytes, while 63 fail above as an odd length.
  if (decoded->size() != 32) {
    return std::unexpected("The " + std::string(label) + " must be 32 bytes.");
  }
  Bytes32 out{};
  std::copy(decoded->begin(), decoded->end(), out.begin());
  return out;
}

}  // namespace ruded::encoding
