/*
 * Appends RLP items to a caller's buffer; strings and lists share one prefix writer, and integers
 * are reduced to strings. A list's items must be encoded first, in a separate buffer, because the
 * prefix needs their total length.
 */
#include "native/wallet/rlp.hpp"

#include <array>

namespace ruded::wallet::rlp {

namespace {

// `offset` + the length for short payloads, else `offset` + 55 + the length's byte count
// and the length in minimal big-endian form.
void append_prefix(Bytes& out, std::uint8_t offset, std::size_t length) {
  if (length < 56) {
    out.push_back(static_cast<std::uint8_t>(offset + length));
    return;
  }
  std::array<std::uint8_t, sizeof(std::size_t)> digits{};
  std::size_t count = 0;
  // Collects the length lowest byte first, then writes it back reversed: a string of 1024 bytes
  // gets the prefix B9 04 00.
  for (std::size_t rest = length; rest != 0; rest >>= 8) digits[count++] = static_cast<std::uint8_t>(rest & 0xFF);
  out.push_back(static_cast<std::uint8_t>(offset + 55 + count));
  while (count > 0) out.push_back(digits[--count]);
}

}  // namespace

void append_string(Bytes& out, ByteView bytes) {
  if (bytes.size() == 1 && bytes[0] < 0x80) {
    out.push_back(bytes[0]);
    return;
  }
  append_prefix(out, 0x80, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void append_uint(Bytes& out, records::UInt128 value) {
  std::array<std::uint8_t, 16> digits{};
  std::size_t count = 0;
  // Fills from the end, so 1024 leaves 04 00 as the last two bytes; zero leaves none and is
  // encoded as 80.
  for (; value != 0; value >>= 8) digits[15 - count++] = static_cast<std::uint8_t>(value & 0xFF);
  append_string(out, ByteView(digits).last(count));
}

void append_list(Bytes& out, ByteView items) {
  append_prefix(out, 0xC0, items.size());
  out.insert(out.end(), items.begin(), items.end());
}

}  // namespace ruded::wallet::rlp
