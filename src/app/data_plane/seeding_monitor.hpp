// The Wi-Fi-only seeding rule while the data plane runs: every 15 seconds the monitor asks
// whether the connection is unmetered Wi-Fi and stops the data plane it watches when it is
// not, or when that cannot be told (fail closed). It ends by itself once its data plane has
// been stopped by anyone (the generation moved, or nothing runs), and never stops a newer
// one. Started only for a Wi-Fi-only preference, which the author build never has.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/data_plane/unmetered_wifi.hpp"
#include "app/shell/background_tasks.hpp"
#include "app/state/data_plane_state.hpp"
#include "native/async/awaitable.hpp"

namespace ruded::app {

inline constexpr std::chrono::seconds kSeedingPolicyInterval{15};

// Stops the data plane of `expected_generation` (the shutdown with an expected generation),
// called with operation_lock held: nothing when the stop was clean, else the text of its
// warning or of its failed evidence save.
using SeedingShutdown = std::function<async::awaitable<std::optional<std::string>>(std::uint64_t expected_generation)>;

// The check on the blocking pool.
[[nodiscard]] async::awaitable<std::expected<bool, std::string>> seeding_policy_allows(UnmeteredWifiCheck& wifi);

[[nodiscard]] async::awaitable<void> monitor_seeding_policy(
    DataPlaneState state, std::uint64_t start_generation, std::shared_ptr<UnmeteredWifiCheck> wifi,
    SeedingShutdown shutdown, std::chrono::steady_clock::duration interval = kSeedingPolicyInterval);

// Starts the monitor in `tasks` and returns at once.
void spawn_seeding_policy_monitor(BackgroundTasks& tasks, const DataPlaneState& state, std::uint64_t start_generation,
                                  std::shared_ptr<UnmeteredWifiCheck> wifi, SeedingShutdown shutdown);

}  // namespace ruded::app
