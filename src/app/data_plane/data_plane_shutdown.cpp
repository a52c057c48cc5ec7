/*
 * Ends a run in two stages: shutdown_data_plane first takes the run out of the shared state, then
 * shutdown_transport closes what that run owned. The run pointer is moved out of `running` under
 * its lock, so of two callers at most one gets it and tears it down. Problems do not cut the stop
 * short; they are collected into one ShutdownOutcome, which map_restore_shutdown_outcome turns
 * into a refusal or a pass for a restore.
 */
#include "app/data_plane/data_plane_shutdown.hpp"

#include "app/data_plane/diagnostic_line.hpp"

namespace ruded::app {

async::awaitable<Result<void>> shutdown_transport(RunningDataPlane& running) {
  if (running.registration_canceled) running.registration_canceled->store(true);
  running.announcement_queue.reset();
  if (running.stop_signal) {
    running.stop_signal->fire();
    running.stop_signal.reset();
  }
  if (auto holder = std::move(running.holder_task)) {
    // Cancelling comes before waiting: without it, wait_all would last until the tasks ended by
    // themselves.
    holder->cancel_all();
    co_await holder->wait_all();
  }
  // Starts as success, so a run without a router reports none. A router failure is kept here while
  // the endpoint is still closed.
  Result<void> result;
  if (running.router) result = co_await running.router->shutdown();
  if (running.endpoint) co_await running.endpoint->close();
  co_return result;
}

async::awaitable<ShutdownOutcome> shutdown_data_plane(std::optional<std::uint64_t> expected_generation,
                                                      DataPlaneState& state) {
  const std::uint64_t generation = state.generation->load();
  // A caller that expects generation 4 while the counter stands at 5 leaves here with `stopped`
  // false, before any state is changed.
  if (expected_generation && *expected_generation != generation) co_return ShutdownOutcome{};
  bool was_running = false;
  {
    // The lock covers only this look. The run may be gone by the time it is taken below, which is
    // why the pointer is tested again there.
    auto running = co_await state.running->lock();
    was_running = static_cast<bool>(*running);
  }
  std::optional<std::string> save_error;
  if (was_running) {
    if (auto saved = co_await save_provider_evidence(generation, state); !saved) save_error = std::move(saved.error());
  }
  // The counter rises even when nothing runs: after 7 becomes 8, a registration job still holding
  // 7 stops at its own generation check.
  state.generation->fetch_add(1);
  {
    // Declared before the lock guard and so destroyed after it: the old registrations are freed
    // once the lock is released.
    std::map<Bytes32, ContentRegistration> taken;
    auto content = co_await state.registered_content->lock();
    taken.swap(*content);
  }
  std::shared_ptr<RunningDataPlane> taken;
  {
    auto running = co_await state.running->lock();
    taken = std::move(*running);
    *running = nullptr;
  }
  if (!taken) {
    // Reached with an error when the run vanished during the save; the failed save is still
    // reported.
    if (save_error) co_return ShutdownOutcome{ShutdownOutcome::Kind::EvidenceSaveFailed, std::move(*save_error)};
    co_return ShutdownOutcome{};
  }
  std::optional<std::string> warning;
  if (auto closed = co_await shutdown_transport(*taken); !closed) warning = closed.error().display();
  taken.reset();
  // With both problems the failed save decides the kind, so a restore refuses, and the warning
  // survives only in the text.
  if (save_error && warning) {
    co_return ShutdownOutcome{ShutdownOutcome::Kind::EvidenceSaveFailed,
                              *save_error + "; shutdown also reported: " + *warning};
  }
  if (save_error) co_return ShutdownOutcome{ShutdownOutcome::Kind::EvidenceSaveFailed, std::move(*save_error)};
  if (warning) co_return ShutdownOutcome{ShutdownOutcome::Kind::ShutdownWarning, std::move(*warning)};
  // The two returns above leave `stopped` false although the run was torn down, so callers must
  // look at the kind first.
  co_return ShutdownOutcome{ShutdownOutcome::Kind::Clean, {}, true};
}

async::awaitable<ShutdownOutcome> stop_running_data_plane(DataPlaneState& state) {
  auto operation = co_await state.operation_lock->lock();
  co_return co_await shutdown_data_plane(std::nullopt, state);
}

// A refusal does not mean that the data plane still runs: the teardown is over by then, and the
// error only keeps the restore from replacing state.
std::expected<void, std::string> map_restore_shutdown_outcome(std::string_view label, const ShutdownOutcome& outcome) {
  switch (outcome.kind) {
    case ShutdownOutcome::Kind::EvidenceSaveFailed:
      return std::unexpected(std::string(label) + " could not stop the data plane before replacing persisted state: " +
                             outcome.text);
    case ShutdownOutcome::Kind::ShutdownWarning:
      write_diagnostic_line(std::string(label) + " data-plane shutdown completed with warning: " + outcome.text);
      return {};
    case ShutdownOutcome::Kind::Clean:
      return {};
  }
  return {};
}

async::awaitable<std::expected<void, std::string>> DataPlaneStopForRestore::stop_data_plane_for_restore(
    DataPlaneState& state, std::string reason) {
  const ShutdownOutcome outcome = co_await stop_running_data_plane(state);
  co_return map_restore_shutdown_outcome(reason, outcome);
}

DataPlaneRestoreStop& data_plane_stop_for_restore() {
  static DataPlaneStopForRestore stop;
  return stop;
}

}  // namespace ruded::app
