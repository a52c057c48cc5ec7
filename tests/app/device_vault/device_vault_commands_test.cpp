// The device vault commands and the restore's secret preparation over the in-memory key
// store, whose failures can be injected; the same commands against a real gnome-keyring are
// in tests/platform/device_vault/.
#include "app/device_vault/device_vault_commands.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <string>

#include "app/device_vault/restore_secret.hpp"
#include "app/key_store/memory_key_store.hpp"
#include "native/encoding/hex.hpp"
#include "support/device_vault_fixture.hpp"

namespace ruded::app {
namespace {

using testing::TestDevice;

// Stands for a passphrase the user chose, so it is not in the 64-digit hex form that prepare
// generates.
constexpr std::string_view kUserPassphrase = "my own vault passphrase";
constexpr std::string_view kOtherSecret = "a secret that opens nothing";

// Gives every test its own key store and device. The helpers run one command to completion and
// return its std::expected unchanged, so tests compare the exact error texts.
class DeviceVaultCommandsTest : public ::testing::Test {
 protected:
  MemoryKeyStore store_;
  // Built on store_, so it must be declared after it.
  TestDevice device_{store_};

  // Each helper asks the device for storage() again, so it still works after restart().
  std::expected<DeviceVaultStatus, std::string> status() { return device_.run(device_vault_status(device_.storage())); }
  std::expected<void, std::string> prepare() { return device_.run(prepare_device_vault(device_.storage())); }
  std::expected<void, std::string> unlock() { return device_.run(unlock_device_vault(device_.storage())); }
  std::expected<void, std::string> migrate(std::string_view passphrase) {
    return device_.run(migrate_device_vault(device_.storage(), crypto::SecureString(passphrase)));
  }
  std::expected<void, std::string> protect() { return device_.run(protect_device_vault(device_.storage())); }
  std::expected<crypto::SecureString, std::string> restore_secret() {
    return device_.run(prepare_device_secret_for_restore(device_.storage()));
  }
};

// Follows one secret through its life: generated and stored by prepare, reused by a second
// prepare, then recovered from the store by unlock after a restart.
TEST_F(DeviceVaultCommandsTest, ANewDeviceGetsAHexSecretThatALaterRunUnlocks) {
  EXPECT_EQ(*status(), (DeviceVaultStatus{}));
  EXPECT_EQ(to_json(*status()).dump(),
            R"({"configured":false,"protected":false,"canProtect":false,"vaultExists":false})");

  ASSERT_TRUE(prepare());
  const auto secret = device_.session();
  ASSERT_TRUE(secret);
  EXPECT_TRUE(encoding::is_lower_hex64(*secret)) << *secret;
  EXPECT_EQ(device_.stored_secret(), secret);
  // vault_exists stays false: on this device prepare stores a secret but writes no vault file.
  EXPECT_EQ(*status(), (DeviceVaultStatus{.configured = true}));

  // Again: only unlocks, the stored value is not replaced.
  ASSERT_TRUE(prepare());
  // One write after two prepare calls proves that the second took the stored secret. Replacing it
  // would lock out any vault sealed with the first.
  EXPECT_EQ(store_.write_count(), 1u);
  EXPECT_EQ(device_.session(), secret);

  device_.write_vault(*secret);
  EXPECT_EQ(*status(), (DeviceVaultStatus{.configured = true, .vault_exists = true}));
  device_.restart();
  // The restart dropped the session while the key store kept its entry, so the passphrase is
  // unavailable until unlock reads it back.
  EXPECT_EQ(device_vault_passphrase(device_.vault()).error(), "Unlock your device vault first.");
  ASSERT_TRUE(unlock());
  EXPECT_EQ(device_.session(), secret);
}

TEST_F(DeviceVaultCommandsTest, MigrationStoresTheUsersOwnPassphraseOnlyWhenItOpensTheVault) {
  device_.write_vault(kUserPassphrase);
  // A vault exists but no secret is stored. Generating one here would store a secret that cannot
  // open the vault, so prepare refuses and leaves the case to migrate.
  EXPECT_EQ(prepare().error(), "Unlock your existing vault once to enable device storage.");

  EXPECT_EQ(migrate("not the passphrase").error(), "The publisher passphrase is incorrect.");
  // The passphrase is tried on the vault before anything is stored, so a wrong one leaves neither
  // an entry nor a session.
  EXPECT_EQ(store_.write_count(), 0u);
  EXPECT_FALSE(device_.session());

  ASSERT_TRUE(migrate(kUserPassphrase));
  EXPECT_EQ(device_.stored_secret(), std::string(kUserPassphrase));
  EXPECT_EQ(device_.session(), std::string(kUserPassphrase));
  EXPECT_EQ(device_vault_passphrase(device_.vault())->view(), kUserPassphrase);

  // Configured now: migrating again is refused even with the right passphrase.
  EXPECT_EQ(migrate(kUserPassphrase).error(), "Device storage is already configured. Unlock it instead.");
  device_.restart();
  ASSERT_TRUE(unlock());
  EXPECT_EQ(device_.session(), std::string(kUserPassphrase));
}

TEST_F(DeviceVaultCommandsTest, AnyFileNamedLikeTheVaultCountsAsOneAndMustOpen) {
  std::filesystem::create_directories(device_.data_directory());
  // The existence check looks only at the file, while migrate has to open it. An unreadable vault
  // therefore gives the same answer as a wrong passphrase.
  testing::write_file(device_.vault_path(), "");  // empty: exists, opens with nothing
  EXPECT_TRUE(status()->vault_exists);
  EXPECT_EQ(migrate(kUserPassphrase).error(), "The publisher passphrase is incorrect.");
  testing::write_file(device_.vault_path(), "ZARVAULT\x02 short");  // too short for the header
  EXPECT_EQ(migrate(kUserPassphrase).error(), "The publisher passphrase is incorrect.");
  EXPECT_EQ(store_.write_count(), 0u);
}

// Finding a stored secret is not enough: unlock and prepare also try it on the vault file, and a
// failure leaves both the session and the stored entry untouched.
TEST_F(DeviceVaultCommandsTest, AStoredSecretThatNoLongerOpensTheVaultLeavesTheSessionAsItWas) {
  ASSERT_TRUE(prepare());
  const auto secret = device_.session();
  device_.write_vault(kOtherSecret);  // the file was replaced by another vault
  EXPECT_EQ(unlock().error(), "The publisher passphrase is incorrect.");
  EXPECT_EQ(prepare().error(), "The publisher passphrase is incorrect.");
  EXPECT_EQ(device_.session(), secret);
  EXPECT_EQ(device_.stored_secret(), secret);
}

// Commands that merely consult the entry put advice about the keyring before a read failure, while
// unlock passes the store's text on bare. A failure to open the store carries no prefix for the
// four commands tried below.
TEST_F(DeviceVaultCommandsTest, KeyStoreFailuresAreWordedByWhoReads) {
  // A missing entry: unlocking answers the key store's own text.
  EXPECT_EQ(unlock().error(), "No matching entry found in secure storage");

  // Puts an entry in place first, so the failures below come from the injected read error and not
  // from a missing entry.
  store_.put(kVaultUnlockEntry, "stored secret 0123");
  store_.fail_read("The keyring holding the entry is locked");
  const std::string prefixed = "Unlock your system keyring and try again: The keyring holding the entry is locked";
  EXPECT_EQ(status().error(), prefixed);
  EXPECT_EQ(prepare().error(), prefixed);
  EXPECT_EQ(migrate(kUserPassphrase).error(), prefixed);
  EXPECT_EQ(restore_secret().error(), prefixed);
  EXPECT_EQ(unlock().error(), "The keyring holding the entry is locked");  // no prefix when unlocking
  // Clears the read failure, so that the next texts can only come from opening the store.
  store_.fail_read(std::nullopt);

  store_.fail_open("Couldn't reach the Secret Service: no bus");
  for (const auto& failed : {status().error(), prepare().error(), unlock().error(), restore_secret().error()}) {
    EXPECT_EQ(failed, "Couldn't reach the Secret Service: no bus");
  }
  EXPECT_FALSE(device_.session());
}

// The session may only be set once the store has accepted the secret. Otherwise the app could seal
// a vault with a secret that is gone after a restart.
TEST_F(DeviceVaultCommandsTest, AFailedKeyStoreWriteLeavesNoSession) {
  store_.fail_write("Cannot create an item in a locked collection");
  EXPECT_EQ(prepare().error(), "Cannot create an item in a locked collection");
  EXPECT_EQ(restore_secret().error(), "Cannot create an item in a locked collection");
  // With a vault that the passphrase does open, migrate gets past its check and reaches the
  // failing write.
  device_.write_vault(kUserPassphrase);
  EXPECT_EQ(migrate(kUserPassphrase).error(), "Cannot create an item in a locked collection");
  EXPECT_FALSE(device_.session());
  EXPECT_FALSE(device_.stored_secret());
}

// Without a session protect asks for an unlock first; with one it reports that the platform lacks
// the feature. Neither answer writes to the store or touches the session.
TEST_F(DeviceVaultCommandsTest, ProtectionIsRefusedAndChangesNothing) {
  EXPECT_EQ(protect().error(), "Unlock your vault first.");
  ASSERT_TRUE(prepare());
  const auto secret = device_.session();
  EXPECT_EQ(protect().error(),
            "Biometric unlock is not available on this platform. Your system keyring protects the vault.");
  EXPECT_EQ(store_.write_count(), 1u);
  EXPECT_EQ(device_.session(), secret);
  EXPECT_EQ(status()->is_protected, false);
  EXPECT_EQ(status()->can_protect, false);
}

// Walks through the device states in order: new, unlocked, locked without a vault, locked with
// one, and unlocked again. One write in total shows that the secret is made once and then reused.
TEST_F(DeviceVaultCommandsTest, TheRestoreSecretFollowsTheDeviceState) {
  // New device: a secret is made, stored and unlocked, and returned again while the app runs.
  auto created = restore_secret();
  ASSERT_TRUE(created);
  EXPECT_TRUE(encoding::is_lower_hex64(created->view()));
  EXPECT_EQ(device_.stored_secret(), std::string(created->view()));
  EXPECT_EQ(device_.session(), std::string(created->view()));
  EXPECT_EQ(restore_secret()->view(), created->view());
  EXPECT_EQ(store_.write_count(), 1u);

  // Configured but locked (after a restart), with or without a vault file.
  device_.restart();
  // The store already holds a secret, but the restore does not unlock it by itself; it needs the
  // session that unlock sets.
  EXPECT_EQ(restore_secret().error(), "Unlock device storage before restoring a backup.");
  device_.write_vault(created->view());
  EXPECT_EQ(restore_secret().error(), "Unlock device storage before restoring a backup.");
  ASSERT_TRUE(unlock());
  EXPECT_EQ(restore_secret()->view(), created->view());
  EXPECT_EQ(store_.write_count(), 1u);
}

TEST_F(DeviceVaultCommandsTest, TheRestoreNeverOverridesAVaultWithoutDeviceStorage) {
  device_.write_vault(kUserPassphrase);
  EXPECT_EQ(restore_secret().error(), "Unlock your existing vault once before restoring a backup.");
  EXPECT_EQ(store_.write_count(), 0u);
  EXPECT_FALSE(device_.session());
}

// Uses plain TEST because the fixture's device has the default role. In the reader role prepare
// does more than store a secret: it also writes a vault sealed with that secret.
TEST(DeviceVaultReaderRoleTest, PreparingANewReaderDeviceCreatesItsReaderVault) {
  MemoryKeyStore store;
  TestDevice device(store, /*reader_role=*/true);
  const auto storage = device.storage();
  ASSERT_TRUE(device.run(prepare_device_vault(storage)));
  const auto secret = device.session();
  ASSERT_TRUE(secret);
  EXPECT_TRUE(device.vault_opens_with(*secret)) << "reader.vault sealed with the device secret";
  const std::string file = testing::read_file(device.vault_path());

  // A reader device prepared earlier whose vault went missing gets it again on unlocking.
  std::filesystem::remove(device.vault_path());
  device.restart();
  // Storage is taken again after the restart, and the remaining calls use this one.
  const auto restarted = device.storage();
  ASSERT_TRUE(device.run(prepare_device_vault(restarted)));
  EXPECT_TRUE(device.vault_opens_with(*secret));
  // With the vault present, preparing only unlocks.
  const std::string recreated = testing::read_file(device.vault_path());
  ASSERT_TRUE(device.run(prepare_device_vault(restarted)));
  EXPECT_EQ(testing::read_file(device.vault_path()), recreated);
  // The same secret sealed twice gives different bytes. That makes the equality above meaningful:
  // had prepare sealed the vault again, the file would have changed.
  EXPECT_NE(recreated, file);
}

// Every writer of the device secret takes one lock for its whole run: however prepare calls
// and the restore's preparation overlap on a new device, exactly one secret is made, and the
// key store and the session agree on it.
TEST_F(DeviceVaultCommandsTest, ConcurrentWritersAgreeOnOneSecret) {
  // How the three runs interleave is up to the scheduler, so the race is repeated 20 times, each
  // round with a new store and device.
  for (int round = 0; round < 20; ++round) {
    MemoryKeyStore store;
    TestDevice device(store);
    const auto storage = device.storage();
    auto executor = device.runtime().executor();
    // co_spawn with use_future returns at once, so all three coroutines are started before the
    // first get() waits for one.
    auto first = boost::asio::co_spawn(executor, prepare_device_vault(storage), boost::asio::use_future);
    auto second = boost::asio::co_spawn(executor, prepare_device_vault(storage), boost::asio::use_future);
    auto third = boost::asio::co_spawn(executor, prepare_device_secret_for_restore(storage), boost::asio::use_future);
    ASSERT_TRUE(first.get());
    ASSERT_TRUE(second.get());
    // A future can be read only once, so the result is kept for the comparison below.
    auto restored = third.get();
    ASSERT_TRUE(restored);
    // Checked after all three have finished. A second write would mean that two runs had both
    // found the device new.
    EXPECT_EQ(store.write_count(), 1u);
    ASSERT_TRUE(device.stored_secret());
    EXPECT_EQ(device.session(), device.stored_secret());
    EXPECT_EQ(std::string(restored->view()), *device.stored_secret());
  }
}

}  // namespace
}  // namespace ruded::app
