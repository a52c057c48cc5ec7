/*
 * Checks that permits are handed out in the order they were asked for and that closing ends the
 * waits. Waiters are coroutines on an io_context driven by the test; each logs its outcome and
 * moves a granted permit into a vector of the test's. The log gives the order of service, and
 * `available` gives the permits left.
 */
#include "native/async/semaphore.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

namespace ruded::async {
namespace {

// The permit is moved out to `kept` because it would otherwise go back to the semaphore when the
// coroutine ends, and a later waiter could be served from it.
awaitable<void> acquire_and_keep(AsyncSemaphore& semaphore, std::size_t count, std::vector<std::string>& log,
                                 std::vector<AsyncSemaphore::Permit>& kept, std::string name) {
  auto permit = co_await semaphore.acquire(count);
  if (!permit) {
    log.push_back(name + " closed");
    co_return;
  }
  log.push_back(name + " got " + std::to_string(permit->count()));
  kept.push_back(std::move(*permit));
}

TEST(AsyncSemaphoreTest, ALargeRequestAtTheHeadIsNotOvertaken) {
  boost::asio::io_context io;
  AsyncSemaphore semaphore(3);
  std::vector<std::string> log;
  std::vector<AsyncSemaphore::Permit> kept;
  auto first = semaphore.try_acquire(2);
  ASSERT_TRUE(first);
  boost::asio::co_spawn(io, acquire_and_keep(semaphore, 2, log, kept, "big"), boost::asio::detached);
  boost::asio::co_spawn(io, acquire_and_keep(semaphore, 1, log, kept, "small"), boost::asio::detached);
  io.poll();
  // One permit is free, but "big" is first in line.
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(semaphore.available(), 1u);
  // One permit would be enough here, but the try call respects the queue too.
  EXPECT_EQ(semaphore.try_acquire(1).error(), SemaphoreError::NoPermits);

  first->release();
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"big got 2", "small got 1"}));
  // The release makes 3 permits free: "big" takes 2 and "small" the last one.
  EXPECT_EQ(semaphore.available(), 0u);
  kept.clear();
  EXPECT_EQ(semaphore.available(), 3u);
}

TEST(AsyncSemaphoreTest, CloseEndsWaitsAndRefusesLaterAcquires) {
  boost::asio::io_context io;
  AsyncSemaphore semaphore(1);
  std::vector<std::string> log;
  std::vector<AsyncSemaphore::Permit> kept;
  auto held = semaphore.try_acquire();
  ASSERT_TRUE(held);
  boost::asio::co_spawn(io, acquire_and_keep(semaphore, 1, log, kept, "a"), boost::asio::detached);
  boost::asio::co_spawn(io, acquire_and_keep(semaphore, 1, log, kept, "b"), boost::asio::detached);
  io.poll();

  semaphore.close();
  io.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"a closed", "b closed"}));
  EXPECT_TRUE(semaphore.closed());
  EXPECT_EQ(semaphore.try_acquire().error(), SemaphoreError::Closed);
  // Both coroutines have ended, so poll ran out of work and stopped the context; without a
  // restart, run would return before "late" started.
  io.restart();
  boost::asio::co_spawn(io, acquire_and_keep(semaphore, 1, log, kept, "late"), boost::asio::detached);
  io.run();
  EXPECT_EQ(log.back(), "late closed");

  // A permit held across the close is returned normally.
  held->release();
  EXPECT_EQ(semaphore.available(), 1u);
  EXPECT_TRUE(kept.empty());
}

}  // namespace
}  // namespace ruded::async
