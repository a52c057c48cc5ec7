// The Mainline announcement tasks of a running data plane.
//
// The holder task (run_holder_announcements) lives as long as its run: every tick (15 s, the
// first at once; ticks missed while it was busy are skipped, keeping the start's grid) it
// starts a key-provider sweep unless one still runs, then announces the next batch of at
// most 16 registered roots, eight at a time, each under a 5-second deadline, continuing from
// where the last batch ended. Between ticks it announces each root content registration
// queues, if that root is still registered. It ends when the stop signal fires (cancelling
// its sweep) or when the shutdown cancels it. When several events are ready at once, which
// is taken is chosen at random.
//
// A holder announcement's outcome ends in the run's announcement-error table: the failure
// text, or no entry after a full success (announcement, own record, local evidence). A
// key-provider announcement's failure is only a line on standard error. Nothing here fails
// outward.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "app/data_plane/running_data_plane.hpp"
#include "native/async/awaitable.hpp"
#include "native/data_plane/transport/provider_state.hpp"
#include "native/encoding/bytes.hpp"

namespace ruded::app {

inline constexpr std::size_t kHolderBatchRoots = 16;
inline constexpr std::size_t kAnnouncementsInFlight = 8;

// The tick and the per-announcement deadline; members so tests can shorten them.
struct HolderTaskTiming {
  std::chrono::steady_clock::duration tick = std::chrono::seconds(15);
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(5);
};

// roots[(cursor + i) mod size] for i < count.
[[nodiscard]] std::vector<Bytes32> select_holder_batch(const std::vector<Bytes32>& roots, std::size_t cursor,
                                                       std::size_t count);

// One holder announcement of `root` and its outcome in `errors`.
[[nodiscard]] async::awaitable<void> announce_holder_records(const data_plane::ProviderState& state,
                                                             AnnouncementErrors& errors, Bytes32 root,
                                                             std::uint64_t now, HolderTaskTiming timing = {});
// One key-provider announcement; a failure or time-out is a line on standard error.
[[nodiscard]] async::awaitable<void> announce_key_provider(const data_plane::ProviderState& state,
                                                           data_plane::KeyProviderEntry entry,
                                                           HolderTaskTiming timing = {});
// One sweep over the entries, eight at a time.
[[nodiscard]] async::awaitable<void> run_key_provider_announcements(data_plane::ProviderState state,
                                                                    std::vector<data_plane::KeyProviderEntry> entries,
                                                                    HolderTaskTiming timing);

[[nodiscard]] async::awaitable<void> run_holder_announcements(HolderTaskInputs inputs, HolderTaskTiming timing = {});

// Starts run_holder_announcements for a bound run (DataEndpointServices::holder_task).
class MainlineHolderTask final : public HolderTaskStarter {
 public:
  explicit MainlineHolderTask(HolderTaskTiming timing = {}) : timing_(timing) {}
  void start(async::TaskSet& tasks, HolderTaskInputs inputs) override;

 private:
  HolderTaskTiming timing_;
};

}  // namespace ruded::app
