// The wallet history's readers: one ERC-20 Transfer log of "eth_getLogs", or one
// transaction of a full "eth_getBlockByNumber" block, read into a transfer of the payment
// wallet, with every refusal of a node's answer. Addresses
// are compared without regard to ASCII letter case and come out lower-cased, as do hashes;
// confirmations are latest block − block + 1, and a block above the latest is refused.
//
// Failures are PaymentNotFinal ("RPC token log …", "RPC native history transaction …", and
// the quantity texts of rpc_quantity.hpp). Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "native/error/native_error.hpp"
#include "native/records/cbor_value.hpp"
#include "native/records/json_document.hpp"

namespace ruded::wallet {

// Keccak-256 of "Transfer(address,address,uint256)", lower case.
inline constexpr std::string_view kTransferTopic = "0xddf252ad1be2c89b69c2b068fc378daa952ba7f163c4a11628f55a4df523b3ef";

struct WalletHistoryTransfer {
  records::UInt128 amount = 0;   // the asset's smallest unit
  std::string transaction_hash;  // "0x" and 64 lower-case hex digits
  std::string counterparty;      // the recipient of an outgoing transfer, the sender of an incoming one
  std::uint64_t block_number = 0;
  std::uint64_t confirmations = 0;
  bool outgoing = false;  // a transfer from the wallet to itself is outgoing
  friend bool operator==(const WalletHistoryTransfer&, const WalletHistoryTransfer&) = default;
};

// (transaction_hash, log_index) identifies the log: a log returned by both the incoming
// and the outgoing query is the same transfer.
struct ParsedTokenLog {
  std::string transaction_hash;
  std::uint64_t log_index = 0;
  WalletHistoryTransfer transfer;
};

// A 32-byte topic holding an address: "0x", 24 zeros, 40 hex digits; the address
// lower-cased. "RPC token log has an invalid address topic".
[[nodiscard]] Result<std::string> parse_address_topic(records::JsonView topic);

// One element of an "eth_getLogs" answer, against the configured token contract, the
// wallet's address and the latest block read before the logs.
[[nodiscard]] Result<ParsedTokenLog> parse_token_transfer_log(records::JsonView log, std::string_view token_address,
                                                              std::string_view wallet_address,
                                                              std::uint64_t latest_block);

// One transaction of a full block: nothing when it is no value transfer of the wallet (not
// from or to it, no or malformed recipient, value 0). `block_number` is the scanned block's.
[[nodiscard]] Result<std::optional<WalletHistoryTransfer>> parse_native_transfer(records::JsonView transaction,
                                                                                 std::string_view wallet_address,
                                                                                 std::uint64_t block_number,
                                                                                 std::uint64_t latest_block);

}  // namespace ruded::wallet
