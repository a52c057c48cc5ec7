#include "native/storage/appending_digest.hpp"

#include <system_error>

namespace ruded::storage {

AppendingDigest::AppendingDigest(Bytes& buffer) : buffer_(buffer) {
  if (!buffer_.empty() || buffer_.capacity() < kBackgroundDigestMin) return;
  capacity_ = buffer_.capacity();
  const std::uint8_t* base = buffer_.data();
  try {
    worker_ = std::thread([this, base] {
      std::uint64_t hashed = 0;
      for (;;) {
        const std::uint64_t state = state_.load(std::memory_order_acquire);
        const std::uint64_t ready = state & ~kDone;
        if (ready > hashed) {
          digest_.update(ByteView(base + hashed, ready - hashed));
          hashed = ready;
        } else if ((state & kDone) != 0) {
          return;
        } else {
          state_.wait(state, std::memory_order_acquire);
        }
      }
    });
  } catch (const std::system_error&) {
    capacity_ = 0;  // no thread to be had: hash as the bytes come
  }
}

AppendingDigest::~AppendingDigest() { stop(); }

void AppendingDigest::stop() {
  if (!worker_.joinable()) return;
  state_.fetch_or(kDone, std::memory_order_release);
  state_.notify_one();
  worker_.join();
}

void AppendingDigest::append(ByteView piece) {
  if (worker_.joinable() && buffer_.size() + piece.size() <= capacity_) {
    buffer_.insert(buffer_.end(), piece.begin(), piece.end());
    state_.store(buffer_.size(), std::memory_order_release);
    state_.notify_one();
    return;
  }
  stop();  // the buffer may move now: the thread has hashed all it was given
  digest_.update(piece);
  buffer_.insert(buffer_.end(), piece.begin(), piece.end());
}

Bytes32 AppendingDigest::finish() {
  stop();
  return digest_.finish();
}

}  // namespace ruded::storage
