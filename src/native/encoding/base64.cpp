/*
 * Converts between bytes and Base64 text, three bytes to four characters at a time. Encoding and
 * decoding share one alphabet, from which the reverse table is computed at compile time. Decoding
 * takes its reservation from base64_decoded_size, then checks each character itself and gives up
 * at the first bad one.
 */
#include "native/encoding/base64.hpp"

#include <array>
#include <cassert>

namespace ruded::encoding {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Characters outside the alphabet keep -1, which no real value of 0 to 63 can equal.
constexpr std::array<std::int8_t, 256> make_reverse() {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kReverse = make_reverse();
}  // namespace

std::string base64_encode(ByteView bytes) {
  std::string out(base64_encoded_size(bytes.size()), '\0');
  base64_encode_into(bytes, out);
  return out;
}

void base64_encode_into(ByteView bytes, std::span<char> out) {
  assert(out.size() == base64_encoded_size(bytes.size()));
  std::size_t i = 0;
  std::size_t o = 0;
  // Writes one group from the 24 bits of n: the first count characters carry data, the rest become
  // "=".
  auto put = [&](std::uint32_t n, int count) {
    for (int k = 0; k < 4; ++k) out[o++] = k < count ? kAlphabet[(n >> (18 - 6 * k)) & 63] : '=';
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    put((std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2], 4);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One byte fills two characters: 0x41 gives values 16 and 16, "QQ==".
    put(std::uint32_t{bytes[i]} << 16, 2);
  } else if (rest == 2) {
    put((std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8), 3);
  }
}

// Only length and trailing "=" are looked at, so "====" yields 1 here although base64_decode
// refuses it.
std::optional<std::size_t> base64_decoded_size(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return 0;
  // At most two of a group's four characters are padding: never more than its three bytes.
  const std::size_t padding = (text.back() == '=' ? 1 : 0) + (text[text.size() - 2] == '=' ? 1 : 0);
  return text.size() / 4 * 3 - padding;
}

std::optional<Bytes> base64_decode(std::string_view text) {
  const auto size = base64_decoded_size(text);
  if (!size) return std::nullopt;
  Bytes out;
  out.reserve(*size);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int values[4];
    int padding = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + static_cast<std::size_t>(j)];
      if (c == '=') {
        // Padding only in the last group, only in its last two places, and nothing after it.
        if (!last || j < 2) return std::nullopt;
        ++padding;
        // A zero keeps the padded place from adding bits to n.
        values[j] = 0;
        continue;
      }
      // Data after "=" within the group, as in "QQ=Q", is refused.
      if (padding > 0) return std::nullopt;
      const std::int8_t value = kReverse[static_cast<unsigned char>(c)];
      if (value < 0) return std::nullopt;
      values[j] = value;
    }
    const std::uint32_t n = (static_cast<std::uint32_t>(values[0]) << 18) |
                            (static_cast<std::uint32_t>(values[1]) << 12) |
                            (static_cast<std::uint32_t>(values[2]) << 6) | static_cast<std::uint32_t>(values[3]);
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (padding == 2) {
      // "QQ==" gives n = 0x410000 and passes; "QR==" gives 0x411000, a second spelling of the same
      // byte, and is refused.
      if ((n & 0xffff) != 0) return std::nullopt;  // unused bits must be zero
    } else {
      out.push_back(static_cast<std::uint8_t>(n >> 8));
      if (padding == 1) {
        if ((n & 0xff) != 0) return std::nullopt;
      } else {
        out.push_back(static_cast<std::uint8_t>(n));
      }
    }
  }
  return out;
}

}  // namespace ruded::encoding
