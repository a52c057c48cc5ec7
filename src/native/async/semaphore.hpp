// Asynchronous counting semaphore with a fixed number of permits. acquire(n) waits, first in
// first out, until n permits are free: a large request at the head is not overtaken by
// smaller ones behind it. close() ends every wait and refuses later ones; permits already
// held stay valid and are returned as usual. Any thread may use it.
//
// Cancellation: a cancelled acquire() throws system_error(operation_aborted) and takes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <utility>

#include "native/async/awaitable.hpp"
#include "native/async/detail/permit_queue.hpp"

namespace ruded::async {

enum class SemaphoreError : std::uint8_t {
  Closed,       // the semaphore was closed
  NoPermits,    // try_acquire only: not enough free permits, or others are waiting
};

class AsyncSemaphore {
 public:
  // Held permits; returned when destroyed or on release().
  class Permit {
   public:
    Permit() = default;
    [[nodiscard]] std::size_t count() const { return grant_.count(); }
    [[nodiscard]] bool held() const { return grant_.held(); }
    void release() { grant_.release(); }

   private:
    friend class AsyncSemaphore;
    explicit Permit(detail::PermitGrant grant) : grant_(std::move(grant)) {}
    detail::PermitGrant grant_;
  };

  explicit AsyncSemaphore(std::size_t permits) : capacity_(permits), queue_(detail::PermitQueue::create(permits)) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // 1 <= count <= capacity(). Fails only with Closed.
  [[nodiscard]] awaitable<std::expected<Permit, SemaphoreError>> acquire(std::size_t count = 1);
  [[nodiscard]] std::expected<Permit, SemaphoreError> try_acquire(std::size_t count = 1);

  void close() { queue_->close(); }
  [[nodiscard]] bool closed() const { return queue_->closed(); }
  [[nodiscard]] std::size_t available() const { return queue_->available(); }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }

 private:
  std::size_t capacity_;
  std::shared_ptr<detail::PermitQueue> queue_;
};

}  // namespace ruded::async
