// Asynchronous mutex: awaiting it suspends the task, not the thread, and it may be held
// across co_await. Waiters are served strictly first in, first out. Any thread or executor
// may lock and unlock; a waiter resumes on its own executor.
//
// AsyncMutexCell<T> is the same lock guarding a value, reachable only through its guard.
//
// Cancellation: a cancelled lock() throws system_error(operation_aborted) and leaves the
// queue without taking the lock. A guard keeps the mutex's core alive, so it may outlive
// the mutex object; waiters are still served when it unlocks.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "native/async/awaitable.hpp"
#include "native/async/detail/permit_queue.hpp"

namespace ruded::async {

class AsyncMutex {
 public:
  // Ownership of the lock; unlocks when destroyed or on unlock().
  class Guard {
   public:
    Guard() = default;
    [[nodiscard]] bool owns_lock() const { return grant_.held(); }
    void unlock() { grant_.release(); }

   private:
    friend class AsyncMutex;
    explicit Guard(detail::PermitGrant grant) : grant_(std::move(grant)) {}
    detail::PermitGrant grant_;
  };

  AsyncMutex() : queue_(detail::PermitQueue::create(1)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  [[nodiscard]] awaitable<Guard> lock();
  // The lock now, or nullopt when it is held or others wait for it.
  [[nodiscard]] std::optional<Guard> try_lock();

 private:
  std::shared_ptr<detail::PermitQueue> queue_;
};

template <class T>
class AsyncMutexCell {
 public:
  class Guard {
   public:
    Guard() = default;
    [[nodiscard]] T& operator*() const { return *value_; }
    [[nodiscard]] T* operator->() const { return value_; }
    [[nodiscard]] bool owns_lock() const { return lock_.owns_lock(); }
    void unlock() {
      lock_.unlock();
      value_ = nullptr;
    }

   private:
    friend class AsyncMutexCell;
    Guard(AsyncMutex::Guard lock, T* value) : lock_(std::move(lock)), value_(value) {}
    AsyncMutex::Guard lock_;
    T* value_ = nullptr;
  };

  template <class... Args>
  explicit AsyncMutexCell(Args&&... args) : value_(std::forward<Args>(args)...) {}

  [[nodiscard]] awaitable<Guard> lock() { co_return Guard(co_await mutex_.lock(), &value_); }
  [[nodiscard]] std::optional<Guard> try_lock() {
    auto lock = mutex_.try_lock();
    if (!lock) return std::nullopt;
    return Guard(std::move(*lock), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace ruded::async
