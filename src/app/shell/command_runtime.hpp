// The runtime on which command tasks run: a small pool of threads behind one executor.
// The dispatcher spawns every task command on executor(); bodies never block its threads
// with file or network waits of their own. Destroying the runtime stops it and joins its
// threads; tasks still queued are dropped (their replies send the fallback answer).
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace ruded::app {

class CommandRuntime {
 public:
  explicit CommandRuntime(unsigned threads = 0);  // 0: one per core, at least 2, at most 8
  ~CommandRuntime();
  CommandRuntime(const CommandRuntime&) = delete;
  CommandRuntime& operator=(const CommandRuntime&) = delete;

  [[nodiscard]] boost::asio::any_io_executor executor();

  // Stops accepting work and joins the threads.
  void stop();

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

}  // namespace ruded::app
