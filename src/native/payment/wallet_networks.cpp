#include "native/payment/wallet_networks.hpp"

#include <string>

namespace ruded::payment {

namespace {

// The build settings of CMakeLists.txt, given to this file alone.
constexpr WalletNetwork kSeiPacific1{"production", "Sei Pacific-1",   1329, "SEI", "SEI", 18,
                                     "SEI",        RUDED_SEI_RPC_URL, 12};
constexpr std::array<WalletNetwork, 2> kLegacyNetworks{{
    {"base", "Base", 8453, "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913", "USDC", 6, "ETH", RUDED_BASE_RPC_URL, 12},
    {"base-sepolia", "Base Sepolia testnet", 84532, "0x036CbD53842c5426634e7929541eC2318f3dCF7e", "USDC test funds", 6,
     "ETH test funds", RUDED_BASE_SEPOLIA_RPC_URL, 12},
}};

records::ipc::WalletNetworkPreset preset_view(const WalletNetwork& network) {
  return {std::string(network.id),
          std::string(network.label),
          std::to_string(network.chain_id),
          std::string(network.token_address),
          std::string(network.token_symbol),
          network.asset_decimals,
          std::string(network.native_symbol),
          std::string(network.rpc_url),
          std::to_string(network.confirmations)};
}

}  // namespace

const WalletNetwork& active_wallet_network() { return kSeiPacific1; }

const std::array<WalletNetwork, 2>& legacy_wallet_networks() { return kLegacyNetworks; }

records::ipc::PaymentConfig build_payment_config() {
  const records::ipc::WalletNetworkPreset active = preset_view(kSeiPacific1);
  records::ipc::PaymentConfig config{active.id,
                                     active.network_label,
                                     active.chain_id,
                                     active.token_address,
                                     active.token_symbol,
                                     active.asset_decimals,
                                     active.native_symbol,
                                     active.rpc_url,
                                     active.confirmations,
                                     {}};
  for (const WalletNetwork& network : kLegacyNetworks) config.legacy_wallet_networks.push_back(preset_view(network));
  return config;
}

}  // namespace ruded::payment
