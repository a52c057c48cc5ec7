/*
 * Checks that a provider state is built only when the signer's public key is the endpoint ID and
 * the given store keeps within its limits.
 */
#include "native/data_plane/transport/provider_state.hpp"

#include <gtest/gtest.h>

namespace ruded::data_plane {
namespace {

std::shared_ptr<const crypto::Ed25519SigningKey> signer_of(std::uint8_t fill) {
  Bytes32 secret{};
  secret.fill(fill);
  return std::make_shared<const crypto::Ed25519SigningKey>(secret);
}

TEST(ProviderStateTest, TheSignerMustBeTheEndpoint) {
  const auto signer = signer_of(1);
  // No DHT client is needed to build the state, so null is passed.
  EXPECT_TRUE(new_provider_state(nullptr, signer->public_key(), signer, {}));
  auto mismatch = new_provider_state(nullptr, signer_of(2)->public_key(), signer, {});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().display(), "invalid protocol object: mainline signer does not match the endpoint ID");
}

TEST(ProviderStateTest, AStoreOverItsLimitsIsRefusedWithItsOwnMessage) {
  const auto signer = signer_of(1);
  ProviderRecordStore store;
  Bytes32 root{};
  root.fill(3);
  // The first byte gives 65 different endpoints under one root, which is over the limit for
  // verified holders.
  for (std::uint8_t e = 0; e < 65; ++e) {
    Bytes32 endpoint{};
    endpoint.fill(4);
    endpoint[0] = e;
    store.verified_holders[root][endpoint] = 1;
  }
  auto state = new_provider_state(nullptr, signer->public_key(), signer, store);
  ASSERT_FALSE(state);
  // The store's own message comes through, so the caller learns which limit was exceeded.
  EXPECT_EQ(state.error().display(),
            "invalid protocol object: provider record store has too many verified holders for a content root");
}

}  // namespace
}  // namespace ruded::data_plane
