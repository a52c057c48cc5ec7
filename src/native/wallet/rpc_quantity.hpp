// JSON-RPC quantities: a JSON string "0x" and at least one hex digit of either case,
// leading zeros ignored. The strict reader the whole wallet uses for what a node returns;
// each caller names the value with a label that appears in the message ("RPC returned an
// invalid chain ID", "RPC chain ID exceeds u64"). Pure; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "native/error/native_error.hpp"
#include "native/records/cbor_value.hpp"
#include "native/records/json_document.hpp"

namespace ruded::wallet {

using records::UInt128;

// "RPC returned an invalid <label>" / "RPC <label> exceeds u128".
[[nodiscard]] Result<UInt128> parse_rpc_u128(records::JsonView value, std::string_view label);
// parse_rpc_u128, then "RPC <label> exceeds u64" for 2^64 or more.
[[nodiscard]] Result<std::uint64_t> parse_rpc_u64(records::JsonView value, std::string_view label);

// The quantity text of a number: "0x" and lower-case hex digits without leading zeros ("0x0").
[[nodiscard]] std::string rpc_quantity_text(UInt128 value);

inline constexpr std::string_view kInconsistentBlockHeights = "RPC returned inconsistent block heights";

// The confirmations of a block, latest - block + 1, for the wallet's readers and the payment
// rails alike: a block above the latest, or a count that does not fit 64 bits (the latest
// block the largest number and the block 0), is "RPC returned inconsistent block heights",
// never wrapped or clamped. A reader with a refusal of its own for a block above the latest
// makes it first.
[[nodiscard]] Result<std::uint64_t> count_block_confirmations(std::uint64_t latest, std::uint64_t block);

}  // namespace ruded::wallet
