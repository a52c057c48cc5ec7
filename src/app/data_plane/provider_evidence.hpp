// The provider evidence of a running data plane: the holder observations content
// registration leaves in the live store, and the save of that store to
// "data-plane-providers.cbor" (the path DataPlaneState::provider_file holds once a start
// has bound a run).
//
// save_provider_evidence writes only for the run the caller expects: true when that run
// still runs (its evidence was written, or there is no path to write to), false when the
// generation moved or nothing runs (nothing written), else the failure's text. It holds
// persistence_lock for its whole length, and running only while it copies the store, so
// the caller must not hold either; callers other than the shutdown hold operation_lock
// around it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/state/data_plane_state.hpp"
#include "native/async/awaitable.hpp"
#include "native/data_plane/transport/provider_state.hpp"
#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"

namespace ruded::app {

inline constexpr std::string_view kProviderRecordsTooLarge = "The data-plane provider records exceed their size limit.";

[[nodiscard]] async::awaitable<std::expected<bool, std::string>> save_provider_evidence(std::uint64_t generation,
                                                                                        const DataPlaneState& state);

// Under the store's lock: prunes at `now`, then records (content root, holder) observed at
// `observed_at`. The store's answer (true when a new observation was added) or its refusal.
[[nodiscard]] async::awaitable<Result<bool>> record_holder_observation(const data_plane::ProviderState& state,
                                                                       Bytes32 content_root, Bytes32 holder,
                                                                       std::uint64_t observed_at, std::uint64_t now);

}  // namespace ruded::app
