/*
 * Checks that readers share the lock, that a writer holds it alone and that waiters are served in
 * the order they came. The tests take guards directly with the try calls or spawn the coroutines
 * below on an io_context that the test thread drives itself, so the order of events is repeatable.
 * The coroutines report through a Log shared by reference. The two queueing tests first hold a
 * guard of their own, let the coroutines line up during poll, then unlock and let them run.
 */
#include "native/async/rw_lock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <vector>

namespace ruded::async {
namespace {

struct Log {
  std::vector<std::string> events;
  int readers = 0;
  int writers = 0;
  bool overlap = false;  // a writer together with anyone else
};

// `name` is taken by value because the coroutine frame must own it past the first suspension.
awaitable<void> reader(boost::asio::io_context& io, AsyncRwLock& lock, Log& log, std::string name) {
  auto guard = co_await lock.read();
  ++log.readers;
  if (log.writers > 0) log.overlap = true;
  log.events.push_back(name);
  // Suspends with the guard held so that others get a turn; without it the counts would rise and
  // fall in one step and no overlap could show.
  co_await boost::asio::post(io, boost::asio::use_awaitable);
  --log.readers;
}

awaitable<void> writer(boost::asio::io_context& io, AsyncRwLock& lock, Log& log, std::string name) {
  auto guard = co_await lock.write();
  ++log.writers;
  if (log.writers > 1 || log.readers > 0) log.overlap = true;
  log.events.push_back(name);
  co_await boost::asio::post(io, boost::asio::use_awaitable);
  --log.writers;
}

TEST(AsyncRwLockTest, ReadersShareTheLock) {
  AsyncRwLock lock;
  auto first = lock.try_read();
  auto second = lock.try_read();
  EXPECT_TRUE(first && second);
  EXPECT_FALSE(lock.try_write());
  first->unlock();
  EXPECT_FALSE(lock.try_write());
  second->unlock();
  EXPECT_TRUE(lock.try_write());
}

TEST(AsyncRwLockTest, AWaitingWriterHoldsBackLaterReaders) {
  boost::asio::io_context io;
  AsyncRwLock lock;
  Log log;
  auto early_reader = lock.try_read();
  ASSERT_TRUE(early_reader);
  boost::asio::co_spawn(io, writer(io, lock, log, "w1"), boost::asio::detached);
  boost::asio::co_spawn(io, reader(io, lock, log, "r1"), boost::asio::detached);
  boost::asio::co_spawn(io, reader(io, lock, log, "r2"), boost::asio::detached);
  boost::asio::co_spawn(io, writer(io, lock, log, "w2"), boost::asio::detached);
  // Unlike run, poll returns while the coroutines are still waiting for the lock.
  io.poll();
  // The writer waits for the early reader, and the readers behind it wait for the writer,
  // even though a read lock is held right now.
  EXPECT_TRUE(log.events.empty());
  EXPECT_FALSE(lock.try_read());

  early_reader->unlock();
  io.run();
  EXPECT_EQ(log.events, (std::vector<std::string>{"w1", "r1", "r2", "w2"}));
  EXPECT_FALSE(log.overlap);
}

TEST(AsyncRwLockTest, ReadersQueuedTogetherRunTogether) {
  boost::asio::io_context io;
  AsyncRwLock lock;
  Log log;
  auto held = lock.try_write();
  int max_readers = 0;
  boost::asio::co_spawn(io, reader(io, lock, log, "r1"), boost::asio::detached);
  boost::asio::co_spawn(io, reader(io, lock, log, "r2"), boost::asio::detached);
  io.poll();
  // From here handlers run one at a time so that the count can be read between them; it reaches 2
  // if r2 enters before r1 leaves.
  held->unlock();
  while (io.run_one() > 0) max_readers = std::max(max_readers, log.readers);
  EXPECT_EQ(max_readers, 2);
}

}  // namespace
}  // namespace ruded::async
