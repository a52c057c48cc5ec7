#include "native/storage/appending_digest.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <system_error>

namespace ruded::storage {

void reserve_blob(Bytes& buffer, std::size_t size) {
  buffer.reserve(size);
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  if (buffer.capacity() < 2 * kHugePage) return;
  // The whole huge pages inside the allocation; the allocator's own pages around them are
  // left as they are.
  const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + buffer.capacity()) & ~(kHugePage - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

AppendingDigest::AppendingDigest(Bytes& buffer) : buffer_(buffer) {
  if (!buffer_.empty() || buffer_.capacity() < kBackgroundDigestMin) return;
  capacity_ = buffer_.capacity();
  const std::uint8_t* base = buffer_.data();
  try {
    worker_ = std::thread([this, base] { run(base); });
  } catch (const std::system_error&) {
    capacity_ = 0;  // no thread to be had: hash as the bytes come
  }
}

AppendingDigest::~AppendingDigest() { stop(); }

void AppendingDigest::run(const std::uint8_t* base) {
  std::uint64_t hashed = 0;
  for (;;) {
    std::uint64_t state = state_.load();
    if ((state & ~kDone) == hashed && (state & kDone) == 0) {
      std::unique_lock lock(mutex_);
      sleeping_.store(true);
      // Seen after announcing the sleep: an append either sees the flag or is seen here.
      wake_.wait(lock, [&] {
        state = state_.load();
        return (state & ~kDone) != hashed || (state & kDone) != 0;
      });
      sleeping_.store(false);
    }
    const std::uint64_t ready = state & ~kDone;
    if (ready > hashed) {
      digest_.update(ByteView(base + hashed, ready - hashed));
      hashed = ready;
    } else if ((state & kDone) != 0) {
      return;
    }
  }
}

void AppendingDigest::publish(std::uint64_t state) {
  state_.store(state);
  if (sleeping_.load()) {
    std::lock_guard lock(mutex_);
    wake_.notify_one();
  }
}

void AppendingDigest::stop() {
  if (!worker_.joinable()) return;
  publish(state_.load() | kDone);
  worker_.join();
}

void AppendingDigest::append(ByteView piece) {
  if (worker_.joinable() && buffer_.size() + piece.size() <= capacity_) {
    buffer_.insert(buffer_.end(), piece.begin(), piece.end());
    publish(buffer_.size());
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
