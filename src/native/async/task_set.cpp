/*
 * Runs coroutines as a group and resumes whoever waits for the group to become empty. A spawned
 * task is listed in a mutex-guarded map before it starts; its completion handler takes it out, and
 * the removal that empties the map resumes the listed waiters. Cancellation copies the list under
 * the mutex, then posts to each task's strand. Completion handlers share ownership of the state,
 * so tasks may end after the TaskSet is gone.
 */
#include "native/async/task_set.hpp"

#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <list>
#include <map>
#include <optional>
#include <mutex>
#include <vector>

namespace ruded::async {

namespace {

// Never move-assign one: Boost 1.81's move assignment copies from an lvalue and recurses
// without end. Move-construct only.
using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// Owned jointly by the map, the completion handler and a posted cancellation, so the signal
// outlives the coroutine listening on its slot.
struct Task {
  explicit Task(boost::asio::strand<boost::asio::any_io_executor> s) : strand(std::move(s)) {}
  boost::asio::strand<boost::asio::any_io_executor> strand;
  // Both touched only on `strand`: the task's completion runs there too, so a cancellation
  // is never emitted into a slot whose task has ended.
  boost::asio::cancellation_signal signal;
  bool done = false;
};

struct Waiter {
  // Drawn from next_id like the task ids; stays 0 for a waiter that is resumed at once and never
  // listed.
  std::uint64_t id;
  Handler handler;
  boost::asio::any_io_executor executor;
};

// Posts instead of calling the handler, so the waiting coroutine never runs inside the code that
// ended its wait.
void resume(Waiter waiter, boost::system::error_code error) {
  auto executor = waiter.executor;
  boost::asio::post(executor, [h = std::move(waiter.handler), error]() mutable { std::move(h)(error); });
}

}  // namespace

struct TaskSet::State : std::enable_shared_from_this<TaskSet::State> {
  std::mutex mutex;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::shared_ptr<Task>> tasks;
  std::list<Waiter> waiters;

  void finished(std::uint64_t id) {
    std::vector<Waiter> done;
    std::shared_ptr<Task> task;  // released after the lock
    {
      std::lock_guard lock(mutex);
      auto it = tasks.find(id);
      if (it != tasks.end()) {
        task = std::move(it->second);
        tasks.erase(it);
      }
      // Tested under the same lock as the erase: with tasks 3 and 5 running, the end of 3 resumes
      // nobody and the end of 5 resumes every waiter.
      if (tasks.empty()) {
        for (auto& w : waiters) done.push_back(std::move(w));
        waiters.clear();
      }
    }
    for (auto& w : done) resume(std::move(w), {});
  }

  // May race with finished() for the same waiter. Whichever removes it from the list under the
  // mutex resumes it and the other finds nothing, so a handler is completed once.
  void cancel_waiter(std::uint64_t id) {
    std::optional<Waiter> waiter;
    {
      std::lock_guard lock(mutex);
      auto it = std::find_if(waiters.begin(), waiters.end(), [id](const Waiter& w) { return w.id == id; });
      if (it == waiters.end()) return;
      waiter.emplace(std::move(*it));
      waiters.erase(it);
    }
    resume(std::move(*waiter), boost::asio::error::operation_aborted);
  }
};

namespace {

struct CancelWaiter {
  // Weak, so a cancellation handler left in its slot does not keep the state alive.
  std::weak_ptr<TaskSet::State> state;
  std::uint64_t id;
  void operator()(boost::asio::cancellation_type type) {
    if (type == boost::asio::cancellation_type::none) return;
    if (auto s = state.lock()) s->cancel_waiter(id);
  }
};

}  // namespace

TaskSet::TaskSet(boost::asio::any_io_executor executor)
    : executor_(std::move(executor)), state_(std::make_shared<State>()) {}

TaskSet::~TaskSet() { cancel_all(); }

void TaskSet::spawn(awaitable<void> task) {
  auto entry = std::make_shared<Task>(boost::asio::make_strand(executor_));
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->next_id++;
    // Listed before co_spawn: a task that ended first would find no entry to remove, and the one
    // added afterwards would keep wait_all() waiting forever.
    state_->tasks.emplace(id, entry);
  }
  boost::asio::co_spawn(entry->strand, std::move(task),
                        boost::asio::bind_cancellation_slot(
                            entry->signal.slot(), [state = state_, entry, id](std::exception_ptr) {
                              entry->done = true;
                              state->finished(id);
                            }));
}

void TaskSet::cancel_all() {
  std::vector<std::shared_ptr<Task>> running;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& [id, task] : state_->tasks) running.push_back(task);
  }
  for (auto& task : running) {
    boost::asio::post(task->strand, [task] {
      // The task may have ended between the copy and this step; done is then already set, as both
      // run on the strand.
      if (!task->done) task->signal.emit(boost::asio::cancellation_type::terminal);
    });
  }
}

awaitable<void> TaskSet::wait_all() {
  auto initiate = [state = state_](auto concrete_handler) {
    boost::asio::any_io_executor executor = boost::asio::get_associated_executor(concrete_handler);
    Waiter waiter{0, Handler(std::move(concrete_handler)), std::move(executor)};
    {
      // Checking for tasks and listing the waiter share one lock; otherwise the last task could
      // end in between and leave the waiter asleep.
      std::lock_guard lock(state->mutex);
      if (!state->tasks.empty()) {
        waiter.id = state->next_id++;
        auto slot = waiter.handler.get_cancellation_slot();
        if (slot.is_connected()) slot.template emplace<CancelWaiter>(state, waiter.id);
        state->waiters.push_back(std::move(waiter));
        return;
      }
    }
    resume(std::move(waiter), {});
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      std::move(initiate), boost::asio::use_awaitable);
}

std::size_t TaskSet::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->tasks.size();
}

}  // namespace ruded::async
