// The one waiting core under AsyncMutex, AsyncRwLock and AsyncSemaphore: a count of permits
// and a strictly first-in, first-out queue of waiters. A waiter at the head that asks for more
// permits than are free holds back everyone behind it, so no request is overtaken (this is
// what makes the read-write lock fair). Permits are handed directly to the head waiter on
// release, so a later try_acquire can never barge in ahead of the queue.
//
// Thread-safe: any thread may acquire, release, cancel or close. A waiter is resumed through
// its own executor (never inline in release()). Private to native/async.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>

#include "native/async/awaitable.hpp"

namespace ruded::async::detail {

class PermitQueue;

// Permits held from a PermitQueue; given back when released or destroyed.
class PermitGrant {
 public:
  PermitGrant() = default;
  PermitGrant(std::shared_ptr<PermitQueue> queue, std::size_t count) : queue_(std::move(queue)), count_(count) {}
  PermitGrant(PermitGrant&& other) noexcept;
  PermitGrant& operator=(PermitGrant&& other) noexcept;
  PermitGrant(const PermitGrant&) = delete;
  PermitGrant& operator=(const PermitGrant&) = delete;
  ~PermitGrant() { release(); }

  void release();
  [[nodiscard]] bool held() const { return queue_ != nullptr; }
  [[nodiscard]] std::size_t count() const { return count_; }

 private:
  std::shared_ptr<PermitQueue> queue_;
  std::size_t count_ = 0;
};

enum class Refusal : std::uint8_t { Closed, Unavailable };

class PermitQueue : public std::enable_shared_from_this<PermitQueue> {
 public:
  struct State;

  [[nodiscard]] static std::shared_ptr<PermitQueue> create(std::size_t permits);
  ~PermitQueue();

  // Waits, first in first out, until `count` permits are free. An empty grant when the
  // queue is closed (before or while waiting). Throws system_error(operation_aborted)
  // when the awaiting task is cancelled; a cancelled waiter takes no permit.
  [[nodiscard]] awaitable<PermitGrant> acquire(std::size_t count);

  // Takes `count` permits now, only when they are free and nobody waits.
  [[nodiscard]] std::expected<PermitGrant, Refusal> try_acquire(std::size_t count);

  // Wakes every waiter with an empty grant; later acquires get one at once. Held grants stay valid.
  void close();
  [[nodiscard]] bool closed() const;
  [[nodiscard]] std::size_t available() const;

  // Used by the cancellation handler of a waiter: ends that wait as aborted if it still waits.
  void cancel_waiter(std::uint64_t id);

 private:
  friend class PermitGrant;
  explicit PermitQueue(std::size_t permits);
  void release(std::size_t count);

  std::unique_ptr<State> state_;
};

}  // namespace ruded::async::detail
