// The text forms in which the wallet accepts EVM values from pages, RPC answers and
// records: addresses, 32-byte hashes and hex data. Pure functions; any thread.
//
// Errors are NativeError::payment_not_final("invalid EVM address" / "invalid EVM calldata"),
// displayed as "payment is not final: " followed by the text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/text/ascii.hpp"

namespace ruded::wallet {

using EvmAddress = std::array<std::uint8_t, 20>;

// Accepts exactly "0x" (lower-case x) and 40 hex digits of either case; checksum capitals
// carry no meaning and are not checked. Validates only: callers lower-case the text themselves.
[[nodiscard]] Result<void> parse_evm_address(std::string_view text);

// The 20 bytes of an address text accepted by parse_evm_address, first digit pair first.
[[nodiscard]] Result<EvmAddress> decode_evm_address(std::string_view text);

// "0x" followed by an even number of hex digits of either case; "0x" alone is no bytes.
// Also decodes access-list storage keys. Failure: "invalid EVM calldata".
[[nodiscard]] Result<Bytes> decode_evm_hex_data(std::string_view text);

// The text itself when it is exactly "0x" and 64 hex digits of either case; otherwise nothing
// (the caller chooses its own message).
[[nodiscard]] std::optional<std::string> checked_evm_hash_text(std::string_view text);

// The text with A–Z mapped to a–z and every other byte kept: the stored, compared and
// shown form of addresses and hashes.
[[nodiscard]] inline std::string lower_evm_text(std::string_view text) { return text::ascii_lower_case(text); }

}  // namespace ruded::wallet
