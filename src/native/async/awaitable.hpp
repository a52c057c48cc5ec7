// The coroutine type of the whole program. Command bodies and long-lived tasks are
// `boost::asio::awaitable<T>` coroutines on the runtime's io_context (native/async/runtime.hpp).
//
// Cancellation follows Asio: a task is cancelled through its cancellation slot; an awaited
// operation of native/async that is cancelled throws boost::system::system_error with
// boost::asio::error::operation_aborted, which unwinds the task to where it was spawned
// (TaskSet, or the command dispatcher), never further.
//
// GCC 12 fault, binding on all coroutine code here: an aggregate or lambda temporary
// created inside a co_await expression is destroyed twice. Never write
//   co_await run_blocking([owned = std::move(x)] { ... });      // double free
//   co_await write_state_files({StateFileEntry{...}, ...});      // double free
// Name such a value first and move it in:
//   auto step = [owned = std::move(x)] { ... };
//   co_await run_blocking(std::move(step));
// Lambdas that capture only by reference, and non-aggregate temporaries (std::string,
// std::filesystem::path, Bytes), are unaffected.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace ruded::async {

using boost::asio::awaitable;

}  // namespace ruded::async
