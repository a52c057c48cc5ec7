/*
 * Shifts bytes through a bit buffer, writing a character whenever five bits are ready.
 */
#include "native/encoding/base32.hpp"

#include <cstdint>

namespace ruded::encoding {

std::string base32_lower_unpadded(ByteView bytes) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const std::uint8_t byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(buffer >> bits) & 31]);
    }
  }
  // Leftover bits are filled with zeros on the right: 0xff gives values 31 and 28, "74".
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

}  // namespace ruded::encoding
