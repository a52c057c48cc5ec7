/*
 * Checks the payment configuration against fixed values and the app status against two situations:
 * an empty data directory and an installed sharing. The fixture drives app_status to completion on
 * its own runtime, so each call to status() is a fresh reading of the same network state and
 * directory. Tests change one of those in between and read again to see the change. The sharing
 * test writes through the session's status and compares the next reading with it.
 */
#include "app/sharing/app_status.hpp"

#include <gtest/gtest.h>

#include "native/async/runtime.hpp"
#include "support/async_run.hpp"
#include "support/running_service.hpp"
#include "support/sandbox.hpp"

namespace ruded::app {
namespace {

namespace fs = std::filesystem;

TEST(PaymentConfigTest, IsTheActiveNetworkThenBaseAndBaseSepolia) {
  const contract::PaymentConfig config = build_payment_config();
  EXPECT_EQ(config.environment, "production");
  EXPECT_EQ(config.network_label, "Sei Pacific-1");
  EXPECT_EQ(config.chain_id, "1329");
  EXPECT_EQ(config.token_address, "SEI");
  EXPECT_EQ(config.token_symbol, "SEI");
  EXPECT_EQ(config.asset_decimals, 18);
  EXPECT_EQ(config.native_symbol, "SEI");
  EXPECT_EQ(config.confirmations, "12");

  // ASSERT stops here on a wrong size; the two indexed references below would otherwise reach past
  // the end.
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
  // Both older networks count tokens in millionths, 10^6 units to one token, unlike the active
  // network's 10^18.
  for (const auto& legacy : config.legacy_wallet_networks) {
    EXPECT_EQ(legacy.asset_decimals, 6) << legacy.id;
    EXPECT_EQ(legacy.confirmations, "12") << legacy.id;
  }
  // Test builds point every network at a fixed loopback port.
  for (const std::string& url : {config.rpc_url, base.rpc_url, sepolia.rpc_url}) {
    EXPECT_TRUE(url.starts_with("https://") || url.starts_with("http://127.0.0.1:")) << url;
  }
}

class AppStatusTest : public ruded::testing::SandboxedTest {
 protected:
  // A helper that returns a value can't use ASSERT, so a failure is recorded with EXPECT and an
  // empty status is returned for the caller's checks to run on.
  contract::AppStatus status() {
    auto result = ruded::testing::run_sync(runtime_, app_status(network_, root()));
    EXPECT_TRUE(result) << result.error();
    return result.value_or(contract::AppStatus{});
  }
  async::Runtime runtime_;
  AuthorNetworkState network_;
};

TEST_F(AppStatusTest, BeforeAnyPublisherOrSharing) {
  const auto now = status();
  EXPECT_FALSE(now.publisher_exists);
  EXPECT_EQ(now.data_directory, root().string());
  EXPECT_TRUE(now.tor_enabled);
  EXPECT_EQ(now.author_onion, std::nullopt);
  EXPECT_EQ(now.author_last_error, std::nullopt);
  EXPECT_EQ(now.author_rendezvous_requests, 0u);
  EXPECT_EQ(now.author_stream_requests, 0u);
  EXPECT_EQ(now.sharing, std::nullopt);
  EXPECT_EQ(now.payment_config, build_payment_config());
  EXPECT_EQ(now.protocol_version, 1u);

  // Any entry of that name counts, a dangling link included.
  fs::create_symlink(root() / "nowhere", root() / "author.vault");
  // The link's target doesn't exist, so a check that follows links would answer false here.
  EXPECT_TRUE(status().publisher_exists);
}

TEST_F(AppStatusTest, ReportsTheRunningSharingWithTheRequestErrorAsFallback) {
  auto session = ruded::testing::install_running_service(network_, runtime_.executor());
  session->status->update([](contract::AuthorServiceStatus& s) {
    s.request_error = "stream 3: reset";
    s.rendezvous_requests = 4;
    s.stream_requests = 9;
  });
  auto now = status();
  EXPECT_EQ(now.author_onion, session->onion_host);
  EXPECT_EQ(now.author_last_error, "stream 3: reset");
  EXPECT_EQ(now.author_rendezvous_requests, 4u);
  EXPECT_EQ(now.author_stream_requests, 9u);
  EXPECT_EQ(now.sharing, session->status->snapshot());

  // Only last_error is added; request_error still holds its text from before, so the answer shows
  // that last_error wins when both are set.
  session->status->update([](contract::AuthorServiceStatus& s) { s.last_error = "Reachability check failed"; });
  EXPECT_EQ(status().author_last_error, "Reachability check failed");
}

}  // namespace
}  // namespace ruded::app
