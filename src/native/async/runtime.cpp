#include "native/async/runtime.hpp"

#include <pthread.h>

#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ruded::async {

namespace detail {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads) : pool_(threads) {}
  boost::asio::thread_pool& pool() { return pool_; }

 private:
  boost::asio::thread_pool pool_;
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

}  // namespace

awaitable<void> run_on_pool(BlockingPool& pool, std::move_only_function<void()> work) {
  auto initiate = [&pool, work = std::move(work)](auto handler) mutable {
    boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
    boost::asio::post(pool.pool(), BlockingTask(Handler(std::move(handler)), std::move(executor), std::move(work)));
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
  impl_->pool.pool().stop();
  impl_->pool.pool().join();
}

boost::asio::any_io_executor Runtime::executor() const { return impl_->io.get_executor(); }

detail::BlockingPool& Runtime::pool() { return impl_->pool; }

}  // namespace ruded::async
