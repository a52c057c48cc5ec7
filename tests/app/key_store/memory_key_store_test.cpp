/*
 * Checks the in-memory key store against the shared contract, then its injected failures. An entry
 * opened before a failure is set still meets it, so a test can switch faults on and off around one
 * handle.
 */
#include "app/key_store/memory_key_store.hpp"

#include <gtest/gtest.h>

#include "support/key_store_contract.hpp"

namespace ruded::app {
namespace {

TEST(MemoryKeyStoreTest, KeepsTheKeyStoreContract) {
  MemoryKeyStore store;
  testing::check_key_store_contract(store);
  EXPECT_EQ(store.write_count(), 3u);
}

TEST(MemoryKeyStoreTest, InjectedFailuresAreNotMissingEntries) {
  MemoryKeyStore store;
  store.put(kVaultUnlockEntry, "secret");
  auto entry = store.open(kVaultUnlockEntry);
  ASSERT_TRUE(entry);

  store.fail_read("The keyring holding the entry is locked");
  auto read = (*entry)->read();
  ASSERT_FALSE(read);
  EXPECT_FALSE(read.error().is_no_entry());
  EXPECT_EQ(read.error().text(), "The keyring holding the entry is locked");

  store.fail_write("Cannot create an item in a locked collection");
  EXPECT_EQ((*entry)->write("other").error().text(), "Cannot create an item in a locked collection");
  store.fail_read(std::nullopt);
  EXPECT_EQ((*entry)->read()->view(), "secret");  // a failed write changes nothing
  // Neither the put() that seeded the store nor the failed write counts, so the counter reflects
  // successful writes through entries.
  EXPECT_EQ(store.write_count(), 0u);

  store.fail_open("Couldn't reach the Secret Service: no bus");
  EXPECT_EQ(store.open(kVaultUnlockEntry).error().text(), "Couldn't reach the Secret Service: no bus");
}

}  // namespace
}  // namespace ruded::app
