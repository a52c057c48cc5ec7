/*
 * Tests for a running session under the operation lock and passes that lock on to the caller.
 */
#include "app/state/publisher_state_guard.hpp"

#include "app/errors/error_texts.hpp"

namespace ruded::app {

async::awaitable<std::expected<async::AsyncMutex::Guard, std::string>> require_author_service_stopped(
    AuthorNetworkState& author_network) {
  auto operation = co_await author_network.operation_lock.lock();
  bool running = false;
  {
    auto session = co_await author_network.service_session.lock();
    running = *session != nullptr;
  }
  // Leaving here destroys `operation`, so a refused caller holds no lock.
  if (running) co_return std::unexpected(std::string(kStopAuthorServiceFirst));
  co_return std::move(operation);
}

}  // namespace ruded::app
