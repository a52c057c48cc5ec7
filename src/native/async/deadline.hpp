// Deadlines: with_deadline(op, timeout) runs op and, if it has not finished when the timeout
// elapses, cancels it through its Asio cancellation slot and waits for it to wind down.
//
//   auto reply = co_await with_deadline(client.fetch(url), std::chrono::seconds(30));
//   if (!reply) ...  // timed out
//
// Returns the operation's value, or nullopt when it was cancelled by the deadline (a
// void operation gives true / false). An exception of the operation other than its
// cancellation is rethrown; cancelling the caller cancels the operation and throws
// system_error(operation_aborted). Header-only because it is a template over the result;
// include it only where deadlines are used.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "native/async/awaitable.hpp"

namespace ruded::async {

namespace detail {

template <class T>
awaitable<std::optional<T>> as_optional(awaitable<T> op) {
  co_return co_await std::move(op);
}
inline awaitable<std::optional<bool>> as_optional(awaitable<void> op) {
  co_await std::move(op);
  co_return true;
}

bool is_operation_aborted(const std::exception_ptr& error);

template <class T>
awaitable<std::optional<std::conditional_t<std::is_void_v<T>, bool, T>>> race_deadline(
    awaitable<T> op, std::chrono::steady_clock::duration timeout) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, timeout);
  auto result = co_await boost::asio::experimental::make_parallel_group(
                    boost::asio::co_spawn(executor, as_optional(std::move(op)), boost::asio::deferred),
                    timer.async_wait(boost::asio::deferred))
                    .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  const auto& order = std::get<0>(result);
  std::exception_ptr& error = std::get<1>(result);
  auto& value = std::get<2>(result);

  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  if (error) {
    // The deadline's own cancellation is a timeout, not a failure of the operation.
    if (order[0] == 1 && is_operation_aborted(error)) co_return std::nullopt;
    std::rethrow_exception(error);
  }
  co_return std::move(value);
}

}  // namespace detail

template <class T>
[[nodiscard]] awaitable<std::optional<T>> with_deadline(awaitable<T> op, std::chrono::steady_clock::duration timeout) {
  return detail::race_deadline(std::move(op), timeout);
}

[[nodiscard]] inline awaitable<bool> with_deadline(awaitable<void> op, std::chrono::steady_clock::duration timeout) {
  auto finished = co_await detail::race_deadline(std::move(op), timeout);
  co_return finished.has_value();
}

}  // namespace ruded::async
