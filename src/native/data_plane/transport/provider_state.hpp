// ProviderState: the Mainline side of a running data plane: the DHT client that carries
// signed-peer announcements, the provider record store behind its lock, the key-provider
// entries to announce, and the endpoint's ID with the Ed25519 key that signs for it. A copy
// shares the client, the store and the set.
//
// The registration side (registered_roots, registration_canceled) is built beside it by
// new_registration_state.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <set>

#include "native/async/async_mutex.hpp"
#include "native/async/awaitable.hpp"
#include "native/crypto/ed25519.hpp"
#include "native/data_plane/provider_records.hpp"
#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"

namespace ruded::data_plane {

inline constexpr std::size_t kMaxContentRoots = 32;

using DhtTarget = std::array<std::uint8_t, 20>;

// The Mainline DHT client: one operation, a signed-peer announcement of a target by the
// signer's key. Its failures carry a display text; it has no deadline of its own.
class MainlineDhtClient {
 public:
  virtual ~MainlineDhtClient() = default;
  [[nodiscard]] virtual async::awaitable<Result<void>> announce_signed_peer(
      DhtTarget target, std::shared_ptr<const crypto::Ed25519SigningKey> signer) = 0;
};

// 64 bytes in two 32-byte halves, ordered bytewise.
struct KeyProviderEntry {
  Bytes32 first{};
  Bytes32 second{};
  friend auto operator<=>(const KeyProviderEntry&, const KeyProviderEntry&) = default;
};

struct ProviderState {
  std::shared_ptr<MainlineDhtClient> dht;
  std::shared_ptr<async::AsyncMutexCell<ProviderRecordStore>> provider_store;
  std::shared_ptr<async::AsyncMutexCell<std::set<KeyProviderEntry>>> key_providers;
  Bytes32 endpoint_id{};
  std::shared_ptr<const crypto::Ed25519SigningKey> signer;
};

// Fails when the signer's public key is not the endpoint ID, or with the store's own
// validation failure.
[[nodiscard]] Result<ProviderState> new_provider_state(std::shared_ptr<MainlineDhtClient> dht,
                                                       const Bytes32& endpoint_id,
                                                       std::shared_ptr<const crypto::Ed25519SigningKey> signer,
                                                       ProviderRecordStore store);

struct RegistrationState {
  std::shared_ptr<async::AsyncMutexCell<std::set<Bytes32>>> registered_roots;  // at most kMaxContentRoots
  std::shared_ptr<std::atomic<bool>> registration_canceled;                    // set once by a stop
};
[[nodiscard]] RegistrationState new_registration_state();

}  // namespace ruded::data_plane
