// What every key store implementation must do, checked the same way against the in-memory
// store (unit tests) and the real Secret Service (integration tests), so the fake cannot drift
// from the real thing. Expects a store whose entries have never been written.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "app/key_store/key_store.hpp"

namespace ruded::testing {

inline void check_key_store_contract(app::KeyStore& store) {
  auto entry = store.open(app::kVaultUnlockEntry);
  ASSERT_TRUE(entry) << entry.error().text();

  // A missing entry is told apart from every other failure, with the one fixed text.
  auto missing = (*entry)->read();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_no_entry());
  EXPECT_EQ(missing.error().text(), "No matching entry found in secure storage");

  // Written, read back, replaced (not added beside the old one).
  ASSERT_TRUE((*entry)->write("first secret"));
  EXPECT_EQ((*entry)->read()->view(), "first secret");
  const std::string replacement = "p\xc3\xa4sswort \xf0\x9f\x94\x91 0123456789abcdef";  // UTF-8 kept byte for byte
  ASSERT_TRUE((*entry)->write(replacement));
  EXPECT_EQ((*entry)->read()->view(), replacement);

  // A second handle on the same entry sees it; other entry names are separate.
  auto again = store.open(app::kVaultUnlockEntry);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->read()->view(), replacement);
  auto other = store.open(app::kDataPlaneEndpointEntry);
  ASSERT_TRUE(other);
  EXPECT_TRUE((*other)->read().error().is_no_entry());
  ASSERT_TRUE((*other)->write("endpoint key"));
  EXPECT_EQ((*entry)->read()->view(), replacement);
}

}  // namespace ruded::testing
