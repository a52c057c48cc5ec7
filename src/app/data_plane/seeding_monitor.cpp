/*
 * Watches one run of the data plane and shuts it down when the seeding policy no longer allows it.
 * Each pass sleeps, confirms that the watched generation still runs, asks the policy on the
 * blocking pool, and calls the shutdown under operation_lock if the answer is no or an error.
 */
#include "app/data_plane/seeding_monitor.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

#include "app/data_plane/diagnostic_line.hpp"
#include "native/files/blocking_io.hpp"

namespace ruded::app {

namespace {

async::awaitable<bool> still_watched(const DataPlaneState& state, std::uint64_t start_generation) {
  if (state.generation->load() != start_generation) co_return false;
  auto running = co_await state.running->lock();
  co_return static_cast<bool>(*running);
}

}  // namespace

async::awaitable<std::expected<bool, std::string>> seeding_policy_allows(UnmeteredWifiCheck& wifi) {
  auto ask = [&wifi] { return wifi.is_unmetered_wifi(); };
  co_return co_await files::run_blocking_io(std::move(ask));
}

async::awaitable<void> monitor_seeding_policy(DataPlaneState state, std::uint64_t start_generation,
                                              std::shared_ptr<UnmeteredWifiCheck> wifi, SeedingShutdown shutdown,
                                              std::chrono::steady_clock::duration interval) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    // The wait comes first, so with the default interval the first check falls 15 seconds after
    // the start.
    timer.expires_after(interval);
    co_await timer.async_wait(boost::asio::use_awaitable);
    if (!co_await still_watched(state, start_generation)) co_return;
    auto allowed = co_await seeding_policy_allows(*wifi);
    if (allowed && *allowed) continue;
    if (!allowed) write_diagnostic_line("could not verify the Wi-Fi-only seeding policy: " + allowed.error());
    std::optional<std::string> warning;
    {
      auto operation = co_await state.operation_lock->lock();
      // The run may have changed while the lock was awaited; passing the watched generation lets
      // the shutdown recognise that.
      warning = co_await shutdown(start_generation);
    }
    if (!warning) co_return;
    // The stop moved the generation, so the next pass ends the task.
    write_diagnostic_line("could not stop metered Vodu & Vazu sharing: " + *warning);
  }
}

void spawn_seeding_policy_monitor(BackgroundTasks& tasks, const DataPlaneState& state, std::uint64_t start_generation,
                                  std::shared_ptr<UnmeteredWifiCheck> wifi, SeedingShutdown shutdown) {
  // The coroutine takes its state by value, so the task does not depend on the caller's reference
  // staying alive.
  tasks.spawn(monitor_seeding_policy(state, start_generation, std::move(wifi), std::move(shutdown)));
}

}  // namespace ruded::app
