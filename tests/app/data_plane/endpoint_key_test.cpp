// The endpoint key's entry in an in-memory key store: what is kept, what is replaced, and
// what a failing store leaves behind.
#include "app/data_plane/endpoint_key.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/key_store/memory_key_store.hpp"
#include "native/async/runtime.hpp"
#include "native/data_plane/transport/data_server.hpp"
#include "native/encoding/base64.hpp"
#include "support/async_run.hpp"

namespace ruded::app {
namespace {

// Loads the endpoint secret from stores prepared in different states and compares the result with
// what the store holds afterwards. The store's write count tells a kept secret (0) from a
// generated one (1), and a second load must leave that count alone. Failing stores must return
// their error and keep their contents. The last test takes the coroutine form through a runtime
// and expects the same stored result.
std::string base64_of(std::size_t size, std::uint8_t fill) { return encoding::base64_encode(Bytes(size, fill)); }

TEST(DataPlaneEndpointKeyTest, KeepsAUsableEntryAndReplacesAnyOther) {
  const std::string kept = base64_of(32, 0x11);
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    bool replaced;
  };
  std::string stray = kept;
  // The length stays 44, so only a check of the alphabet can reject this entry.
  stray[5] = '*';
  std::string nonzero_bits = kept;
  // 32 bytes are ten groups of three plus two bytes, so character 42 carries four data bits and
  // two unused ones. Here it is 'E' (000100); 'F' (000101) sets an unused bit, and a lenient
  // decoder would still return the same 32 bytes.
  nonzero_bits[42] = 'F';  // the last group's unused bits set
  const std::vector<Case> cases = {
      {"32 bytes", kept, false},
      {"missing", std::nullopt, true},
      {"31 bytes", base64_of(31, 0x22), true},
      {"33 bytes", base64_of(33, 0x33), true},
      {"stray character", stray, true},
      {"non-zero trailing bits", nonzero_bits, true},
      {"padding left off", kept.substr(0, 43), true},
      {"empty", std::string(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryKeyStore store;
    // Seeding with put does not count as a write, as the kept case expects a count of 0.
    if (c.stored) store.put(kDataPlaneEndpointEntry, *c.stored);
    auto loaded = load_data_plane_endpoint_secret_now(store);
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_EQ(loaded->size(), 44U);
    EXPECT_EQ(loaded->view().back(), '=');
    EXPECT_TRUE(data_plane::decode_endpoint_key(loaded->view()));
    EXPECT_EQ(store.get(kDataPlaneEndpointEntry)->view(), loaded->view());
    EXPECT_EQ(store.write_count(), c.replaced ? 1U : 0U);
    if (!c.replaced) {
      EXPECT_EQ(loaded->view(), kept);
    }
    // A second start reads the same secret.
    EXPECT_EQ(load_data_plane_endpoint_secret_now(store)->view(), loaded->view());
    EXPECT_EQ(store.write_count(), c.replaced ? 1U : 0U);
  }
}

TEST(DataPlaneEndpointKeyTest, EachNewSecretIsFresh) {
  MemoryKeyStore first;
  MemoryKeyStore second;
  // Separate stores, so neither load can find the other's secret.
  EXPECT_NE(load_data_plane_endpoint_secret_now(first)->view(), load_data_plane_endpoint_secret_now(second)->view());
}

TEST(DataPlaneEndpointKeyTest, KeyStoreFailuresAreNamedAndWriteNothing) {
  const std::string kept = base64_of(32, 0x11);
  {
    MemoryKeyStore store;
    store.fail_open("the store is unreachable");
    EXPECT_EQ(load_data_plane_endpoint_secret_now(store).error(), "the store is unreachable");
    EXPECT_EQ(store.write_count(), 0U);
  }
  {
    MemoryKeyStore store;
    store.put(kDataPlaneEndpointEntry, kept);
    // A failed read must not pass for a missing entry: generating a secret then would overwrite
    // one that still exists.
    store.fail_read("The keyring holding the entry is locked");
    EXPECT_EQ(load_data_plane_endpoint_secret_now(store).error(),
              "Unlock your system keyring and try again: The keyring holding the entry is locked");
    EXPECT_EQ(store.write_count(), 0U);
    EXPECT_EQ(store.get(kDataPlaneEndpointEntry)->view(), kept);
  }
  {
    MemoryKeyStore store;
    // The store is empty, so loading gets as far as writing a new secret. Returning that secret
    // despite the failed write would give the endpoint another identity at the next start.
    store.fail_write("access denied");
    EXPECT_EQ(load_data_plane_endpoint_secret_now(store).error(), "access denied");
    EXPECT_FALSE(store.get(kDataPlaneEndpointEntry));
  }
}

TEST(DataPlaneEndpointKeyTest, RunsOnTheBlockingPool) {
  async::Runtime runtime;
  MemoryKeyStore store;
  auto loaded = testing::run_sync(runtime, load_data_plane_endpoint_secret(store));
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(store.get(kDataPlaneEndpointEntry)->view(), loaded->view());
}

}  // namespace
}  // namespace ruded::app
