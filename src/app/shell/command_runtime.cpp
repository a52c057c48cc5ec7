/*
 * Keeps the Boost.Asio thread pool behind a private struct, so the header needs only the executor
 * type.
 */
#include "app/shell/command_runtime.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/thread_pool.hpp>

namespace ruded::app {

struct CommandRuntime::Pool {
  explicit Pool(unsigned threads) : pool(threads) {}
  boost::asio::thread_pool pool;
};

CommandRuntime::CommandRuntime(unsigned threads) {
  // hardware_concurrency may return 0 when the count is unknown; the clamp makes that 2, and 16
  // becomes 8.
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 2U, 8U);
  pool_ = std::make_unique<Pool>(threads);
}

CommandRuntime::~CommandRuntime() { stop(); }

boost::asio::any_io_executor CommandRuntime::executor() { return pool_->pool.get_executor(); }

void CommandRuntime::stop() {
  pool_->pool.stop();
  pool_->pool.join();
}

}  // namespace ruded::app
