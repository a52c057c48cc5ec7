#include "native/async/runtime.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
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

// Steps that follow one another go to the thread that ran the last one, whose core still
// caches what that step touched (the blob route's hash buffer, the pages it read); a pool
// that woke its threads in turn sent each step to the one idle longest, a cold core. The
// first pause lets every thread of the new pool start and wait, each later one lets the
// thread that ran a step go idle again before the next is posted.
TEST(RuntimeTest, ConsecutiveBlockingStepsRunOnTheThreadThatWentIdleLast) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2, .blocking_threads = 4});
  const auto threads = testing::run_sync(runtime, []() -> awaitable<std::vector<std::thread::id>> {
    std::vector<std::thread::id> ids;
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, 100ms);
    co_await pause.async_wait(boost::asio::use_awaitable);
    for (int i = 0; i < 12; ++i) {
      ids.push_back(co_await blocking_thread_id());
      pause.expires_after(20ms);
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    co_return ids;
  }());
  EXPECT_EQ(std::ranges::count(threads, threads.front()), std::ssize(threads));
}

// The author service hashes each blob it sends on this pool: by default it must not hold
// parallel work below one job per core.
TEST(RuntimeTest, TheDefaultBlockingPoolRunsAJobPerCoreAndAtLeastFour) {
  const std::size_t expected = std::max<std::size_t>(4, std::thread::hardware_concurrency());
  EXPECT_EQ(default_blocking_threads(), expected);
  Runtime runtime;
  // Each job waits until all `expected` have started (or two seconds pass), so a loaded
  // machine cannot make them miss each other; a smaller pool leaves the first ones waiting.
  std::atomic<int> started = 0;
  const auto job = [&] {
    ++started;
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (started.load() < static_cast<int>(expected) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    return started.load() == static_cast<int>(expected);
  };
  std::vector<std::future<bool>> met;
  for (std::size_t i = 0; i < expected; ++i) {
    met.push_back(boost::asio::co_spawn(runtime.executor(), runtime.run_blocking(job), boost::asio::use_future));
  }
  for (auto& f : met) EXPECT_TRUE(f.get());
}

// Each index once; as many at once as the pool and the process's cores allow (each call
// waits until that many have started, or two seconds pass); a call's exception reaches the
// caller after the others ran.
TEST(RuntimeTest, RunBlockingForEachSpreadsTheCallsOverThePool) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2, .blocking_threads = 3});
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const int width = std::min(3, CPU_COUNT(&set));
  constexpr std::size_t kCalls = 40;
  std::vector<std::atomic<int>> calls(kCalls);
  std::atomic<int> started = 0;
  std::atomic<bool> met = true;
  testing::run_sync(runtime, run_blocking_for_each(kCalls, [&](std::size_t i) {
                      ++calls[i];
                      if (i < static_cast<std::size_t>(width)) {
                        ++started;
                        const auto until = std::chrono::steady_clock::now() + 2s;
                        while (started.load() < width && std::chrono::steady_clock::now() < until) {
                          std::this_thread::sleep_for(1ms);
                        }
                        if (started.load() < width) met = false;
                      }
                    }));
  EXPECT_TRUE(met);
  EXPECT_TRUE(std::ranges::all_of(calls, [](const std::atomic<int>& n) { return n.load() == 1; }));

  std::atomic<int> ran = 0;
  EXPECT_THROW(testing::run_sync(runtime, run_blocking_for_each(10,
                                                                [&](std::size_t i) {
                                                                  ++ran;
                                                                  if (i == 3) throw std::runtime_error("bad page");
                                                                })),
               std::runtime_error);
  EXPECT_EQ(ran, 10);
  testing::run_sync(runtime, run_blocking_for_each(0, [](std::size_t) { std::abort(); }));
}

TEST(RuntimeTest, RunBlockingOutsideARuntimeIsRefused) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, blocking_thread_id(), boost::asio::use_future);
  io.run();
  EXPECT_THROW(future.get(), std::logic_error);
}

}  // namespace runtime_test
}  // namespace ruded::async
