/*
 * Checks and decodes the hex texts used for addresses, calldata and hashes. Fixed-length texts go
 * through one shared test before any decoding, while calldata may have any length and leaves its
 * digits to the decoder. The prefix must be a lower-case "0x"; the digits may be of either case.
 */
#include "native/wallet/evm_text.hpp"

#include <algorithm>

#include "native/encoding/hex.hpp"

namespace ruded::wallet {

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "0x" followed by exactly `digits` hex digits.
bool is_prefixed_hex(std::string_view text, std::size_t digits) {
  return text.size() == 2 + digits && text.starts_with("0x") &&
         std::all_of(text.begin() + 2, text.end(), is_hex_digit);
}

NativeError invalid_address() { return NativeError::payment_not_final("invalid EVM address"); }

}  // namespace

// Mixed-case addresses pass without their checksum being verified.
Result<void> parse_evm_address(std::string_view text) {
  if (!is_prefixed_hex(text, 40)) return fail(invalid_address());
  return {};
}

Result<EvmAddress> decode_evm_address(std::string_view text) {
  if (!is_prefixed_hex(text, 40)) return fail(invalid_address());
  const auto bytes = encoding::hex_decode(text.substr(2));
  if (!bytes) return fail(invalid_address());
  EvmAddress address{};
  // The 40-digit test fixes the decoded length at 20 bytes, which matters because the copy has no
  // bound of its own.
  std::copy(bytes->begin(), bytes->end(), address.begin());
  return address;
}

Result<Bytes> decode_evm_hex_data(std::string_view text) {
  if (text.size() < 2 || !text.starts_with("0x")) return fail(NativeError::payment_not_final("invalid EVM calldata"));
  auto bytes = encoding::hex_decode(text.substr(2));
  if (!bytes) return fail(NativeError::payment_not_final("invalid EVM calldata"));
  return std::move(*bytes);
}

// The text comes back in its original letter case, so two spellings of one hash compare unequal as
// strings.
std::optional<std::string> checked_evm_hash_text(std::string_view text) {
  if (!is_prefixed_hex(text, 64)) return std::nullopt;
  return std::string(text);
}

}  // namespace ruded::wallet
