// on_own_strand(task): runs task as a coroutine of its own on a new strand over the calling
// coroutine's executor and returns its result; its exception is rethrown, and cancelling the
// caller cancels it.
//
// For code that launches a parallel group (make_parallel_group, the awaitable operators) with
// its operations on its own executor. Boost 1.81 hands the group's cancellation handler to the
// awaiting coroutine's slot only after it has started the operations. On an io_context run by
// several threads they can all finish on another thread first, which resumes the coroutine and
// clears or reuses that slot while the launching thread is still writing to it: a leaked
// handler, or a write into freed memory. On a strand their completions wait until the launch
// has returned. TaskSet's tasks run on strands already; command bodies and what the tests run
// do not. A caller already on a strand stays in step with it: the new strand runs on it.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

#include "native/async/awaitable.hpp"

namespace ruded::async {

template <class T>
[[nodiscard]] awaitable<T> on_own_strand(awaitable<T> task) {
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  co_return co_await boost::asio::co_spawn(strand, std::move(task), boost::asio::use_awaitable);
}

}  // namespace ruded::async
