/*
 * Converts between JSON-RPC hex quantities and integers, and derives confirmation counts from
 * block heights. The 64-bit reader narrows the result of the 128-bit one, so both follow the same
 * rules for the text.
 */
#include "native/wallet/rpc_quantity.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "native/encoding/hex_digit.hpp"

namespace ruded::wallet {

Result<UInt128> parse_rpc_u128(records::JsonView value, std::string_view label) {
  const auto invalid = [&] {
    return fail(NativeError::payment_not_final("RPC returned an invalid " + std::string(label)));
  };
  if (!value.is(records::JsonView::Kind::String)) return invalid();
  std::string_view text = value.as_string();
  if (text.size() < 3 || !text.starts_with("0x")) return invalid();
  text.remove_prefix(2);
  if (!std::ranges::all_of(text, [](char c) { return encoding::hex_digit_value(c) >= 0; })) return invalid();
  // Leading zeros go before the length is measured, so a zero-padded 64-digit word is accepted if
  // its value fits. "0x00ff" leaves "ff" and gives 255; "0x0" leaves nothing and gives 0.
  const auto first = text.find_first_not_of('0');
  text = first == std::string_view::npos ? std::string_view{} : text.substr(first);
  // 32 digits of 4 bits fill the 128 bits exactly, so the shifts below lose nothing.
  if (text.size() > 32) return fail(NativeError::payment_not_final("RPC " + std::string(label) + " exceeds u128"));
  UInt128 result = 0;
  for (const char c : text) result = (result << 4) | static_cast<UInt128>(encoding::hex_digit_value(c));
  return result;
}

Result<std::uint64_t> parse_rpc_u64(records::JsonView value, std::string_view label) {
  auto wide = parse_rpc_u128(value, label);
  if (!wide) return fail(std::move(wide.error()));
  if (*wide > std::numeric_limits<std::uint64_t>::max()) {
    return fail(NativeError::payment_not_final("RPC " + std::string(label) + " exceeds u64"));
  }
  return static_cast<std::uint64_t>(*wide);
}

std::string rpc_quantity_text(UInt128 value) {
  std::string digits;
  // Digits come out lowest first and are reversed below: 26 yields "a1", then "0x1a". The body
  // runs once even for 0.
  do {
    digits.push_back("0123456789abcdef"[static_cast<unsigned>(value & 0xF)]);
    value >>= 4;
  } while (value != 0);
  std::ranges::reverse(digits);
  return "0x" + digits;
}

Result<std::uint64_t> count_block_confirmations(std::uint64_t latest, std::uint64_t block) {
  // The first test keeps the subtraction from wrapping, the second the added 1. Latest 100 and
  // block 98 give 3; the latest block itself has 1.
  if (latest < block || latest - block == std::numeric_limits<std::uint64_t>::max()) {
    return fail(NativeError::payment_not_final(std::string(kInconsistentBlockHeights)));
  }
  return latest - block + 1;
}

}  // namespace ruded::wallet
