// The device vault commands against a real gnome-keyring on a private session bus, with
// secret-tool as a second client that sees what the commands stored.
#include "app/device_vault/device_vault_commands.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <string>
#include <vector>

#include "app/device_vault/restore_secret.hpp"
#include "app/state/author_network_state.hpp"
#include "app/vaults/author_vault_access.hpp"
#include "app/vaults/create_publisher.hpp"
#include "native/encoding/hex.hpp"
#include "native/identity/publisher_identity.hpp"
#include "platform/secret_service_key_store.hpp"
#include "support/device_vault_fixture.hpp"
#include "support/keyring.hpp"

namespace ruded::app {
namespace {

using testing::PrivateKeyring;
using testing::TestDevice;

constexpr std::string_view kDeviceSecret = "5d1b2a3c4e5f60718293a4b5c6d7e8f90112233445566778899aabbccddeeff0";
constexpr std::string_view kUserPassphrase = "the passphrase I typed";

class DeviceVaultKeyringTest : public ::testing::Test {
 protected:
  void SetUp() override { keyring().set_state(PrivateKeyring::State::Unlocked); }

  static PrivateKeyring& keyring() { return PrivateKeyring::instance(); }

  // A service name per test (and per case), so the cases sharing one keyring see only their own entry.
  static std::string service(std::string_view suffix = "") {
    return std::string("app.ruded.test.") + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
           std::string(suffix);
  }

  // The entry as secret-tool finds it; nullopt when it finds none.
  static std::optional<std::string> looked_up(const std::string& service_name) {
    const auto found = keyring().secret_tool({"lookup", "service", service_name, "user", "vault-unlock-v1"});
    if (found.exit_code != 0) return std::nullopt;
    return found.out;
  }
};

// The four device states against the three commands that can change them.
TEST_F(DeviceVaultKeyringTest, TheFourDeviceStatesAgainstTheThreeCommands) {
  enum class State { NewDevice, VaultOnly, EntryOnly, Configured };
  enum class Command { Prepare, Migrate, Unlock };
  // What the entry and the session hold afterwards.
  enum class Holds { Nothing, DeviceSecret, UserPassphrase, NewSecret };
  struct Case {
    State state;
    Command command;
    std::optional<std::string_view> error;
    Holds entry;
    Holds session;
  };
  constexpr std::string_view kNoEntry = "No matching entry found in secure storage";
  constexpr std::string_view kConfigured = "Device storage is already configured. Unlock it instead.";
  const std::vector<Case> cases = {
      {State::NewDevice, Command::Prepare, std::nullopt, Holds::NewSecret, Holds::NewSecret},
      {State::NewDevice, Command::Migrate, "Create or import a vault first.", Holds::Nothing, Holds::Nothing},
      {State::NewDevice, Command::Unlock, kNoEntry, Holds::Nothing, Holds::Nothing},
      {State::VaultOnly, Command::Prepare, "Unlock your existing vault once to enable device storage.",
       Holds::Nothing, Holds::Nothing},
      {State::VaultOnly, Command::Migrate, std::nullopt, Holds::UserPassphrase, Holds::UserPassphrase},
      {State::VaultOnly, Command::Unlock, kNoEntry, Holds::Nothing, Holds::Nothing},
      {State::EntryOnly, Command::Prepare, std::nullopt, Holds::DeviceSecret, Holds::DeviceSecret},
      {State::EntryOnly, Command::Migrate, kConfigured, Holds::DeviceSecret, Holds::Nothing},
      {State::EntryOnly, Command::Unlock, std::nullopt, Holds::DeviceSecret, Holds::DeviceSecret},
      {State::Configured, Command::Prepare, std::nullopt, Holds::DeviceSecret, Holds::DeviceSecret},
      {State::Configured, Command::Migrate, kConfigured, Holds::DeviceSecret, Holds::Nothing},
      {State::Configured, Command::Unlock, std::nullopt, Holds::DeviceSecret, Holds::DeviceSecret},
  };

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    const std::string service_name = service("." + std::to_string(i));
    platform::SecretServiceKeyStore store(service_name);
    TestDevice device(store);
    if (c.state == State::EntryOnly || c.state == State::Configured) device.store_secret(kDeviceSecret);
    if (c.state == State::VaultOnly) device.write_vault(kUserPassphrase);
    if (c.state == State::Configured) device.write_vault(kDeviceSecret);

    const auto storage = device.storage();
    std::expected<void, std::string> result;
    switch (c.command) {
      case Command::Prepare: result = device.run(prepare_device_vault(storage)); break;
      case Command::Unlock: result = device.run(unlock_device_vault(storage)); break;
      case Command::Migrate: {
        // On a configured device even the right passphrase is refused.
        const std::string_view typed = c.state == State::Configured ? kDeviceSecret : kUserPassphrase;
        result = device.run(migrate_device_vault(storage, crypto::SecureString(typed)));
        break;
      }
    }
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result) << result.error();
    }

