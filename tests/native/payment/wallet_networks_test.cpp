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
  EXPECT_TRUE(config.rpc_url.starts_with("https://")) << config.rpc_url;
  // Test builds point the legacy networks at fixed loopback ports.
  for (const std::string& url : {base.rpc_url, sepolia.rpc_url}) {
    EXPECT_TRUE(url.starts_with("https://") || url.starts_with("http://127.0.0.1:")) << url;
  }
}

TEST(WalletNetworksTest, NetworksAreRecognisedByChainAndAsset) {
  const std::string base_usdc = "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913";
  const std::string sepolia_usdc = "0x036CbD53842c5426634e7929541eC2318f3dCF7e";
  const std::string refused = "This build only supports Sei Pacific-1 (chain 1329 and asset SEI).";
  struct Case {
    std::uint64_t chain;
    std::string asset;
    std::string resolved;  // the endpoint, or the refusal
  };
  const auto& legacy = legacy_wallet_networks();
  const Case cases[] = {
      {1329, "sEi", "https://configured.example/"},
      {1329, "SEI ", refused},
      {1328, "SEI", refused},
      {8453, "0x833589fcd6edb6e08f4c7c32d4f71b54bda02913", std::string(legacy[0].rpc_url)},
      {8453, sepolia_usdc, refused},
      {84532, sepolia_usdc, std::string(legacy[1].rpc_url)},
      {84532, sepolia_usdc + "0", refused},
  };
  for (const auto& c : cases) {
    auto url = resolve_wallet_rpc_url("https://configured.example/", c.chain, c.asset);
    EXPECT_EQ(url ? *url : url.error(), c.resolved) << c.chain << " " << c.asset;
    EXPECT_EQ(check_wallet_network(c.chain, c.asset).has_value(), c.resolved != refused);
    EXPECT_EQ(check_sei_native_network(c.chain, c.asset).has_value(), c.chain == 1329 && c.resolved != refused);
  }
  EXPECT_TRUE(is_legacy_usdc_rail("evm-erc20", "+8453", base_usdc));
  EXPECT_FALSE(is_legacy_usdc_rail("EVM-ERC20", "8453", base_usdc));
  EXPECT_FALSE(is_legacy_usdc_rail("evm-erc20", "-8453", base_usdc));
  EXPECT_FALSE(is_legacy_usdc_rail("evm-erc20", "8453 ", base_usdc));
  EXPECT_FALSE(is_legacy_usdc_rail("evm-erc20", "18446744073709551616", base_usdc));
  EXPECT_FALSE(is_legacy_usdc_rail("evm-erc20", "+", base_usdc));
}

TEST(WalletNetworksTest, StateViewsWriteDecimalTexts) {
  const auto evm = evm_wallet_state_view({"0xaa", "0xToken", 8453, 0, ~records::UInt128{0}, 7});
  EXPECT_EQ(evm, (records::ipc::WalletStateView{"0xaa", "8453", "0xToken", "0",
                                                "340282366920938463463374607431768211455", "7"}));
  const auto native = native_sei_wallet_state_view({"0xbb", 1329, 0, 0});
  EXPECT_EQ(native, (records::ipc::WalletStateView{"0xbb", "1329", "SEI", "0", "0", "0"}));
}

}  // namespace
}  // namespace ruded::payment
