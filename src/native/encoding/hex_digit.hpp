// The value of one hexadecimal digit, for readers that take hex text apart digit by digit
// (RPC quantities, percent and JSON escapes, IP address text). Its own header, so that
// they need not include hex.hpp.
#pragma once

namespace ruded::encoding {

// 0 to 15 for a hexadecimal digit of either case, else -1.
[[nodiscard]] constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace ruded::encoding
