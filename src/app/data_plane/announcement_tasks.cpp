/*
 * Keeps a run's holder roots and key providers announced on Mainline from one event loop.
 * run_holder_announcements collects the events that are ready, handles one and looks again, so a
 * long batch delays the stop and the queue until it ends. Queued roots and tick batches both go
 * through announce_holder_records; key providers go out in a sweep of their own that the loop
 * doesn't wait for. The sets are copied or tested under their locks, which are released before
 * announcing starts.
 */
#include "app/data_plane/announcement_tasks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <random>
#include <string>
#include <utility>

#include "app/data_plane/diagnostic_line.hpp"
#include "native/async/deadline.hpp"
#include "native/async/task_set.hpp"
#include "native/data_plane/transport/data_server.hpp"
#include "native/data_plane/transport/mainline.hpp"

namespace ruded::app {

namespace {

using std::chrono::steady_clock;

// Fractions are cut off: 5 s prints as "5", a deadline shortened to 500 ms as "0".
std::string whole_seconds(steady_clock::duration duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

// One of `width` workers taking the next item until none is left.
template <class Item, class Announce>
async::awaitable<void> bounded_worker(const std::vector<Item>& items, std::size_t& next, Announce& announce) {
  // All workers share `next`. No suspension lies between the test and the increment, so workers
  // interleaved on one executor can't take the same index or run past the end.
  while (next < items.size()) {
    const Item item = items[next++];
    co_await announce(item);
  }
}

// Runs announce(item) for every item in order, at most `width` at a time, interleaved on
// the calling task's executor; finishing one starts the next. Cancelling the caller cancels
// all of them.
template <class Item, class Announce>
async::awaitable<void> announce_bounded(const std::vector<Item>& items, std::size_t width, Announce announce) {
  if (items.empty()) co_return;
  const auto executor = co_await boost::asio::this_coro::executor;
  // The workers hold references to `next`, `announce` and `items`, so this frame must outlive
  // them; that is why the wait below is for all of them.
  std::size_t next = 0;
  using Op = decltype(boost::asio::co_spawn(executor, bounded_worker(items, next, announce), boost::asio::deferred));
  std::vector<Op> workers;
  for (std::size_t i = 0; i < std::min(width, items.size()); ++i) {
    workers.push_back(boost::asio::co_spawn(executor, bounded_worker(items, next, announce), boost::asio::deferred));
  }
  auto done = co_await boost::asio::experimental::make_parallel_group(std::move(workers))
                  .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
  (void)done;
  // A worker's exception arrives as a value in `done`, so a cancelled group looks like a normal
  // completion. Throwing here stops the caller from carrying on as if the batch had finished.
  auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

template <class T>
async::awaitable<std::vector<T>> copy_all(async::AsyncMutexCell<std::set<T>>& cell) {
  auto guard = co_await cell.lock();
  co_return std::vector<T>(guard->begin(), guard->end());
}

}  // namespace

std::vector<Bytes32> select_holder_batch(const std::vector<Bytes32>& roots, std::size_t cursor, std::size_t count) {
  std::vector<Bytes32> batch;
  if (roots.empty()) return batch;
  batch.reserve(count);
  // With 20 roots and a count of 16, cursor 16 gives roots 16 to 19, then 0 to 11. A count above
  // the number of roots would repeat some, so the caller caps it.
  for (std::size_t i = 0; i < count; ++i) batch.push_back(roots[(cursor + i) % roots.size()]);
  return batch;
}

async::awaitable<void> announce_holder_records(const data_plane::ProviderState& state, AnnouncementErrors& errors,
                                               Bytes32 root, std::uint64_t now, HolderTaskTiming timing) {
  auto publish = data_plane::publish_holder_record(state, root, now);
  auto published = co_await async::with_deadline(std::move(publish), timing.deadline);
  // The outer value is missing when the deadline passed; the inner one carries the publish error.
  // Each failure returns before clear(), so its text stays in the table.
  if (!published) {
    errors.record(root, "Mainline announcement timed out after " + whole_seconds(timing.deadline) + " seconds");
    co_return;
  }
  if (!*published) {
    errors.record(root, "Mainline announcement failed: " + published->error().display());
    co_return;
  }
  // Reached only after a successful publish, and not covered by the deadline.
  auto refresh = data_plane::refresh_local_holder_evidence(state, root, now);
  if (auto refreshed = co_await std::move(refresh); !refreshed) {
    errors.record(root, "Local holder evidence refresh failed: " + refreshed.error().display());
    co_return;
  }
  errors.clear(root);
}

async::awaitable<void> announce_key_provider(const data_plane::ProviderState& state, data_plane::KeyProviderEntry entry,
                                             HolderTaskTiming timing) {
  auto publish = data_plane::publish_key_provider(state, entry);
  auto published = co_await async::with_deadline(std::move(publish), timing.deadline);
  if (!published) {
    write_diagnostic_line("data-plane Mainline key-provider announcement timed out after " +
                          whole_seconds(timing.deadline) + " seconds");
  } else if (!*published) {
    write_diagnostic_line("data-plane Mainline key-provider announcement failed: " + published->error().display());
  }
}

async::awaitable<void> run_key_provider_announcements(data_plane::ProviderState state,
                                                      std::vector<data_plane::KeyProviderEntry> entries,
                                                      HolderTaskTiming timing) {
  // The sweep outlives the tick that spawned it, so `state` and `entries` are parameters by value;
  // awaiting here keeps them alive for the workers' references.
  co_await announce_bounded(entries, kAnnouncementsInFlight,
                            [&state, timing](const data_plane::KeyProviderEntry& entry) {
                              return announce_key_provider(state, entry, timing);
                            });
}

async::awaitable<void> run_holder_announcements(HolderTaskInputs inputs, HolderTaskTiming timing) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto executor = co_await boost::asio::this_coro::executor;
  const auto start = steady_clock::now();
  auto next_tick = start;  // the first tick is due at once
  // An index into the sorted copy of the roots, not a root: registrations between ticks can shift
  // where the next batch begins.
  std::size_t cursor = 0;
  async::TaskSet key_sweeps(executor);
  std::minstd_rand random(std::random_device{}());
  AnnouncementReceiver& queue = *inputs.queue;

  for (;;) {
    enum class Event { Queued, Tick, Stop };
    std::vector<Event> ready;
    if (queue.size() > 0) ready.push_back(Event::Queued);
    if (steady_clock::now() >= next_tick) ready.push_back(Event::Tick);
    if (inputs.stop->fired()) ready.push_back(Event::Stop);
    if (ready.empty()) {
      boost::asio::steady_timer timer(executor, next_tick);
      // A closed, empty queue yields no event: only ticks and the stop are waited for.
      if (queue.drained()) {
        (void)co_await (timer.async_wait(boost::asio::use_awaitable) || inputs.stop->wait());
      } else {
        (void)co_await (timer.async_wait(boost::asio::use_awaitable) || queue.wait_for_item() || inputs.stop->wait());
      }
      // Which wait ended doesn't matter, as the next pass tests every condition again.
      continue;
    }
    // No event has a fixed priority.
    switch (ready[std::uniform_int_distribution<std::size_t>(0, ready.size() - 1)(random)]) {
      case Event::Stop:
        key_sweeps.cancel_all();
        co_await key_sweeps.wait_all();
        co_return;
      case Event::Queued: {
        const auto root = queue.try_next();
        if (!root) break;
        // Carries the answer out of the lock's scope, so registration isn't blocked while the
        // announcement runs.
        bool registered = false;
        {
          auto roots = co_await inputs.registered_roots->lock();
          registered = roots->contains(*root);
        }
        // Roots unregistered since they were queued are dropped.
        if (registered) {
          co_await announce_holder_records(inputs.provider_state, *inputs.announcement_errors, *root,
                                           data_plane::unix_seconds_or_zero(), timing);
        }
        break;
      }
      case Event::Tick: {
        if (key_sweeps.size() == 0) {
          auto entries = co_await copy_all(*inputs.provider_state.key_providers);
          key_sweeps.spawn(run_key_provider_announcements(inputs.provider_state, std::move(entries), timing));
        }
        const auto roots = co_await copy_all(*inputs.registered_roots);
        if (!roots.empty()) {
          const std::size_t count = std::min(roots.size(), kHolderBatchRoots);
          const auto batch = select_holder_batch(roots, cursor, count);
          // With 20 roots the cursor goes 0, 16, 12, 8. If the set has shrunk below the cursor,
          // the modulo brings it back into range.
          cursor = (cursor + count) % roots.size();
          const std::uint64_t now = data_plane::unix_seconds_or_zero();
          co_await announce_bounded(batch, kAnnouncementsInFlight, [&inputs, now, timing](const Bytes32& root) {
            return announce_holder_records(inputs.provider_state, *inputs.announcement_errors, root, now, timing);
          });
        }
        // Ticks missed meanwhile are skipped: the next one is the grid's next point ahead.
        const auto elapsed = steady_clock::now() - start;
        // The division yields whole ticks: 32 s after the start with a 15 s tick gives 2, so the
        // next is due at 45 s. Exactly 30 s also gives 45 s, so the result lies after the measured
        // time.
        next_tick = start + (elapsed / timing.tick + 1) * timing.tick;
        break;
      }
    }
  }
}

void MainlineHolderTask::start(async::TaskSet& tasks, HolderTaskInputs inputs) {
  tasks.spawn(run_holder_announcements(std::move(inputs), timing_));
}

}  // namespace ruded::app
