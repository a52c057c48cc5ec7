/*
 * Checks the state objects built at start, the vault that holds the unlocked secret, and the guard
 * a command takes before it changes publisher state. Much of the state sits behind locks, which
 * the tests probe with try_lock: it answers at once instead of waiting. Coroutines are run to
 * their end with run_sync on a runtime. The guard looks at the service session, refuses if a
 * service is there, and otherwise passes the held operation lock to its caller.
 */
#include "app/state/managed_states.hpp"

#include <gtest/gtest.h>

#include "app/state/publisher_state_guard.hpp"
#include "support/async_run.hpp"
#include "support/running_service.hpp"

namespace ruded::app {
namespace {

TEST(ManagedStatesTest, StartEmpty) {
  const ManagedStates states = build_managed_states(false);
  // The first star opens the try_lock result and the second reaches the value under the lock, so a
  // null there means that no service is stored.
  auto service = states.author_network->service_session.try_lock();
  ASSERT_TRUE(service);
  EXPECT_EQ(**service, nullptr);
  EXPECT_EQ(**states.author_network->preview_session.try_lock(), nullptr);
  EXPECT_EQ(**states.author_network->wallet_send_preparation.try_lock(), nullptr);
  EXPECT_EQ(**states.author_network->staged_page_cache.try_lock(), nullptr);
  EXPECT_EQ(**states.updater->pending_update.try_lock(), nullptr);
  EXPECT_FALSE(**states.reader_network->reader_flag.try_lock());
  EXPECT_TRUE(states.native_file_read->table->reads.empty());
  EXPECT_FALSE(states.device_vault->copy_session());
  EXPECT_EQ(*states.data_plane->generation, 0u);
  EXPECT_TRUE(states.content_storage->publication_lock->try_lock());
}

TEST(ManagedStatesTest, TheRoleChoosesTheVaultFileAndTheUpdateManifest) {
  // One flag sets both the vault file and the updater role, so the two cannot disagree: false is
  // the author, true the reader.
  const ManagedStates author = build_managed_states(false);
  EXPECT_EQ(author.device_vault->vault_file_name(), "author.vault");
  EXPECT_EQ(author.updater->role_word(), "author");
  const ManagedStates reader = build_managed_states(true);
  EXPECT_EQ(reader.device_vault->vault_file_name(), "reader.vault");
  EXPECT_EQ(reader.updater->role_word(), "reader");
}

TEST(DeviceVaultTest, CommandsGetACopyOfTheUnlockedSecret) {
  async::Runtime runtime;
  DeviceVault vault(false);
  EXPECT_EQ(device_vault_passphrase(vault).error(), "Unlock your device vault first.");
  EXPECT_EQ(require_device_vault_unlocked(vault).error(), "Unlock your device vault first.");
  {
    // Replacing the session takes the writers guard as an argument, so the lock must be held
    // first. The block ends before the secret is read, which releases the guard.
    auto writers = ruded::testing::run_sync(runtime, vault.lock_writers());
    EXPECT_TRUE(writers.owns(vault));
    vault.replace_session(writers, crypto::SecureString("device secret 0123"));
    // Replaces the first secret, so the copy read below must end in 4567.
    vault.replace_session(writers, crypto::SecureString("device secret 4567"));
  }
  auto secret = device_vault_passphrase(vault);
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->view(), "device secret 4567");
  EXPECT_TRUE(require_device_vault_unlocked(vault));
}

using ruded::testing::fake_running_service;

// Each test gets a fresh state. The runtime is declared first and so destroyed last, after a state
// that may hold a service using its executor.
class PublisherStateGuardTest : public ::testing::Test {
 protected:
  async::Runtime runtime_;
  AuthorNetworkState state_;
};

TEST_F(PublisherStateGuardTest, RefusesWhileTheServiceRunsAndReleasesBothLocks) {
  **state_.service_session.try_lock() = fake_running_service(runtime_.executor());
  auto refused = ruded::testing::run_sync(runtime_, require_author_service_stopped(state_));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Stop the Author Onion Service before changing publisher state.");
  // Each probe lock is a temporary and is released at the end of its line. A refusal that kept
  // either lock would block the commands that come after it.
  EXPECT_TRUE(state_.operation_lock.try_lock());
  EXPECT_TRUE(state_.service_session.try_lock());
}

TEST_F(PublisherStateGuardTest, HandsTheHeldOperationLockToTheCaller) {
  auto guard = ruded::testing::run_sync(runtime_, require_author_service_stopped(state_));
  ASSERT_TRUE(guard);
  EXPECT_TRUE(guard->owns_lock());
  EXPECT_FALSE(state_.operation_lock.try_lock());
  // The session lock is held just for the check, so others can still reach the session while the
  // caller keeps the operation lock.
  EXPECT_TRUE(state_.service_session.try_lock());

  // A second guarded command waits until the first releases the lock.
  auto second = boost::asio::co_spawn(runtime_.executor(), require_author_service_stopped(state_),
                                      boost::asio::use_future);
  // Still pending after 20 ms means that the second call is waiting for the operation lock; the
  // unlock below lets get() return.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  guard->unlock();
  auto second_guard = second.get();
  EXPECT_TRUE(second_guard && second_guard->owns_lock());
}

}  // namespace
}  // namespace ruded::app
