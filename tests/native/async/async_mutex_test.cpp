/*
 * Checks that AsyncMutex hands its lock to waiters in turn, that cancellation neither loses nor
 * leaks it, and that AsyncMutexCell guards a value the same way. Each test first takes the lock
 * with try_lock outside any coroutine, then spawns tasks that queue behind it. io.poll() runs
 * those tasks until they are parked, and io.run() finishes them once the lock is released. A final
 * try_lock shows that the lock came back.
 */
#include "native/async/async_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace ruded::async {
namespace {

// A single-threaded io_context makes the interleaving of the tasks deterministic.
struct Tally {
  // Ids in the order the lock was obtained. Plain ints suffice for the counters because one thread
  // runs all the tasks.
  std::vector<int> order;
  int inside = 0;
  int max_inside = 0;
};

awaitable<void> take_and_hold(boost::asio::io_context& io, AsyncMutex& mutex, Tally& tally, int id) {
  auto guard = co_await mutex.lock();
  tally.order.push_back(id);
  // Counts itself before taking the maximum, so a lone holder records 1 and a second task inside
  // at the same time would record 2.
  tally.max_inside = std::max(tally.max_inside, ++tally.inside);
  // Held across suspensions: nobody else may get in meanwhile.
  co_await boost::asio::post(io, boost::asio::use_awaitable);
  co_await boost::asio::post(io, boost::asio::use_awaitable);
  --tally.inside;
}

TEST(AsyncMutexTest, ServesWaitersInArrivalOrderOneAtATime) {
  boost::asio::io_context io;
  AsyncMutex mutex;
  Tally tally;
  // Held from outside so that all six tasks have to queue before any of them can run its body.
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);
  for (int i = 0; i < 6; ++i) boost::asio::co_spawn(io, take_and_hold(io, mutex, tally, i), boost::asio::detached);
  io.poll();
  EXPECT_TRUE(tally.order.empty());

  // One unlock is enough for all six: each task's guard releases the lock as its coroutine ends,
  // which lets the next one in.
  holder->unlock();
  io.run();
  EXPECT_EQ(tally.order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(tally.max_inside, 1);
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutexTest, TryLockFailsWhileHeldAndNeverOvertakesAWaiter) {
  boost::asio::io_context io;
  AsyncMutex mutex;
  Tally tally;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);
  EXPECT_FALSE(mutex.try_lock());

  boost::asio::co_spawn(io, take_and_hold(io, mutex, tally, 1), boost::asio::detached);
  io.poll();
  holder->unlock();
  // The lock went straight to the waiter, which has not even resumed yet.
  EXPECT_TRUE(tally.order.empty());
  EXPECT_FALSE(mutex.try_lock());
  io.run();
  EXPECT_EQ(tally.order, std::vector<int>{1});
  EXPECT_TRUE(mutex.try_lock());
}

// Logs whether the wait ended with the lock or with operation_aborted. The name is taken by value
// so the coroutine owns it across the suspension; mutex and log are references and must outlive
// the task.
awaitable<void> lock_or_record_abort(AsyncMutex& mutex, std::vector<std::string>& log, std::string name) {
  try {
    auto guard = co_await mutex.lock();
    log.push_back(name + " locked");
  } catch (const boost::system::system_error& e) {
    log.push_back(name + (e.code() == boost::asio::error::operation_aborted ? " aborted" : " failed"));
  }
}

TEST(AsyncMutexTest, CancelledWaiterLeavesTheQueueWithoutTheLock) {
  boost::asio::io_context io;
  AsyncMutex mutex;
  std::vector<std::string> log;
  boost::asio::cancellation_signal cancel_first;
  auto holder = mutex.try_lock();
  boost::asio::co_spawn(io, lock_or_record_abort(mutex, log, "first"),
                        boost::asio::bind_cancellation_slot(cancel_first.slot(), boost::asio::detached));
  boost::asio::co_spawn(io, lock_or_record_abort(mutex, log, "second"), boost::asio::detached);
  io.poll();

  // Only "first" is bound to this signal. The lock is still held, so its wait can end only by
  // being aborted, and "second" stays queued.
  cancel_first.emit(boost::asio::cancellation_type::terminal);
  io.poll();
  EXPECT_EQ(log, std::vector<std::string>{"first aborted"});

  holder->unlock();
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"first aborted", "second locked"}));
  EXPECT_TRUE(mutex.try_lock());
}

// Once unlock has chosen a waiter, that waiter owns the lock even before it resumes. If the late
// cancellation turned this into an abort, no guard would exist to release the lock and the mutex
// would stay locked for good.
TEST(AsyncMutexTest, CancellingAfterTheGrantKeepsTheLockGranted) {
  boost::asio::io_context io;
  AsyncMutex mutex;
  std::vector<std::string> log;
  boost::asio::cancellation_signal cancel;
  auto holder = mutex.try_lock();
  boost::asio::co_spawn(io, lock_or_record_abort(mutex, log, "waiter"),
                        boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::detached));
  io.poll();
  holder->unlock();  // granted, resumption queued
  cancel.emit(boost::asio::cancellation_type::terminal);
  io.run();
  EXPECT_EQ(log, std::vector<std::string>{"waiter locked"});
  EXPECT_TRUE(mutex.try_lock());
}

awaitable<void> append_under_lock(AsyncMutexCell<std::vector<int>>& cell, int value) {
  auto guard = co_await cell.lock();
  guard->push_back(value);
}

TEST(AsyncMutexTest, CellGivesTheValueOnlyThroughItsGuard) {
  boost::asio::io_context io;
  AsyncMutexCell<std::vector<int>> cell;
  {
    auto guard = cell.try_lock();
    ASSERT_TRUE(guard);
    (*guard)->push_back(1);
    EXPECT_FALSE(cell.try_lock());
    boost::asio::co_spawn(io, append_under_lock(cell, 2), boost::asio::detached);
    io.poll();
    // The appending task is parked on the cell's lock, so its 2 is not in the vector yet; it
    // arrives after this block ends and the guard is gone.
    EXPECT_EQ((*guard)->size(), 1u);
  }
  io.run();
  auto guard = cell.try_lock();
  ASSERT_TRUE(guard);
  // The first star opens the optional from try_lock, the second goes through the guard to the
  // vector.
  EXPECT_EQ(**guard, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace ruded::async
