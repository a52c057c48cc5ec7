#include "app/sharing/app_status.hpp"

#include <gtest/gtest.h>

#include "native/async/runtime.hpp"
#include "native/payment/wallet_networks.hpp"
#include "support/async_run.hpp"
#include "support/running_service.hpp"
#include "support/sandbox.hpp"

namespace ruded::app {
namespace {

namespace fs = std::filesystem;

class AppStatusTest : public ruded::testing::SandboxedTest {
 protected:
  records::ipc::AppStatus status() {
    auto result = ruded::testing::run_sync(runtime_, app_status(network_, root()));
    EXPECT_TRUE(result) << result.error();
    return result.value_or(records::ipc::AppStatus{});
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
  EXPECT_EQ(now.payment_config, payment::build_payment_config());
  EXPECT_EQ(now.protocol_version, 1u);

  // Any entry of that name counts, a dangling link included.
  fs::create_symlink(root() / "nowhere", root() / "author.vault");
  EXPECT_TRUE(status().publisher_exists);
}

TEST_F(AppStatusTest, ReportsTheRunningSharingWithTheRequestErrorAsFallback) {
  auto session = ruded::testing::install_running_service(network_, runtime_.executor());
  session->status->update([](records::ipc::AuthorServiceStatus& s) {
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

  session->status->update([](records::ipc::AuthorServiceStatus& s) { s.last_error = "Reachability check failed"; });
  EXPECT_EQ(status().author_last_error, "Reachability check failed");
}

}  // namespace
}  // namespace ruded::app
