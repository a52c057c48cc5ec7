// BackgroundTasks: the App's set of detached background tasks (a command starts one and
// returns without waiting for it, e.g. the data-plane registration after a publication).
// They run in one async::TaskSet over the command runtime. close() cancels them and takes no
// more; start-up calls it before the runtime goes, so the set never outlives the runtime it
// posts to, and destroying the runtime then frees whatever had not finished. Any thread may
// use it.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "native/async/awaitable.hpp"
#include "native/async/task_set.hpp"

namespace ruded::app {

class BackgroundTasks {
 public:
  explicit BackgroundTasks(boost::asio::any_io_executor executor) { tasks_.emplace(std::move(executor)); }
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Starts `task`; after close() the task is dropped without running.
  void spawn(async::awaitable<void> task) {
    std::lock_guard lock(mutex_);
    if (tasks_) tasks_->spawn(std::move(task));
  }
  // Cancels every running task and refuses later ones.
  void close() {
    std::lock_guard lock(mutex_);
    tasks_.reset();
  }
  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(mutex_);
    return tasks_ ? tasks_->size() : 0;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<async::TaskSet> tasks_;
};

}  // namespace ruded::app
