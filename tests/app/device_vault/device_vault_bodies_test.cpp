// The device vault's command-table entries, called as the dispatcher calls them.
#include "app/device_vault/device_vault_commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/key_store/memory_key_store.hpp"
#include "app/shell/application.hpp"
#include "native/encoding/hex.hpp"
#include "support/async_run.hpp"
#include "support/sandbox.hpp"

namespace ruded::app {
namespace {

// Builds a whole application over a temporary directory and an in-memory key store that a test can
// also read directly.
class DeviceVaultBodiesTest : public ::testing::Test {
 protected:
  DeviceVaultBodiesTest()
      : application_(build_app(
            false, AppServices{.data_directory = dir_.path(), .executor = runtime_.executor(), .key_store = store_})) {}

  // Looks the body up by command type and runs it to completion on runtime_. Both outcomes become
  // one string: a success is its JSON inside "<ok: ...>", a failure is the bare error text.
  template <class Cmd>
  std::string call(typename Cmd::Args args = {}) {
    const auto& body = application_->bodies().get<Cmd>();
    auto result = testing::run_sync(runtime_, body(application_->app(), std::move(args)));
    return result ? "<ok: " + result->dump() + ">" : result.error();
  }

  // Declaration order matters: the constructor passes the directory, store and runtime to
  // build_app, so they must exist before application_ and be destroyed after it.
  testing::TempDir dir_;
  MemoryKeyStore store_;
  async::Runtime runtime_;
  std::unique_ptr<Application> application_;
};

// The calls share one application and build on each other: each expected answer depends on what
// the commands before it left in the store and the session.
TEST_F(DeviceVaultBodiesTest, AnswerWithTheCommandTablesResults) {
  EXPECT_EQ(call<commands::DeviceVaultStatus>(),
            R"(<ok: {"configured":false,"protected":false,"canProtect":false,"vaultExists":false}>)");
  EXPECT_EQ(call<commands::MigrateDeviceVault>({.passphrase = crypto::SecureString("typed by the user")}),
            "Create or import a vault first.");
  EXPECT_EQ(call<commands::UnlockDeviceVault>(), "No matching entry found in secure storage");
  EXPECT_EQ(call<commands::ProtectDeviceVault>(), "Unlock your vault first.");
  EXPECT_EQ(call<commands::PrepareDeviceVault>(), "<ok: null>");
  EXPECT_EQ(call<commands::DeviceVaultStatus>(),
            R"(<ok: {"configured":true,"protected":false,"canProtect":false,"vaultExists":false}>)");
  EXPECT_EQ(call<commands::UnlockDeviceVault>(), "<ok: null>");
  // The commands that take the device secret now get the one the key store holds.
  auto secret = application_->app().device_secret();
  ASSERT_TRUE(secret);
  EXPECT_TRUE(encoding::is_lower_hex64(secret->view()));
  // Has to come before the CreatePublisher call, which moves the secret away.
  EXPECT_EQ(store_.get(kVaultUnlockEntry), *secret);

  // create_publisher answers its three texts in the table's order.
  const std::string created = call<commands::CreatePublisher>({.passphrase = std::move(*secret)});
  // The values themselves are not compared, only the key names around them and the 0x that starts
  // the wallet address.
  EXPECT_TRUE(created.starts_with(R"(<ok: {"publisherId":")")) << created;
  EXPECT_NE(created.find(R"(","rootPublicKey":")"), std::string::npos) << created;
  EXPECT_NE(created.find(R"(","paymentWalletAddress":"0x)"), std::string::npos) << created;
  EXPECT_EQ(call<commands::DeviceVaultStatus>(),
            R"(<ok: {"configured":true,"protected":false,"canProtect":false,"vaultExists":true}>)");
}

}  // namespace
}  // namespace ruded::app
