#include "native/payment/wallet_networks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ruded::payment {
namespace {

TEST(WalletNetworksTest, PaymentConfigIsTheActiveNetworkThenBaseAndBaseSepolia) {
  const records::ipc::PaymentConfig config = build_payment_config();
  EXPECT_EQ(config.environment, "production");
  EXPECT_EQ(config.network_label, "Sei Pacific-1");
  EXPECT_EQ(config.chain_id, "1329");
  EXPECT_EQ(config.token_address, "SEI");
  EXPECT_EQ(config.token_symbol, "SEI");
  EXPECT_EQ(config.asset_decimals, 18);
  EXPECT_EQ(config.native_symbol, "SEI");
  EXPECT_EQ(config.confirmations, "12");

  ASSERT_EQ(config.legacy_wallet_networks.size(), 2u);
  const auto& base = config.legacy_wallet_networks[0];
  const auto& sepolia = config.legacy_wallet_networks[1];
  EXPECT_EQ(base.id, "base");
  EXPECT_EQ(base.chain_id, "8453");
  EXPECT_EQ(base.token_address, "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913");
  EXPECT_EQ(base.native_symbol, "ETH");
  EXPECT_EQ(sepolia.id, "base-sepolia");
  EXPECT_EQ(sepolia.network_label, "Base Sepolia testnet");
  EXPECT_EQ(sepolia.chain_id, "84532");
  EXPECT_EQ(sepolia.token_address, "0x036CbD53842c5426634e7929541eC2318f3dCF7e");
  EXPECT_EQ(sepolia.token_symbol, "USDC test funds");
  EXPECT_EQ(sepolia.native_symbol, "ETH test funds");
  for (const auto& legacy : config.legacy_wallet_networks) {
    EXPECT_EQ(legacy.asset_decimals, 6) << legacy.id;
    EXPECT_EQ(legacy.confirmations, "12") << legacy.id;
  }
  for (const std::string& url : {config.rpc_url, base.rpc_url, sepolia.rpc_url}) {
    EXPECT_TRUE(url.starts_with("https://")) << url;
  }
}

}  // namespace
}  // namespace ruded::payment
