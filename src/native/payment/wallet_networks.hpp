// The wallet networks this build carries: one active network, Sei Pacific-1 with its native
// SEI asset, and two legacy ERC-20 networks, Base and Base Sepolia with USDC, whose older
// paid offers stay acceptable. Each network's public JSON-RPC endpoint is a build setting
// (RUDED_SEI_RPC_URL, RUDED_BASE_RPC_URL, RUDED_BASE_SEPOLIA_RPC_URL), an https URL.
//
// The pages receive the table as app_status's `paymentConfig`. Constants and pure functions;
// any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "native/records/cbor_value.hpp"

namespace ruded::payment {

struct WalletNetwork {
  std::string_view id;  // the active network's environment, or a legacy network's id
  std::string_view label;
  std::uint64_t chain_id = 0;
  std::string_view token_address;  // the token contract, or the asset symbol of a native asset
  std::string_view token_symbol;
  std::uint8_t asset_decimals = 0;
  std::string_view native_symbol;
  std::string_view rpc_url;
  std::uint64_t confirmations = 0;
};

// Why the wallet refused the texts a page sent, before any network was asked; the wallet
// feature words each cause for the page.
enum class WalletRefusal : std::uint8_t {
  InvalidChainId,            // not an unsigned 64-bit decimal
  UnsupportedNetwork,        // a chain and asset or token this build does not carry
  InvalidConfirmationCount,  // the required confirmations not an unsigned 64-bit decimal
};

[[nodiscard]] const WalletNetwork& active_wallet_network();
// Base, then Base Sepolia.
[[nodiscard]] const std::array<WalletNetwork, 2>& legacy_wallet_networks();

// The network tests. A chain ID beside an asset symbol or token contract names a network of
// this build when it is Sei Pacific-1 (1329 with "sei" in any letter case) or a legacy USDC
// deployment (its chain with its contract, letter case ignored). Any other pair is refused
// as UnsupportedNetwork.
[[nodiscard]] bool is_sei_native_network(std::uint64_t chain_id, std::string_view asset);
// The built-in endpoint of a legacy USDC network, or nothing.
[[nodiscard]] std::optional<std::string_view> known_usdc_rpc_url(std::uint64_t chain_id, std::string_view token);
// Sei Pacific-1: the configured URL unchanged; a legacy USDC network: its built-in one.
[[nodiscard]] std::expected<std::string, WalletRefusal> resolve_wallet_rpc_url(std::string configured_url,
                                                                               std::uint64_t chain_id,
                                                                               std::string_view asset_or_token);
[[nodiscard]] std::expected<void, WalletRefusal> check_wallet_network(std::uint64_t chain_id,
                                                                      std::string_view asset_or_token);
[[nodiscard]] std::expected<void, WalletRefusal> check_sei_native_network(std::uint64_t chain_id,
                                                                          std::string_view asset);

// An unsigned 64-bit decimal: an optional "+", then digits only (leading zeros allowed), no overflow.
[[nodiscard]] std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

// A saved payment configuration that names a legacy USDC rail: rail exactly "evm-erc20", the
// chain ID text a decimal u64, the contract that network's.
[[nodiscard]] bool is_legacy_usdc_rail(std::string_view rail, std::string_view chain_id, std::string_view token);

// The payment wallet's balances as read from a network.
struct EvmWalletBalances {
  std::string address;
  std::string token_address;
  std::uint64_t chain_id = 0;
  records::UInt128 native_balance = 0;
  records::UInt128 token_balance = 0;
  std::uint64_t nonce = 0;
};
struct NativeSeiWalletBalances {
  std::string address;
  std::uint64_t chain_id = 0;
  records::UInt128 balance = 0;
  std::uint64_t nonce = 0;
};

}  // namespace ruded::payment
