/*
 * Hands the stats of the open run to coroutines waiting for them. One mutex guards both the stats
 * and the wake-up signal, so an open() cannot slip unnoticed between a waiter's check and its
 * wait.
 */
#include "native/author_service/onion_request_stats.hpp"

namespace ruded::author_service {

void OnionStreamGate::arm() {
  signal_ = std::make_shared<async::AsyncSemaphore>(1);
  held_ = std::move(*signal_->try_acquire());
}

void OnionStreamGate::open(std::shared_ptr<OnionRequestStats> stats) {
  std::lock_guard lock(mutex_);
  stats_ = std::move(stats);
  signal_->close();
  held_.release();
  arm();
}

void OnionStreamGate::close() {
  std::lock_guard lock(mutex_);
  stats_.reset();
}

std::shared_ptr<OnionRequestStats> OnionStreamGate::current() {
  std::lock_guard lock(mutex_);
  return stats_;
}

async::awaitable<std::shared_ptr<OnionRequestStats>> OnionStreamGate::wait_open() {
  for (;;) {
    std::shared_ptr<async::AsyncSemaphore> signal;
    {
      std::lock_guard lock(mutex_);
      if (stats_) co_return stats_;
      // The copy keeps this semaphore alive after open() has replaced it. A woken waiter looks
      // again, because the gate may have closed in the meantime.
      signal = signal_;
    }
    (void)co_await signal->acquire();
  }
}

}  // namespace ruded::author_service
