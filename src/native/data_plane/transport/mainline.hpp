// What the data plane publishes on the Mainline DHT: signed-peer announcements of this
// endpoint under a content root's holder target and under a key-provider entry's target,
// and the local evidence a holder announcement leaves in the provider record store.
// The store lock is held for one store call at a time, never across the DHT wait.
#pragma once

#include "native/data_plane/transport/provider_state.hpp"

namespace ruded::data_plane {

inline constexpr std::uint64_t kHolderRecordLifetimeSeconds = 45;

// First 20 bytes of SHA-256("ruded-mainline-content-v1" || root).
[[nodiscard]] DhtTarget mainline_content_target(const Bytes32& content_root);
// First 20 bytes of SHA-256("ruded-mainline-key-v1" || first || second).
[[nodiscard]] DhtTarget mainline_key_target(const KeyProviderEntry& entry);

// Announces this endpoint as a holder of the root, then issues its own 45-second record.
[[nodiscard]] async::awaitable<Result<ProviderRecord>> publish_holder_record(ProviderState state, Bytes32 content_root,
                                                                             std::uint64_t now);
[[nodiscard]] async::awaitable<Result<void>> publish_key_provider(ProviderState state, KeyProviderEntry entry);
// Records this endpoint as a verified holder of the root, observed now.
[[nodiscard]] async::awaitable<Result<void>> refresh_local_holder_evidence(ProviderState state, Bytes32 content_root,
                                                                           std::uint64_t now);

}  // namespace ruded::data_plane
