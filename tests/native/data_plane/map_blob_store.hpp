// A BlobStore over a map for the data-plane tests: counts its reads, can hold each read for
// a while (so concurrent requests meet), and returns what it was given, even bytes that do
// not hash to their name (to test the server's own check).
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include "native/storage/blob_store.hpp"

namespace ruded::data_plane::testing {

class MapBlobStore final : public storage::BlobStore {
 public:
  void add(const Bytes32& id, Bytes bytes) {
    std::lock_guard lock(mutex_);
    blobs_[id] = std::move(bytes);
  }
  std::chrono::milliseconds read_delay{0};
  std::atomic<int> reads{0};

  async::awaitable<Result<void>> put(Bytes32, ByteView) override {
    co_return std::unexpected(NativeError::storage("read-only test store"));
  }
  async::awaitable<Result<Bytes>> get_limited(Bytes32 hash, std::uint64_t max) override {
    reads.fetch_add(1);
    if (read_delay.count() > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, read_delay);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    std::lock_guard lock(mutex_);
    auto it = blobs_.find(hash);
    if (it == blobs_.end()) co_return std::unexpected(NativeError::storage("blob not found"));
    if (it->second.size() > max) co_return std::unexpected(NativeError::storage("blob exceeds its read limit"));
    co_return it->second;
  }
  async::awaitable<Result<bool>> contains(Bytes32 hash) override {
    std::lock_guard lock(mutex_);
    co_return blobs_.contains(hash);
  }

 private:
  std::mutex mutex_;
  std::map<Bytes32, Bytes> blobs_;
};

}  // namespace ruded::data_plane::testing
