#include "native/async/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/async_run.hpp"

namespace ruded::async {
namespace runtime_test {

using namespace std::chrono_literals;

awaitable<std::thread::id> blocking_thread_id() {
  co_return co_await run_blocking([] { return std::this_thread::get_id(); });
}

TEST(RuntimeTest, RunBlockingRunsOffTheRuntimeThreadsAndReturnsTheResult) {
  Runtime runtime;
  const auto caller = testing::run_sync(runtime, []() -> awaitable<std::thread::id> {
    co_return std::this_thread::get_id();
  }());
  const auto worker = testing::run_sync(runtime, blocking_thread_id());
  EXPECT_NE(caller, worker);

  auto moved = testing::run_sync(runtime, runtime.run_blocking([] { return std::make_unique<int>(41); }));
  EXPECT_EQ(*moved, 41);
}

awaitable<void> throw_from_blocking() {
  co_await run_blocking([] { throw std::runtime_error("disk on fire"); });
}

TEST(RuntimeTest, RunBlockingRethrowsInTheCaller) {
  Runtime runtime;
  EXPECT_THROW(testing::run_sync(runtime, throw_from_blocking()), std::runtime_error);
}

awaitable<void> occupy(std::atomic<int>& now, std::atomic<int>& peak) {
  co_await run_blocking([&] {
    const int inside = ++now;
    int seen = peak.load();
    while (inside > seen && !peak.compare_exchange_weak(seen, inside)) {
    }
    std::this_thread::sleep_for(20ms);
    --now;
  });
}

TEST(RuntimeTest, TheBlockingPoolIsBounded) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  std::atomic<int> now = 0, peak = 0;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 6; ++i) {
    done.push_back(boost::asio::co_spawn(runtime.executor(), occupy(now, peak), boost::asio::use_future));
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(peak, 2);
}

TEST(RuntimeTest, RunBlockingOutsideARuntimeIsRefused) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, blocking_thread_id(), boost::asio::use_future);
  io.run();
  EXPECT_THROW(future.get(), std::logic_error);
}

}  // namespace runtime_test
}  // namespace ruded::async
