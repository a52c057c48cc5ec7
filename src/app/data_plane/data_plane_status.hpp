// What the pages see of the data plane, and its stop command.
//
// data_plane_provider_snapshot holds `running` throughout and, one at a time inside it,
// registration_errors, the provider record store (pruned at the current second: a status is
// also a pruning point of the live store) and the announcement-error table. The status is
// the same record whether the page asked for it or a start answers with it.
//
// stop_data_plane never fails: every problem of the stop is its "warning".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/data_plane/data_plane_contract.hpp"
#include "app/data_plane/running_data_plane.hpp"
#include "app/state/data_plane_state.hpp"
#include "app/state/reader_network_state.hpp"
#include "native/async/awaitable.hpp"
#include "native/data_plane/provider_records.hpp"

namespace ruded::app {

inline constexpr std::size_t kMaxSeedingStatuses = 64;
inline constexpr std::string_view kStopSaveFailedPrefix =
    "Data-plane sharing stopped, but provider evidence could not be saved: ";
inline constexpr std::string_view kStopWarningPrefix = "Data-plane sharing stopped, but shutdown reported a warning: ";

// The entries with at least one fresh holder, in order, at most 64.
[[nodiscard]] std::vector<contract::SeedingStatus> collect_seeding_statuses(
    const std::vector<data_plane::SeedingEntry>& entries);

// The text under the lowest root of the run's announcement-error table.
[[nodiscard]] std::optional<std::string> announcement_error_snapshot(const RunningDataPlane& running);

[[nodiscard]] async::awaitable<contract::DataPlaneStatus> data_plane_provider_snapshot(DataPlaneState& state);

// Under the reader network's lock, then operation_lock: the shutdown, worded for the page.
[[nodiscard]] async::awaitable<contract::DataPlaneStopResult> stop_data_plane(DataPlaneState& state,
                                                                              ReaderNetworkState& reader_network);

}  // namespace ruded::app
