// Content registration: makes one content set servable by the running data plane, and the
// bookkeeping around it.
//
// register_content_blobs loads and verifies every blob of the set (single flight, through
// the data server's cache), authorises the blob IDs under the content root, enters the root
// among the run's registered roots (at most 32), records this endpoint as a verified holder,
// queues a Mainline announcement, keeps a ContentRegistration (when `prefetched` is given)
// and saves the provider evidence. It acts only for the run of the caller's generation: a
// stop or restart on the way ends it with false and nothing announced, recorded or saved
// for a newer run. A failure ends it with its display text; nothing done before is undone
// (a failure before the commit leaves no authorisation and no root behind).
//
// Bookkeeping: record_registration_skip keeps the latest failure text per 32-byte key and
// prints it once ("data-plane registration skipped: <text>"), clear_registration_skip
// removes it, check_registration_room answers whether a root could be registered now
// (nullopt: not the expected run), unregister_content_root withdraws a root and saves the
// evidence. All of them do nothing for a run that is gone.
//
// Locks: the callers serialise room making, unregistration and registration of one root
// with DataPlaneState::registration_lock; these routines take operation_lock themselves
// (around the evidence save), so a caller must not hold it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/data_plane_state.hpp"
#include "native/async/async_mutex.hpp"
#include "native/async/awaitable.hpp"
#include "native/data_plane/content_descriptor.hpp"
#include "native/data_plane/transport/data_server_context.hpp"
#include "native/data_plane/transport/provider_state.hpp"
#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"

namespace ruded::app {

inline constexpr std::string_view kRegistrationCanceled = "data-plane registration canceled";
inline constexpr std::string_view kRegistrationSkippedLine = "data-plane registration skipped: ";

// A registration's copy of the run's shared handles: it shares, not duplicates, them.
struct RegistrationHandles {
  RegistrationHandles() = default;  // not an aggregate (awaitable.hpp)
  data_plane::DataServerContext server;
  data_plane::ProviderState provider_state;
  std::shared_ptr<async::AsyncMutexCell<std::set<Bytes32>>> registered_roots;
  std::shared_ptr<std::atomic<bool>> registration_canceled;
};

// Network error "data-plane registration canceled" once the run is being stopped.
[[nodiscard]] Result<void> ensure_registration_not_canceled(const RegistrationHandles& handles);

// True: registered and the evidence saved. False: not the expected run at the start, at the
// announcement or at the save. `prefetched`: false for published content, true for
// prefetched cache content, nullopt for no ContentRegistration at all.
[[nodiscard]] async::awaitable<std::expected<bool, std::string>> register_content_blobs(
    Bytes32 content_root, std::vector<data_plane::ContentDescriptor> descriptors, std::uint64_t generation,
    const DataPlaneState& state, std::optional<bool> prefetched);

[[nodiscard]] async::awaitable<void> record_registration_skip(std::string message, const DataPlaneState& state,
                                                              std::uint64_t generation, Bytes32 key);
[[nodiscard]] async::awaitable<void> clear_registration_skip(const DataPlaneState& state, std::uint64_t generation,
                                                             Bytes32 key);
[[nodiscard]] async::awaitable<std::optional<bool>> check_registration_room(const DataPlaneState& state,
                                                                            std::uint64_t generation,
                                                                            Bytes32 content_root);
// False when the run is gone or the root is not registered (nothing changed then). Else the
// listed blob IDs lose their authorisation under the root, the root, its own holder
// observation, own provider record, ContentRegistration and failure text go, and the
// evidence is saved: true, or the save's failure text (the root stays withdrawn).
[[nodiscard]] async::awaitable<std::expected<bool, std::string>> unregister_content_root(Bytes32 content_root,
                                                                                         std::vector<Bytes32> blob_ids,
                                                                                         std::uint64_t generation,
                                                                                         const DataPlaneState& state);

}  // namespace ruded::app
