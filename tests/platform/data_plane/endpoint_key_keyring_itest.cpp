// The endpoint key against a real gnome-keyring on a private session bus, with secret-tool as
// a second client that sees what was stored.
#include "app/data_plane/endpoint_key.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "native/encoding/base64.hpp"
#include "platform/secret_service_key_store.hpp"
#include "support/keyring.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace ruded::app {
namespace {

using testing::PrivateKeyring;

class EndpointKeyKeyringTest : public ::testing::Test {
 protected:
  void SetUp() override { keyring().set_state(PrivateKeyring::State::Unlocked); }
  void TearDown() override { keyring().set_state(PrivateKeyring::State::Unlocked); }

  static PrivateKeyring& keyring() { return PrivateKeyring::instance(); }

  // A service name of the test's own, so tests sharing one keyring do not see each other.
  static std::string service() {
    return std::string("app.ruded.test.") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  static std::optional<std::string> looked_up() {
    const auto found = keyring().secret_tool({"lookup", "service", service(), "user", "data-plane-endpoint-v1"});
    if (found.exit_code != 0) return std::nullopt;
    return found.out;
  }
  static void store_elsewhere(const std::string& service_name, const std::string& text) {
    const auto stored = keyring().secret_tool(
        {"store", "--label=other client", "service", service_name, "user", "data-plane-endpoint-v1"}, text);
    ASSERT_EQ(stored.exit_code, 0) << stored.err;
  }
  static void keyring_lock(const char* what) {
    testing::ProcessOptions options;
    options.env = keyring().environment();
    const auto locked =
        testing::run_process({"/usr/bin/python3", ruded::testing::test_dir() + "/support/keyring-lock", what}, options);
    ASSERT_EQ(locked.exit_code, 0) << locked.err;
  }
};

TEST_F(EndpointKeyKeyringTest, AMissingEntryIsCreatedOnceAndKept) {
  platform::SecretServiceKeyStore store(service());
  ASSERT_FALSE(looked_up());
  auto first = load_data_plane_endpoint_secret_now(store);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->size(), 44U);
  EXPECT_EQ(looked_up(), std::string(first->view()));
  auto second = load_data_plane_endpoint_secret_now(store);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->view(), first->view());
}

// Entries stored by another client that are no such text: replaced, and the replacement is
// what every later start reads.
TEST_F(EndpointKeyKeyringTest, UnusableEntriesAreReplaced) {
  const std::string kept = encoding::base64_encode(Bytes(32, 0x5a));
  std::string non_canonical = kept;
  non_canonical[42] = 'b';  // unused bits of the last group set
  const std::vector<std::string> unusable = {encoding::base64_encode(Bytes(31, 0x5a)),
                                             encoding::base64_encode(Bytes(33, 0x5a)), non_canonical};
  for (std::size_t i = 0; i < unusable.size(); ++i) {
    SCOPED_TRACE(unusable[i]);
    const std::string own_service = service() + "." + std::to_string(i);
    store_elsewhere(own_service, unusable[i]);
    platform::SecretServiceKeyStore store(own_service);
    auto loaded = load_data_plane_endpoint_secret_now(store);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_NE(loaded->view(), unusable[i]);
    EXPECT_EQ(loaded->size(), 44U);
    auto again = load_data_plane_endpoint_secret_now(store);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->view(), loaded->view());
  }
  store_elsewhere(service(), kept);
  platform::SecretServiceKeyStore store(service());
  EXPECT_EQ(load_data_plane_endpoint_secret_now(store)->view(), kept);
}

// A keyring locked under a running daemon (as a screen lock does) and one that starts locked:
// both are named, and the entry is left as it was.
TEST_F(EndpointKeyKeyringTest, ALockedKeyringIsNamedAndNothingIsWritten) {
  const std::string kept = encoding::base64_encode(Bytes(32, 0x5a));
  store_elsewhere(service(), kept);
  platform::SecretServiceKeyStore store(service());
  keyring_lock("lock");
  auto locked = load_data_plane_endpoint_secret_now(store);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().starts_with("Unlock your system keyring and try again: ")) << locked.error();
  keyring_lock("unlock");
  EXPECT_EQ(looked_up(), kept);

  keyring().set_state(PrivateKeyring::State::Locked);
  EXPECT_EQ(load_data_plane_endpoint_secret_now(store).error(),
            "Unlock your system keyring and try again: The keyring holding the entry is locked");
  keyring().set_state(PrivateKeyring::State::Unlocked);
  EXPECT_EQ(looked_up(), kept);
}

}  // namespace
}  // namespace ruded::app
