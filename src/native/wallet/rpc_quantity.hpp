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

}  // namespace ruded::wallet
