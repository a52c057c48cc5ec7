// A set of background tasks owned together: spawn() starts a coroutine, cancel_all() asks
// every running one to stop (terminal cancellation through its Asio cancellation slot), and
// wait_all() suspends until none is left. Services keep their long-lived tasks (rendezvous
// handlers, announcement loops, monitors) in one, so stopping a service is
// `set.cancel_all(); co_await set.wait_all();`.
//
// Each task runs on a strand of its own over the given executor, so its cancellation is
// delivered in step with it. A task should handle its own failures; an exception that
// escapes a task ends that task only (cancellation is the expected one). Any thread may use
// the set. Destroying the set cancels what still runs and does not wait.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <memory>

#include "native/async/awaitable.hpp"

namespace ruded::async {

class TaskSet {
 public:
  explicit TaskSet(boost::asio::any_io_executor executor);
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void spawn(awaitable<void> task);
  // Cancels the tasks running now; tasks spawned later are not affected.
  void cancel_all();
  // Completes when no task is running. Cancellable (throws system_error(operation_aborted)).
  [[nodiscard]] awaitable<void> wait_all();
  [[nodiscard]] std::size_t size() const;

  struct State;

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

}  // namespace ruded::async