    const std::optional<std::string> entry = looked_up(service_name);
    const auto expect_holds = [&](Holds holds, const std::optional<std::string>& actual) {
      switch (holds) {
        case Holds::Nothing: EXPECT_FALSE(actual); break;
        case Holds::DeviceSecret: EXPECT_EQ(actual, std::string(kDeviceSecret)); break;
        case Holds::UserPassphrase: EXPECT_EQ(actual, std::string(kUserPassphrase)); break;
        case Holds::NewSecret:
          ASSERT_TRUE(actual);
          EXPECT_TRUE(encoding::is_lower_hex64(*actual)) << *actual;
          EXPECT_NE(*actual, kDeviceSecret);
          EXPECT_EQ(actual, entry);  // the session holds what the key store holds
          break;
      }
    };
    expect_holds(c.entry, entry);
    expect_holds(c.session, device.session());
    // The status now reports what the key store holds, the vault file unchanged.
    auto status = device.run(device_vault_status(storage));
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->configured, entry.has_value());
    EXPECT_EQ(status->vault_exists, c.state == State::VaultOnly || c.state == State::Configured);
  }
}

// Two prepare calls at once on a new device, then create_publisher with the session's
// secret: on the next start the stored secret unlocks and opens the publisher's vault.
TEST_F(DeviceVaultKeyringTest, ConcurrentPreparesLeaveAVaultThatOpensOnTheNextStart) {
  platform::SecretServiceKeyStore store(service());
  TestDevice device(store);
  const auto storage = device.storage();
  auto executor = device.runtime().executor();
  auto first = boost::asio::co_spawn(executor, prepare_device_vault(storage), boost::asio::use_future);
  auto second = boost::asio::co_spawn(executor, prepare_device_vault(storage), boost::asio::use_future);
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  const auto session = device.session();
  ASSERT_TRUE(session);
  EXPECT_EQ(looked_up(service()), session);

  AuthorNetworkState network;
  auto passphrase = device_vault_passphrase(device.vault());
  ASSERT_TRUE(passphrase);
  auto identity = device.run(create_publisher(network, device.data_directory(), std::move(*passphrase)));
  ASSERT_TRUE(identity) << identity.error();

  device.restart();
  const auto restarted = device.storage();
  ASSERT_TRUE(device.run(unlock_device_vault(restarted)));
  auto secret = device_vault_passphrase(device.vault());
  ASSERT_TRUE(secret);
  auto vault = device.run(open_author_vault(device.data_directory(), secret->view()));
  ASSERT_TRUE(vault) << vault.error();
  EXPECT_EQ(encoding::hex_encode(identity::vault_publisher_id(vault->payload)), identity->publisher_id);
}

TEST_F(DeviceVaultKeyringTest, ALockedKeyringIsNamedAndLosesNothing) {
  platform::SecretServiceKeyStore store(service());
  TestDevice device(store);
  const auto storage = device.storage();
  ASSERT_TRUE(device.run(prepare_device_vault(storage)));
  const auto secret = device.session();
  device.write_vault(*secret);
  device.restart();
  const auto restarted = device.storage();

  keyring().set_state(PrivateKeyring::State::Locked);
  EXPECT_EQ(device.run(device_vault_status(restarted)).error(),
            "Unlock your system keyring and try again: The keyring holding the entry is locked");
  EXPECT_EQ(device.run(unlock_device_vault(restarted)).error(), "The keyring holding the entry is locked");
  EXPECT_EQ(device.run(prepare_device_secret_for_restore(restarted)).error(),
            "Unlock your system keyring and try again: The keyring holding the entry is locked");
  EXPECT_FALSE(device.session());

  keyring().set_state(PrivateKeyring::State::Absent);
  const auto absent = device.run(device_vault_status(restarted));
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().starts_with("Couldn't reach the Secret Service: ")) << absent.error();

  keyring().set_state(PrivateKeyring::State::Unlocked);
  ASSERT_TRUE(device.run(unlock_device_vault(restarted)));
  EXPECT_EQ(device.session(), secret);
}

// A locked keyring that holds no entry yet: the probe sees none, and storing a new secret fails
// with the key store's plain sentence for an unlock prompt that ended without an unlock,
// leaving neither an entry nor a session.
TEST_F(DeviceVaultKeyringTest, ANewDeviceWithALockedKeyringStoresNothing) {
  platform::SecretServiceKeyStore store(service());
  TestDevice device(store);
  keyring().set_state(PrivateKeyring::State::Locked);
  const auto storage = device.storage();
  EXPECT_EQ(device.run(prepare_device_vault(storage)).error(),
            "The system keyring stayed locked: its unlock prompt was cancelled, so nothing was stored. Unlock the "
            "keyring and try again.");
  EXPECT_FALSE(device.session());
  keyring().set_state(PrivateKeyring::State::Unlocked);
  EXPECT_FALSE(looked_up(service()));
}

}  // namespace
}  // namespace ruded::app
