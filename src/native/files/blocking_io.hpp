// run_blocking_io(fn): runs a fallible blocking step (fn returns std::expected<T, E>, E being
// NativeError or std::string) on the runtime's blocking pool. A step that cannot deliver its
// result (it threw, or the pool shut down before running it) becomes the error
// "background task failed" (NativeError: Io variant), so callers see one error value and
// never an exception.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "native/async/awaitable.hpp"
#include "native/async/runtime.hpp"
#include "native/error/native_error.hpp"

namespace ruded::files {

inline constexpr std::string_view kBackgroundTaskFailed = "background task failed";

namespace detail {
template <class E>
E background_task_failure() {
  if constexpr (std::is_same_v<E, NativeError>) {
    return NativeError::io(std::string(kBackgroundTaskFailed));
  } else {
    return E(kBackgroundTaskFailed);
  }
}
}  // namespace detail

template <class F>
[[nodiscard]] async::awaitable<std::invoke_result_t<F&>> run_blocking_io(F fn) {
  using R = std::invoke_result_t<F&>;
  std::optional<R> result;
  try {
    result.emplace(co_await async::run_blocking(std::move(fn)));
  } catch (...) {
    // The step's outcome is unknown; report it as the one failure callers handle.
  }
  if (!result) co_return R(std::unexpect, detail::background_task_failure<typename R::error_type>());
  co_return std::move(*result);
}

}  // namespace ruded::files
