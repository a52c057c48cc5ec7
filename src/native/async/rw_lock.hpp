// Fair asynchronous read-write lock: any number of readers or one writer. Requests are
// served strictly in arrival order, so a waiting writer holds back readers that come after
// it and neither side can starve the other. Guards may be held across co_await; any thread
// may lock and unlock.
//
// Cancellation: a cancelled read() or write() throws system_error(operation_aborted) and
// takes nothing.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "native/async/awaitable.hpp"
#include "native/async/detail/permit_queue.hpp"

namespace ruded::async {

class AsyncRwLock {
 public:
  // Upper bound on simultaneous readers; a writer takes all of them.
  static constexpr std::size_t kMaxReaders = std::size_t{1} << 30;

  class ReadGuard {
   public:
    ReadGuard() = default;
    [[nodiscard]] bool owns_lock() const { return grant_.held(); }
    void unlock() { grant_.release(); }

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(detail::PermitGrant grant) : grant_(std::move(grant)) {}
    detail::PermitGrant grant_;
  };

  class WriteGuard {
   public:
    WriteGuard() = default;
    [[nodiscard]] bool owns_lock() const { return grant_.held(); }
    void unlock() { grant_.release(); }

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(detail::PermitGrant grant) : grant_(std::move(grant)) {}
    detail::PermitGrant grant_;
  };

  AsyncRwLock() : queue_(detail::PermitQueue::create(kMaxReaders)) {}
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  [[nodiscard]] awaitable<ReadGuard> read();
  [[nodiscard]] awaitable<WriteGuard> write();
  // Now or nullopt; nullopt too while anyone waits, so probing never overtakes the queue.
  [[nodiscard]] std::optional<ReadGuard> try_read();
  [[nodiscard]] std::optional<WriteGuard> try_write();

 private:
  std::shared_ptr<detail::PermitQueue> queue_;
};

}  // namespace ruded::async
