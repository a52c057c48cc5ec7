/*
 * Checks how a set of spawned coroutines is waited for, cancelled and torn down. The tasks sleep
 * on a timer and record how they ended in counters owned by the test. One test drives an
 * io_context by hand; the others use a Runtime, whose tasks run away from the test thread, so the
 * counters are atomic.
 */
#include "native/async/task_set.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>

#include "native/async/runtime.hpp"
#include "support/async_run.hpp"

namespace ruded::async {
namespace {

using namespace std::chrono_literals;

awaitable<void> sleep_then_count(std::chrono::milliseconds delay, std::atomic<int>& finished,
                                 std::atomic<int>& cancelled) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  try {
    co_await timer.async_wait(boost::asio::use_awaitable);
    ++finished;
  } catch (const boost::system::system_error& e) {
    // A cancelled timer wait ends with this code; another error would be counted nowhere. The
    // rethrow lets the task still end with its error.
    if (e.code() == boost::asio::error::operation_aborted) ++cancelled;
    throw;
  }
}

awaitable<void> wait_for(TaskSet& set, bool& done) {
  co_await set.wait_all();
  done = true;
}

TEST(TaskSetTest, WaitAllCompletesWhenEveryTaskHasEnded) {
  boost::asio::io_context io;
  TaskSet set(io.get_executor());
  std::atomic<int> finished = 0, cancelled = 0;
  bool done = false;
  for (int i = 0; i < 3; ++i) set.spawn(sleep_then_count(std::chrono::milliseconds(1 + i), finished, cancelled));
  // Tasks count as members from the spawn on, before the context has run anything.
  EXPECT_EQ(set.size(), 3u);
  boost::asio::co_spawn(io, wait_for(set, done), boost::asio::detached);
  io.run();
  EXPECT_TRUE(done);
  EXPECT_EQ(finished, 3);
  EXPECT_EQ(set.size(), 0u);
}

TEST(TaskSetTest, CancelAllStopsRunningTasksButNotLaterOnes) {
  Runtime runtime;
  TaskSet set(runtime.executor());
  std::atomic<int> finished = 0, cancelled = 0;
  // With sleeps of an hour, the wait below can end in reasonable time only through the
  // cancellation.
  for (int i = 0; i < 4; ++i) set.spawn(sleep_then_count(1h, finished, cancelled));
  set.cancel_all();
  testing::run_sync(runtime, set.wait_all());
  EXPECT_EQ(cancelled, 4);
  EXPECT_EQ(finished, 0);

  set.spawn(sleep_then_count(1ms, finished, cancelled));
  testing::run_sync(runtime, set.wait_all());
  EXPECT_EQ(finished, 1);
}

TEST(TaskSetTest, WaitAllOnAnEmptySetReturnsAtOnce) {
  Runtime runtime;
  TaskSet set(runtime.executor());
  testing::run_sync(runtime, set.wait_all());
  SUCCEED();
}

TEST(TaskSetTest, DestroyingTheSetCancelsItsTasks) {
  Runtime runtime;
  std::atomic<int> finished = 0, cancelled = 0;
  {
    TaskSet set(runtime.executor());
    set.spawn(sleep_then_count(1h, finished, cancelled));
  }
  // No set is left to wait on, so the counter is polled, for about one second at most (200 times 5
  // ms).
  for (int i = 0; i < 200 && cancelled == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(cancelled, 1);
}

}  // namespace
}  // namespace ruded::async
