// Runs a coroutine to completion from a test body and returns its result (exceptions are
// rethrown in the test). On a strand, as the application runs its command bodies and tasks.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <utility>

#include "native/async/awaitable.hpp"
#include "native/async/runtime.hpp"

namespace ruded::testing {

template <class T>
T run_sync(async::Runtime& runtime, boost::asio::awaitable<T> task) {
  auto future =
      boost::asio::co_spawn(boost::asio::make_strand(runtime.executor()), std::move(task), boost::asio::use_future);
  return future.get();
}

}  // namespace ruded::testing
