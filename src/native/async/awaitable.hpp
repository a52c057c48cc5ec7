// The coroutine type of the whole program. Command bodies and long-lived tasks are
// `boost::asio::awaitable<T>` coroutines on the runtime's io_context (native/async/runtime.hpp).
//
// Cancellation follows Asio: a task is cancelled through its cancellation slot; an awaited
// operation of native/async that is cancelled throws boost::system::system_error with
// boost::asio::error::operation_aborted, which unwinds the task to where it was spawned
// (TaskSet, or the command dispatcher), never further.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace ruded::async {

using boost::asio::awaitable;

}  // namespace ruded::async
