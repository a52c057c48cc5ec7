/*
 * Locks by taking the single permit of a PermitQueue; the returned Guard owns that grant until
 * unlocked.
 */
#include "native/async/async_mutex.hpp"

namespace ruded::async {

awaitable<AsyncMutex::Guard> AsyncMutex::lock() { co_return Guard(co_await queue_->acquire(1)); }

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  auto grant = queue_->try_acquire(1);
  if (!grant) return std::nullopt;
  return Guard(std::move(*grant));
}

}  // namespace ruded::async
