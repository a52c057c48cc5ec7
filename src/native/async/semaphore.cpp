/*
 * Passes requests to the permit queue, wraps what it grants in a Permit and turns its refusals
 * into SemaphoreError values.
 */
#include "native/async/semaphore.hpp"

namespace ruded::async {

awaitable<std::expected<AsyncSemaphore::Permit, SemaphoreError>> AsyncSemaphore::acquire(std::size_t count) {
  auto grant = co_await queue_->acquire(count);
  // A wait ended by close() yields a grant that holds nothing, not an exception.
  if (!grant.held()) co_return std::unexpected(SemaphoreError::Closed);
  co_return Permit(std::move(grant));
}

std::expected<AsyncSemaphore::Permit, SemaphoreError> AsyncSemaphore::try_acquire(std::size_t count) {
  auto grant = queue_->try_acquire(count);
  if (!grant) {
    return std::unexpected(grant.error() == detail::Refusal::Closed ? SemaphoreError::Closed
                                                                     : SemaphoreError::NoPermits);
  }
  return Permit(std::move(*grant));
}

}  // namespace ruded::async
