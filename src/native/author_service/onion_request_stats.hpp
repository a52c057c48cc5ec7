// What one run of the author's onion service counts and remembers about readers'
// requests: the rendezvous requests tor took, the onion streams the author service
// accepted, and the last failure text of any of them. A new run starts a new set at zero.
//
// The stream side is also the gate of the author service's listener: until open, no
// connection is accepted (tor's streams wait in the listen backlog). Each stream accepted is
// counted against the run open at that moment; once its first bytes have come it waits for
// one of the stream permits, so at most kOnionStreamPermits streams are served at once. At
// most kOnionStreamsWaiting more are held open without a permit; past that, the oldest of
// them that has sent nothing is closed for the newcomer, or, when every one has, the rest
// wait in the backlog, not as open descriptors.
//
// Any thread. The error slot's mutex is held only while a text is copied in or out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "native/async/semaphore.hpp"

namespace ruded::author_service {

inline constexpr std::size_t kOnionStreamPermits = 128;
// Streams accepted and not yet holding a permit (waiting for their first bytes, or for a permit).
inline constexpr std::size_t kOnionStreamsWaiting = 256;

class RequestErrorSlot {
 public:
  void record(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }
  [[nodiscard]] std::optional<std::string> read() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
};

struct OnionRequestStats {
  std::atomic<std::uint64_t> rendezvous_requests{0};
  std::atomic<std::uint64_t> stream_requests{0};
  RequestErrorSlot errors;
  async::AsyncSemaphore stream_permits{kOnionStreamPermits};
};

// Held by the author service's listener; the onion service task opens it with the stats of
// each run and closes it when that run ends.
class OnionStreamGate {
 public:
  OnionStreamGate() { arm(); }
  void open(std::shared_ptr<OnionRequestStats> stats);
  void close();
  // The stats of the open run; waits while the gate is closed. Cancellable.
  [[nodiscard]] async::awaitable<std::shared_ptr<OnionRequestStats>> wait_open();
  // The stats of the open run now; none while the gate is closed.
  [[nodiscard]] std::shared_ptr<OnionRequestStats> current();

 private:
  std::mutex mutex_;
  std::shared_ptr<OnionRequestStats> stats_;
  // Waiters wait for its one permit, which the gate holds; open() closes it to wake them all
  // and puts a fresh one in its place.
  std::shared_ptr<async::AsyncSemaphore> signal_;
  async::AsyncSemaphore::Permit held_;
  void arm();
};

}  // namespace ruded::author_service
