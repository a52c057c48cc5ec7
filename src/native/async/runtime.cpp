#include "native/async/runtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ruded::async {

namespace detail {

// The blocking threads. A step goes to the thread that went idle last (the idle threads are
// a stack, not a queue), so steps that follow one another run on one thread, whose core still
// caches what the last one touched: the blob route's hash buffer and the pages it read. Asio's
// thread_pool woke its threads in turn, so each blob GET was hashed on a cold core, where the
// copy of a 1 MiB blob into the hash buffer took twice as long. Steps posted while every
// thread is busy wait in the order they came.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
  }
  // Steps never started are destroyed here, after the threads ended.
  ~BlockingPool() {
    stop();
    join();
  }
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Once stopped, the step is dropped unrun.
  void post(std::move_only_function<void()> step) {
    const std::lock_guard lock(mutex_);
    if (stopped_) return;
    pending_.push_back(std::move(step));
    if (!idle_.empty()) {
      Idle* last = idle_.back();
      idle_.pop_back();
      last->woken = true;
      last->wake.notify_one();
    }
  }

  // The threads end once the steps they run end; steps not started stay, unrun.
  void stop() {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
    for (Idle* idle : idle_) {
      idle->woken = true;
      idle->wake.notify_one();
    }
    idle_.clear();
  }

  [[nodiscard]] std::size_t threads() const { return threads_.size(); }

  void join() {
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  // An idle thread's wake-up, on its own stack while it waits. Woken under the mutex, so it
  // cannot end and leave before the notification is made.
  struct Idle {
    std::condition_variable wake;
    bool woken = false;
  };

  void serve() {
    Idle self;
    std::unique_lock lock(mutex_);
    while (!stopped_) {
      if (pending_.empty()) {
        self.woken = false;
        idle_.push_back(&self);
        self.wake.wait(lock, [&self] { return self.woken; });
        continue;
      }
      std::move_only_function<void()> step = std::move(pending_.front());
      pending_.pop_front();
      lock.unlock();
      step();
      step = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::deque<std::move_only_function<void()>> pending_;
  std::vector<Idle*> idle_;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

namespace {

// Attaches the blocking pool to the io_context, so run_blocking() finds it from the
// executor of the calling coroutine.
class BlockingPoolService : public boost::asio::execution_context::service {
 public:
  using key_type = BlockingPoolService;
  static inline boost::asio::execution_context::id id;

  BlockingPoolService(boost::asio::execution_context& context, BlockingPool* pool)
      : boost::asio::execution_context::service(context), pool_(pool) {}
  explicit BlockingPoolService(boost::asio::execution_context& context) : BlockingPoolService(context, nullptr) {}
  [[nodiscard]] BlockingPool* pool() const { return pool_; }

 private:
  void shutdown() override {}
  BlockingPool* pool_;
};

// Never move-assign one: Boost 1.81's move assignment copies from an lvalue and recurses
// without end. Move-construct only.
using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// One piece of blocking work. The awaiting coroutine is resumed exactly once, on its own
// executor: after the work ran, or as aborted when the pool drops the work unrun at shutdown.
struct BlockingTask {
  Handler handler;
  boost::asio::any_io_executor executor;
  std::move_only_function<void()> work;

  BlockingTask(Handler h, boost::asio::any_io_executor e, std::move_only_function<void()> w)
      : handler(std::move(h)), executor(std::move(e)), work(std::move(w)) {}
  BlockingTask(BlockingTask&&) noexcept = default;
  BlockingTask& operator=(BlockingTask&&) = delete;
  ~BlockingTask() {
    if (handler) resume(boost::asio::error::operation_aborted);
  }
  void operator()() {
    work();
    resume({});
  }
  void resume(boost::system::error_code error) {
    boost::asio::post(executor, [h = std::move(handler), error]() mutable { std::move(h)(error); });
  }
};

// The calls of one run_blocking_for_each, shared by the steps that make them. The last step
// to end, run or dropped unrun, resumes the caller.
struct ForEach {
  Handler handler;
  boost::asio::any_io_executor executor;
  std::function<void(std::size_t)> work;
  std::size_t count;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> steps_left;
  std::atomic<bool> dropped{false};
  std::mutex error_mutex;
  std::exception_ptr error;

  ForEach(Handler h, boost::asio::any_io_executor e, std::function<void(std::size_t)> w, std::size_t n,
          std::size_t steps)
      : handler(std::move(h)), executor(std::move(e)), work(std::move(w)), count(n), steps_left(steps) {}

  void run_calls() {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      try {
        work(i);
      } catch (...) {
        const std::lock_guard lock(error_mutex);
        if (!error) error = std::current_exception();
      }
    }
  }

  void step_ended() {
    if (steps_left.fetch_sub(1) != 1) return;
    const boost::system::error_code code =
        dropped ? boost::system::error_code(boost::asio::error::operation_aborted) : boost::system::error_code();
    boost::asio::post(executor, [h = std::move(handler), code]() mutable { std::move(h)(code); });
  }
};

struct ForEachStep {
  std::shared_ptr<ForEach> shared;

  explicit ForEachStep(std::shared_ptr<ForEach> s) : shared(std::move(s)) {}
  ForEachStep(ForEachStep&&) noexcept = default;
  ForEachStep& operator=(ForEachStep&&) = delete;
  // Posting the resumption fails only when it cannot allocate, which ends the program as any
  // allocation failure does.
  ~ForEachStep() {  // NOLINT(bugprone-exception-escape)
    if (!shared) return;
    shared->dropped = true;  // never ran: the pool stopped first
    shared->step_ended();
  }
  void operator()() {
    shared->run_calls();
    std::shared_ptr<ForEach> done = std::move(shared);
    done->step_ended();
  }
};

// The cores this process may run on (a taskset or cgroup limit counts).
std::size_t usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
  return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace

awaitable<void> run_on_pool(BlockingPool& pool, std::move_only_function<void()> work) {
  auto initiate = [&pool, work = std::move(work)](auto handler) mutable {
    boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
    pool.post(BlockingTask(Handler(std::move(handler)), std::move(executor), std::move(work)));
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      std::move(initiate), boost::asio::use_awaitable);
}

awaitable<BlockingPool*> current_blocking_pool() {
  auto executor = co_await boost::asio::this_coro::executor;
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  BlockingPool* pool = boost::asio::has_service<BlockingPoolService>(context)
                           ? boost::asio::use_service<BlockingPoolService>(context).pool()
                           : nullptr;
  if (pool == nullptr) throw std::logic_error("run_blocking called outside the runtime");
  co_return pool;
}

}  // namespace detail

awaitable<void> run_blocking_for_each(std::size_t count, std::function<void(std::size_t)> work) {
  if (count == 0) co_return;
  detail::BlockingPool* pool = co_await detail::current_blocking_pool();
  const std::size_t steps = std::min({count, pool->threads(), detail::usable_cores()});
  std::shared_ptr<detail::ForEach> shared;
  auto initiate = [&](auto handler) {
    boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
    shared = std::make_shared<detail::ForEach>(detail::Handler(std::move(handler)), std::move(executor),
                                               std::move(work), count, steps);
    for (std::size_t i = 0; i < steps; ++i) pool->post(detail::ForEachStep(shared));
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      std::move(initiate), boost::asio::use_awaitable);
  if (shared->error) std::rethrow_exception(shared->error);
}

std::size_t default_blocking_threads() {
  return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

struct Runtime::Impl {
  explicit Impl(const RuntimeOptions& options)
      : io(static_cast<int>(options.worker_threads)), pool(options.blocking_threads == 0 ? 1 : options.blocking_threads) {}

  // Declared first so it is destroyed last: the pools post their last completions into it.
  boost::asio::io_context io;
  detail::BlockingPool pool;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>(options)) {
  boost::asio::make_service<detail::BlockingPoolService>(impl_->io, &impl_->pool);
  impl_->work.emplace(impl_->io.get_executor());
  const std::size_t count = options.worker_threads == 0 ? 1 : options.worker_threads;
  for (std::size_t i = 0; i < count; ++i) {
    impl_->threads.emplace_back([this, i] {
      const std::string name = "ruded-rt-" + std::to_string(i);
      ::pthread_setname_np(::pthread_self(), name.c_str());
      for (;;) {
        try {
          impl_->io.run();
          return;
        } catch (const std::exception& e) {
          // A task let an exception escape its spawn point; keep serving the others.
          std::fprintf(stderr, "ruded-author: a runtime task failed: %s\n", e.what());
        }
      }
    });
  }
}

Runtime::~Runtime() {
  impl_->work.reset();
  impl_->io.stop();
  for (auto& thread : impl_->threads) thread.join();
  // Let blocking work already running finish; what never started is dropped and its
  // awaiting task is destroyed with the io_context.
  impl_->pool.stop();
  impl_->pool.join();
}

boost::asio::any_io_executor Runtime::executor() const { return impl_->io.get_executor(); }

detail::BlockingPool& Runtime::pool() { return impl_->pool; }

}  // namespace ruded::async
