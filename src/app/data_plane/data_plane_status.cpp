/*
 * Builds the pages' status record from the live run, and turns the outcome of a stop into the
 * result a page shows. The snapshot reads everything under the `running` lock, so the run cannot
 * be taken away by a shutdown halfway through. The stop goes through stop_running_data_plane and
 * only rewords what comes back.
 */
#include "app/data_plane/data_plane_status.hpp"

#include "app/data_plane/data_plane_shutdown.hpp"
#include "native/data_plane/transport/data_server.hpp"
#include "native/encoding/hex.hpp"

namespace ruded::app {

std::vector<contract::SeedingStatus> collect_seeding_statuses(const std::vector<data_plane::SeedingEntry>& entries) {
  std::vector<contract::SeedingStatus> statuses;
  for (const auto& entry : entries) {
    // Counts accepted statuses, not entries looked at: of 70 entries with 10 lacking holders, the
    // other 60 are all returned.
    if (statuses.size() == kMaxSeedingStatuses) break;
    if (entry.verified_holders == 0) continue;
    contract::SeedingStatus status;
    status.content_root = encoding::hex_encode(entry.content_root);
    status.verified_holder_count = entry.verified_holders;
    status.well_seeded_threshold = data_plane::kWellSeededHolders;
    status.well_seeded = entry.well_seeded;
    statuses.push_back(std::move(status));
  }
  return statuses;
}

std::optional<std::string> announcement_error_snapshot(const RunningDataPlane& running) {
  if (!running.announcement_errors) return std::nullopt;
  return running.announcement_errors->lowest();
}

async::awaitable<contract::DataPlaneStatus> data_plane_provider_snapshot(DataPlaneState& state) {
  contract::DataPlaneStatus status;
  auto running = co_await state.running->lock();
  // Without a run the page gets a default status, with no registration error even if the table
  // still holds one.
  if (!*running) co_return status;
  const RunningDataPlane& run = **running;
  {
    auto errors = co_await state.registration_errors->lock();
    if (!errors->empty()) status.last_registration_error = errors->begin()->second;
  }
  const data_plane::ProviderState provider_state = run.provider_state;
  // One reading of the clock serves both pruning and summary, so the two cannot disagree about
  // which records are still fresh.
  const std::uint64_t now = data_plane::unix_seconds_or_zero();
  std::vector<data_plane::SeedingEntry> summary;
  {
    auto store = co_await provider_state.provider_store->lock();
    data_plane::prune_provider_store(*store, now);
    summary = data_plane::seeding_summary(*store, now);
  }
  status.seeding = collect_seeding_statuses(summary);
  status.endpoint_id = encoding::hex_encode(run.endpoint_id);
  status.last_announcement_error = announcement_error_snapshot(run);
  status.running = true;
  co_return status;
}

async::awaitable<contract::DataPlaneStopResult> stop_data_plane(DataPlaneState& state,
                                                                ReaderNetworkState& reader_network) {
  // Taken before operation_lock, which stop_running_data_plane acquires. Code that needs both must
  // keep this order, or two tasks could wait on each other forever.
  auto network = co_await reader_network.network_lock.lock();
  const ShutdownOutcome outcome = co_await stop_running_data_plane(state);
  contract::DataPlaneStopResult result;
  switch (outcome.kind) {
    case ShutdownOutcome::Kind::Clean:
      result.stopped = outcome.stopped;
      break;
    case ShutdownOutcome::Kind::ShutdownWarning:
      // Set directly because outcome.stopped is true only for a clean teardown, while here the run
      // has ended too.
      result.stopped = true;
      result.warning = std::string(kStopWarningPrefix) + outcome.text;
      break;
    case ShutdownOutcome::Kind::EvidenceSaveFailed:
      result.stopped = true;
      result.warning = std::string(kStopSaveFailedPrefix) + outcome.text;
      break;
  }
  co_return result;
}

}  // namespace ruded::app
