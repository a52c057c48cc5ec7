// The asynchronous runtime: one boost::asio::io_context run by a small pool of threads, on
// which command bodies and long-lived tasks run as coroutines, and a separate bounded pool
// of threads for blocking work (file I/O, hashing large files, image conversion, blocking
// HTTP), reached only through `co_await run_blocking(fn)`, so no runtime thread ever blocks.
//
// One Runtime per process; main() owns it and hands executor() to whoever spawns tasks.
// Destruction stops the io_context, waits for blocking work already started, then destroys
// what is left. Spawn work only while the Runtime lives.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "native/async/awaitable.hpp"

namespace ruded::async {

namespace detail {
class BlockingPool;
// Runs `work` on `pool` and resumes the awaiting coroutine on its own executor. Not
// cancellable: the awaiting task always waits for the work to end. Throws
// system_error(operation_aborted) when the pool shut down before running it.
[[nodiscard]] awaitable<void> run_on_pool(BlockingPool& pool, std::move_only_function<void()> work);
// The blocking pool of the runtime whose io_context runs the calling coroutine.
[[nodiscard]] awaitable<BlockingPool*> current_blocking_pool();
}  // namespace detail

// Runs work(0) … work(count - 1) on the blocking pool of the runtime that runs the calling
// coroutine, on as many of its threads at once as the pool has and the process may run on
// (each thread takes the next index until none is left), and resumes the caller once every
// call has ended. Like run_blocking: not cancellable once started, so work may use
// references into the caller's frame. The first exception of a call is rethrown in the
// caller (the other calls still run); system_error(operation_aborted) when the pool shut
// down before running them.
[[nodiscard]] awaitable<void> run_blocking_for_each(std::size_t count, std::function<void(std::size_t)> work);

// At least four, and one per core: the author service hashes every blob it sends on the
// blocking pool, so a pool smaller than the machine caps parallel downloads below it.
[[nodiscard]] std::size_t default_blocking_threads();

struct RuntimeOptions {
  std::size_t worker_threads = 2;                            // threads running the io_context
  std::size_t blocking_threads = default_blocking_threads();  // bound of the blocking pool
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The io_context's executor; co_spawn command tasks on it.
  [[nodiscard]] boost::asio::any_io_executor executor() const;

  // As the free run_blocking(), on this runtime's blocking pool.
  template <class F>
  [[nodiscard]] awaitable<std::invoke_result_t<F&>> run_blocking(F fn);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  detail::BlockingPool& pool();
};

namespace detail {

template <class F>
awaitable<std::invoke_result_t<F&>> run_blocking_on(BlockingPool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  std::exception_ptr error;
  if constexpr (std::is_void_v<R>) {
    co_await run_on_pool(pool, [&] {
      try {
        fn();
      } catch (...) {
        error = std::current_exception();
      }
    });
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<R> result;
    co_await run_on_pool(pool, [&] {
      try {
        result.emplace(fn());
      } catch (...) {
        error = std::current_exception();
      }
    });
    if (error) std::rethrow_exception(error);
    co_return std::move(*result);
  }
}

}  // namespace detail

// Runs fn() on the blocking pool of the runtime that runs the calling coroutine and returns
// its result; the calling task is suspended, not its thread. fn's exceptions are rethrown in
// the caller. Once started, fn runs to its end even if the caller is cancelled, so fn may
// use references into the caller's frame.
template <class F>
[[nodiscard]] awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  detail::BlockingPool* pool = co_await detail::current_blocking_pool();
  co_return co_await detail::run_blocking_on(*pool, std::move(fn));
}

template <class F>
awaitable<std::invoke_result_t<F&>> Runtime::run_blocking(F fn) {
  return detail::run_blocking_on(pool(), std::move(fn));
}

}  // namespace ruded::async
