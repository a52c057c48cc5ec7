/*
 * Turns the callback-style save dialog into something a coroutine can await: the coroutine
 * suspends, the dialog's callback carries the choice to the coroutine's own executor, and the
 * completion handler resumes it there.
 */
#include "app/shell/ask_save_path.hpp"

#include <memory>

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/shell/app.hpp"

namespace ruded::app {

boost::asio::awaitable<std::optional<std::filesystem::path>> ask_save_path(App& app, SaveDialogRequest request) {
  using Chosen = std::optional<std::filesystem::path>;
  const auto executor = co_await boost::asio::this_coro::executor;
  auto initiation = [&app, executor, request = std::move(request)](auto handler) mutable {
    // The dialog's callback must be copyable; the completion handler is not.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    app.save_dialog().choose_save_path(std::move(request), [shared, executor](Chosen chosen) {
      // The dialog calls back on the main thread; invoking the handler directly would continue the
      // command body there instead of on its executor.
      boost::asio::dispatch(executor, [shared, chosen = std::move(chosen)]() mutable {
        (*shared)(std::move(chosen));
      });
    });
  };
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Chosen)>(
      initiation, boost::asio::use_awaitable);
}

}  // namespace ruded::app
