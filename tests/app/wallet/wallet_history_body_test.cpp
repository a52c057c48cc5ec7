// author_wallet_history's entry with a stand-in for the vault's unlock: what it is told about
// the running service, the texts it passes on, and the locks it leaves free.
#include "app/wallet/wallet_commands.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/key_store/memory_key_store.hpp"
#include "app/shell/application.hpp"
#include "app/state/author_service_session.hpp"
#include "support/async_run.hpp"
#include "support/sandbox.hpp"

namespace ruded::app {
namespace {

// Each call runs to its end before returning, which keeps the lambda's captured this valid while
// the command uses it.
class WalletHistoryBodyTest : public ::testing::Test {
 protected:
  WalletHistoryBodyTest()
      : application_(build_app(
            false, AppServices{.data_directory = dir_.path(), .executor = runtime_.executor(), .key_store = store_})) {
    // Registered after build_app, so that call() finds the body with this unlock instead of the
    // one the application was built with.
    register_author_wallet_history(
        application_->bodies(),
        [this](std::filesystem::path directory, std::string_view passphrase, bool service_running)
            -> boost::asio::awaitable<std::expected<wallet::PaymentWalletSecret, std::string>> {
          seen_directory_ = std::move(directory);
          // The passphrase arrives as a view, so it is copied to stay readable after the command
          // has ended.
          seen_passphrase_ = std::string(passphrase);
          seen_running_ = service_running;
          // The publisher lock is held while the vault is read.
          held_during_unlock_ = !network().operation_lock.try_lock().has_value();
          // With refusal_ set the command ends here with that text; otherwise it receives a fixed
          // 32-byte secret and goes on to the history itself.
          if (refusal_) co_return std::unexpected(*refusal_);
          std::array<std::uint8_t, 32> bytes{};
          bytes.fill(0x51);
          co_return *wallet::PaymentWalletSecret::from_bytes(bytes);
        });
  }
  AuthorNetworkState& network() { return *application_->app().states().author_network; }
  // Runs the command to completion and folds both outcomes into one string. A success is wrapped
  // in "<ok: ...>" so it cannot pass for an error text in a comparison.
  std::string call(std::string chain_id, std::string token = "sei") {
    const auto& body = application_->bodies().get<commands::AuthorWalletHistory>();
    // The URL points at port 1 of the local machine, where nothing is expected to listen, so a
    // request that gets that far fails without leaving the machine.
    commands::AuthorWalletHistory::Args args{crypto::SecureString("device secret text"), "http://127.0.0.1:1/",
                                             std::move(chain_id), std::move(token)};
    auto result = testing::run_sync(runtime_, body(application_->app(), std::move(args)));
    return result ? "<ok: " + result->dump() + ">" : result.error();
  }

  // Declaration order matters: the directory, key store and runtime are used to build
  // application_, so they must be constructed before it and destroyed after it.
  testing::TempDir dir_;
  MemoryKeyStore store_;
  async::Runtime runtime_;
  std::unique_ptr<Application> application_;
  std::optional<std::string> refusal_;
  std::filesystem::path seen_directory_;
  std::string seen_passphrase_;
  // This flag and the next start at the opposite of what the first test expects, so its checks
  // cannot pass unless the unlock has run.
  bool seen_running_ = true;
  bool held_during_unlock_ = false;
};

TEST_F(WalletHistoryBodyTest, TheUnlockIsToldWhetherSharingRunsAndItsRefusalIsTheAnswer) {
  refusal_ = "Stop the Author Onion Service before creating this legacy wallet.";
  EXPECT_EQ(call("1329"), *refusal_);
  EXPECT_FALSE(seen_running_);
  EXPECT_TRUE(held_during_unlock_);
  EXPECT_EQ(seen_directory_, dir_.path());
  EXPECT_EQ(seen_passphrase_, "device secret text");

  // Puts a session in the shared cell, which is what turns the running flag true on the next call.
  // The guard is released when this coroutine ends, before call() starts.
  testing::run_sync(runtime_, [](AuthorNetworkState& state) -> boost::asio::awaitable<void> {
    auto session = co_await state.service_session.lock();
    *session = std::make_shared<AuthorServiceSession>();
  }(network()));
  EXPECT_EQ(call("1329"), *refusal_);
  EXPECT_TRUE(seen_running_);
  // The guard returned by try_lock is a temporary, so this probe frees the lock again at the end
  // of the statement.
  EXPECT_TRUE(network().operation_lock.try_lock().has_value()) << "released after a refusal";
}

TEST_F(WalletHistoryBodyTest, TheHistorysTextIsTheAnswerAndNoLockIsLeftHeld) {
  // Text that is not a number and empty text get the same sentence.
  const std::pair<std::string, std::string> refusals[] = {
      {"13x29", "sei"},
      {"", "sei"},
  };
  for (const auto& [chain, token] : refusals) EXPECT_EQ(call(chain, token), "Enter a valid Sei chain ID.") << chain;
  // These chain ids parse but are not 1329. A well-formed token address on another chain does not
  // help.
  const std::pair<std::string, std::string> unsupported[] = {
      {"1", "sei"},
      {"8453", "0x" + std::string(40, '1')},
  };
  for (const auto& [chain, token] : unsupported) {
    EXPECT_EQ(call(chain, token), "This build only supports Sei Pacific-1 (chain 1329 and asset SEI).") << chain;
  }
  // Chain 1329 with "sei" passes both checks and reaches the RPC request, which fails. Only the
  // prefix is compared, since the rest depends on how the connection failed.
  const std::string unreachable = call("1329");
  EXPECT_TRUE(unreachable.starts_with("payment is not final: ")) << unreachable;
  EXPECT_TRUE(network().operation_lock.try_lock().has_value());
  EXPECT_TRUE(network().service_session.try_lock().has_value());
}

// Uses the body exactly as build_app registered it, with no replacement for the unlock.
TEST(WalletHistoryBodyEntryTest, TheShellsEntryUnlocksTheAuthorVault) {
  testing::TempDir dir;
  MemoryKeyStore store;
  async::Runtime runtime;
  auto application =
      build_app(false, AppServices{.data_directory = dir.path(), .executor = runtime.executor(), .key_store = store});
  const auto& body = application->bodies().get<commands::AuthorWalletHistory>();
  // The passphrases are 11 and 12 characters long, on either side of the minimum. The second
  // passes the length check and then fails because the new directory holds no identity.
  const std::pair<std::string, std::string> cases[] = {
      {"eleven byte", "Use a passphrase of at least 12 characters."},
      {"twelve bytes", "Create or restore a publisher identity first."},
  };
  for (const auto& [passphrase, expected] : cases) {
    commands::AuthorWalletHistory::Args args{crypto::SecureString(passphrase), "http://127.0.0.1:1/", "1329", "sei"};
    auto result = testing::run_sync(runtime, body(application->app(), std::move(args)));
    EXPECT_EQ(result ? "<ok>" : result.error(), expected) << passphrase;
  }
}

}  // namespace
}  // namespace ruded::app
