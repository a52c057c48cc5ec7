// Private to records/: IEEE 754 width selection and conversion for CBOR floats.
//
// A double is written in half precision when converting it to half and back gives the
// identical 64-bit pattern, else in single precision under the same test, else in double.
// For NaNs the conversions behave as the usual hardware and software ones do: the quiet
// bit is set and the top mantissa bits are kept, so a quiet NaN whose dropped mantissa
// bits are zero narrows and every other NaN stays wide.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>

namespace ruded::records::detail {

struct FloatEncoding {
  std::uint8_t initial_byte;  // 0xf9, 0xfa or 0xfb
  std::uint8_t width;         // 2, 4 or 8
  std::uint64_t bits;         // the pattern in that width
};

inline FloatEncoding shortest_float(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const std::uint64_t sign = bits >> 63;
  const auto exponent = static_cast<int>((bits >> 52) & 0x7ff);
  const std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
  const FloatEncoding wide{0xfb, 8, bits};

  if (exponent == 0x7ff) {
    if (mantissa == 0) return {0xf9, 2, (sign << 15) | 0x7c00};  // infinity
    const bool quiet = (mantissa >> 51) & 1;
    if (!quiet) return wide;
    if ((mantissa & ((std::uint64_t{1} << 42) - 1)) == 0) return {0xf9, 2, (sign << 15) | 0x7c00 | (mantissa >> 42)};
    if ((mantissa & ((std::uint64_t{1} << 29) - 1)) == 0) return {0xfa, 4, (sign << 31) | 0x7f800000 | (mantissa >> 29)};
    return wide;
  }
  if (exponent == 0 && mantissa == 0) return {0xf9, 2, sign << 15};  // signed zero
  if (exponent == 0) return wide;  // double subnormals are far below every narrower width

  const int e = exponent - 1023;
  const std::uint64_t significand = (std::uint64_t{1} << 52) | mantissa;
  const auto exact_shift = [&](int shift) { return (significand & ((std::uint64_t{1} << shift) - 1)) == 0; };

  // Half: normal for -14 <= e <= 15 (10 mantissa bits), subnormal down to 2^-24.
  if (e >= -14 && e <= 15 && exact_shift(42)) {
    return {0xf9, 2, (sign << 15) | (static_cast<std::uint64_t>(e + 15) << 10) | (mantissa >> 42)};
  }
  if (e >= -24 && e < -14 && exact_shift(28 - e)) {
    return {0xf9, 2, (sign << 15) | (significand >> (28 - e))};
  }
  // Single: normal for -126 <= e <= 127 (23 mantissa bits), subnormal down to 2^-149.
  if (e >= -126 && e <= 127 && exact_shift(29)) {
    return {0xfa, 4, (sign << 31) | (static_cast<std::uint64_t>(e + 127) << 23) | (mantissa >> 29)};
  }
  if (e >= -149 && e < -126 && exact_shift(-97 - e)) {
    return {0xfa, 4, (sign << 31) | (significand >> (-97 - e))};
  }
  return wide;
}

inline double half_to_double(std::uint16_t h) {
  const std::uint64_t sign = static_cast<std::uint64_t>(h >> 15) << 63;
  const int exponent = (h >> 10) & 0x1f;
  const std::uint64_t mantissa = h & 0x3ff;
  if (exponent == 0x1f) {
    if (mantissa == 0) return std::bit_cast<double>(sign | 0x7ff0000000000000);
    return std::bit_cast<double>(sign | 0x7ff8000000000000 | (mantissa << 42));
  }
  double magnitude;
  if (exponent == 0) {
    magnitude = static_cast<double>(mantissa) * 0x1p-24;
  } else {
    magnitude = std::bit_cast<double>((static_cast<std::uint64_t>(exponent - 15 + 1023) << 52) | (mantissa << 42));
  }
  return sign ? -magnitude : magnitude;
}

inline double single_to_double(std::uint32_t bits) {
  const float f = std::bit_cast<float>(bits);
  if (f != f) {  // keep the payload and set the quiet bit, as the hardware conversion does
    const std::uint64_t sign = static_cast<std::uint64_t>(bits >> 31) << 63;
    const std::uint64_t mantissa = bits & 0x7fffff;
    return std::bit_cast<double>(sign | 0x7ff8000000000000 | (mantissa << 29));
  }
  return static_cast<double>(f);
}

}  // namespace ruded::records::detail
