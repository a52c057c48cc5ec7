/*
 * Reads decimal text one digit at a time through a single template that serves both widths.
 */
#include "native/numeric/decimal_text.hpp"

namespace ruded::numeric {

namespace {

template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<T>(c - '0');
    // Tested before multiplying, so nothing wraps: in 64 bits, 1844674407370955161 may take a 5
    // but not a 6.
    if (value > (~T{0} - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<unsigned __int128> parse_decimal_u128(std::string_view text) {
  return parse_decimal<unsigned __int128>(text);
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) { return parse_decimal<std::uint64_t>(text); }

}  // namespace ruded::numeric
