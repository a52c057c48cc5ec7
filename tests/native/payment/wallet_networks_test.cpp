/*
 * Checks which chain and asset pairs the wallet accepts and which RPC endpoint each pair leads to.
 * One table of cases drives the endpoint lookup and both network checks, so the three must agree
 * on every pair. Chain 1329 uses the configured URL, while 8453 and 84532 take theirs from the
 * legacy table, whose order the cases rely on. The legacy rail check reads its chain from text and
 * is tested separately.
 */
#include "native/payment/wallet_networks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ruded::payment {
namespace {

TEST(WalletNetworksTest, NetworksAreRecognisedByChainAndAsset) {
  const std::string base_usdc = "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913";
  const std::string sepolia_usdc = "0x036CbD53842c5426634e7929541eC2318f3dCF7e";
  const std::string refused = "refused: unsupported network";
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
    // A refusal is turned into a marker text, so one comparison covers both outcomes.
    EXPECT_EQ(url ? *url : refused, c.resolved) << c.chain << " " << c.asset;
    if (!url) {
      EXPECT_EQ(url.error(), WalletRefusal::UnsupportedNetwork);
    }
    EXPECT_EQ(check_wallet_network(c.chain, c.asset).has_value(), c.resolved != refused);
    EXPECT_EQ(check_sei_native_network(c.chain, c.asset).has_value(), c.chain == 1329 && c.resolved != refused);
  }
  // The chain text is an unsigned 64-bit decimal with an optional plus; 18446744073709551616 is
  // 2^64, one too many.
  EXPECT_TRUE(is_legacy_usdc_rail("evm-erc20", "+8453", base_usdc));
  EXPECT_FALSE(is_legacy_usdc_rail("EVM-ERC20", "8453", base_usdc));
  EXPECT_FALSE(is_legacy_usdc_rail("evm-erc20", "-8453", base_usdc));
  EXPECT_FALSE(is_legacy_usdc_rail("evm-erc20", "8453 ", base_usdc));
  EXPECT_FALSE(is_legacy_usdc_rail("evm-erc20", "18446744073709551616", base_usdc));
  EXPECT_FALSE(is_legacy_usdc_rail("evm-erc20", "+", base_usdc));
}

}  // namespace
}  // namespace ruded::payment
