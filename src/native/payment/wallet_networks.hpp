// The wallet networks this build carries: one active network, Sei Pacific-1 with its native
// SEI asset, and two legacy ERC-20 networks, Base and Base Sepolia with USDC, whose older
// paid offers stay acceptable. Each network's public JSON-RPC endpoint is a build setting
// (RUDED_SEI_RPC_URL, RUDED_BASE_RPC_URL, RUDED_BASE_SEPOLIA_RPC_URL), an https URL.
//
// build_payment_config gives the pages the table as app_status's `paymentConfig`. Constants
// and pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "native/records/ipc/results.hpp"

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

[[nodiscard]] const WalletNetwork& active_wallet_network();
// Base, then Base Sepolia.
[[nodiscard]] const std::array<WalletNetwork, 2>& legacy_wallet_networks();

// The active network's nine fields (with `environment`), then the two legacy networks.
[[nodiscard]] records::ipc::PaymentConfig build_payment_config();

}  // namespace ruded::payment
