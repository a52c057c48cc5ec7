// The key store against a real gnome-keyring on a private session bus, with secret-tool as
// a second client; and without a Secret Service or a session bus, where its failures say what
// the system lacks and what to install.
#include "platform/secret_service_key_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "support/key_store_contract.hpp"
#include "support/keyring.hpp"
#include "support/sandbox.hpp"

namespace ruded::platform {
namespace {

using testing::PrivateKeyring;

class SecretServiceKeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { keyring().set_state(PrivateKeyring::State::Unlocked); }

  static PrivateKeyring& keyring() { return PrivateKeyring::instance(); }

  // A service name of the test's own, so tests sharing one keyring do not see each other.
  static std::string service() {
    return std::string("app.ruded.test.") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  static testing::ProcessResult lookup(std::string_view user) {
    return keyring().secret_tool({"lookup", "service", service(), "user", std::string(user)});
  }
};

TEST_F(SecretServiceKeyStoreTest, KeepsTheKeyStoreContract) {
  SecretServiceKeyStore store(service());
  testing::check_key_store_contract(store);
}

TEST_F(SecretServiceKeyStoreTest, SecretToolSeesTheEntryAndWritesOne) {
  SecretServiceKeyStore store(service());
  auto entry = store.open(app::kVaultUnlockEntry);
  ASSERT_TRUE(entry);
  ASSERT_TRUE((*entry)->write("0123456789abcdef"));
  const auto found = lookup(app::kVaultUnlockEntry);
  EXPECT_EQ(found.exit_code, 0) << found.err;
  EXPECT_EQ(found.out, "0123456789abcdef");
  const auto listed = keyring().secret_tool({"search", "service", service(), "user", "vault-unlock-v1"});
  EXPECT_NE(listed.out.find("label = " + service() + ": vault-unlock-v1"), std::string::npos) << listed.out;

  // An entry stored by another client under the same attributes is read back...
  const auto stored = keyring().secret_tool(
      {"store", "--label=other client", "service", service(), "user", "data-plane-endpoint-v1"}, "written elsewhere");
  ASSERT_EQ(stored.exit_code, 0) << stored.err;
  auto other = store.open(app::kDataPlaneEndpointEntry);
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)->read()->view(), "written elsewhere");

  // ...and where another client's item stands beside ours (another collection), ours is the entry.
  const auto beside = keyring().secret_tool({"store", "--label=other client", "--collection=session", "service",
                                             service(), "user", "vault-unlock-v1"},
                                            "a foreign secret");
  ASSERT_EQ(beside.exit_code, 0) << beside.err;
  const auto both = keyring().secret_tool({"search", "--all", "service", service(), "user", "vault-unlock-v1"});
  ASSERT_NE(both.out.find("a foreign secret"), std::string::npos) << both.out;
  EXPECT_EQ((*store.open(app::kVaultUnlockEntry))->read()->view(), "0123456789abcdef");
}

TEST_F(SecretServiceKeyStoreTest, ASecretThatIsNotTextIsAFailure) {
  const auto stored = keyring().secret_tool(
      {"store", "--label=binary", "service", service(), "user", "vault-unlock-v1"},
      "\xff\xfe not utf-8");
  ASSERT_EQ(stored.exit_code, 0) << stored.err;
  SecretServiceKeyStore store(service());
  auto read = (*store.open(app::kVaultUnlockEntry))->read();
  ASSERT_FALSE(read);
  EXPECT_FALSE(read.error().is_no_entry());
  EXPECT_EQ(read.error().text(), "The stored secret is not UTF-8 text");
}

// A locked keyring is a failure, never a missing entry, and locking loses nothing.
TEST_F(SecretServiceKeyStoreTest, LockedKeyringIsNotAMissingEntry) {
  SecretServiceKeyStore store(service());
  ASSERT_TRUE((*store.open(app::kVaultUnlockEntry))->write("kept across the lock"));

  keyring().set_state(PrivateKeyring::State::Locked);
  auto entry = store.open(app::kVaultUnlockEntry);
  ASSERT_TRUE(entry) << entry.error().text();
  auto read = (*entry)->read();
  ASSERT_FALSE(read);
  EXPECT_FALSE(read.error().is_no_entry());
  EXPECT_EQ(read.error().text(), "The keyring holding the entry is locked");
  // An entry the locked keyring does not hold is still just missing.
  EXPECT_TRUE((*store.open(app::kDataPlaneEndpointEntry))->read().error().is_no_entry());
  // Storing asks the keyring to unlock; its prompt ends without an unlock (the private bus
  // has no prompter, as when the user cancels it), and the failure says so plainly.
  auto written = (*entry)->write("refused");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(),
            "The system keyring stayed locked: its unlock prompt was cancelled, so nothing was stored. "
            "Unlock the keyring and try again.");

  keyring().set_state(PrivateKeyring::State::Unlocked);
  EXPECT_EQ((*store.open(app::kVaultUnlockEntry))->read()->view(), "kept across the lock");
}

TEST_F(SecretServiceKeyStoreTest, AbsentSecretServiceFailsToOpen) {
  keyring().set_state(PrivateKeyring::State::Absent);
  SecretServiceKeyStore store(service());
  auto entry = store.open(app::kVaultUnlockEntry);
  ASSERT_FALSE(entry);
  EXPECT_FALSE(entry.error().is_no_entry());
  EXPECT_EQ(entry.error().text(),
            "Couldn't reach the Secret Service: The name org.freedesktop.secrets was not provided by any .service "
            "files\nThis system has no Secret Service to keep secrets in: install the package gnome-keyring, then "
            "try again.");
}

// No session bus at all (its address names no socket): the Secret Service cannot be reached,
// and the text names the bus as what is missing. Not on the private keyring's bus, which this
// process never starts.
TEST(SecretServiceKeyStoreWithoutBus, NoSessionBusFailsToOpenAndNamesTheBus) {
  ruded::testing::TempDir dir;
  const std::string address = "unix:path=" + (dir.path() / "no-bus").string();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  SecretServiceKeyStore store("app.ruded.test.NoSessionBus");
  auto entry = store.open(app::kVaultUnlockEntry);
  ASSERT_FALSE(entry);
  EXPECT_FALSE(entry.error().is_no_entry());
  const std::string& text = entry.error().text();
  EXPECT_TRUE(text.starts_with("Couldn't reach the Secret Service: ")) << text;
  EXPECT_TRUE(text.ends_with("\nThis system has no D-Bus session bus, which the key store needs: install the "
                             "package dbus-user-session, then log out and back in."))
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

}  // namespace
}  // namespace ruded::platform
