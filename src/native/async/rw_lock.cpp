/*
 * Both sides draw on one permit queue, where a reader takes 1 permit and a writer takes
 * kMaxReaders.
 */
#include "native/async/rw_lock.hpp"

namespace ruded::async {

awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() { co_return ReadGuard(co_await queue_->acquire(1)); }

awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  co_return WriteGuard(co_await queue_->acquire(kMaxReaders));
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  auto grant = queue_->try_acquire(1);
  if (!grant) return std::nullopt;
  return ReadGuard(std::move(*grant));
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  // Needs the whole capacity free, so a single ReadGuard still held makes this nullopt.
  auto grant = queue_->try_acquire(kMaxReaders);
  if (!grant) return std::nullopt;
  return WriteGuard(std::move(*grant));
}

}  // namespace ruded::async
