// Data-plane streams and connections over memory, for the handler and server tests: a
// request side that hands out given bytes (then ends, or stalls until cancelled) and a
// response side that records what was written and how the stream was left.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "native/data_plane/transport/data_stream.hpp"

namespace ruded::data_plane::testing {

// What the server did with one stream.
struct StreamLog {
  std::mutex mutex;
  Bytes written;
  bool finished = false;  // FIN sent (finish() or finish_now())
  bool reset = false;     // send half dropped unfinished
  bool stopped = false;   // STOP_SENDING, or receive half dropped before its end
  bool read_to_end = false;
};

inline async::awaitable<void> stall_until_cancelled() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

class MemoryRecv final : public RecvStream {
 public:
  MemoryRecv(Bytes input, bool ends, std::shared_ptr<StreamLog> log)
      : input_(std::move(input)), ends_(ends), log_(std::move(log)) {}
  ~MemoryRecv() override {
    std::lock_guard lock(log_->mutex);
    if (!log_->read_to_end) log_->stopped = true;
  }
  async::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    if (position_ == input_.size()) {
      if (!ends_) co_await stall_until_cancelled();
      std::lock_guard lock(log_->mutex);
      log_->read_to_end = true;
      co_return std::size_t{0};
    }
    // A few bytes at a time, so frames arrive split.
    const std::size_t n = std::min({out.size(), input_.size() - position_, std::size_t{7}});
    std::memcpy(out.data(), input_.data() + position_, n);
    position_ += n;
    co_return n;
  }
  void stop(std::uint64_t) override {
    std::lock_guard lock(log_->mutex);
    log_->stopped = true;
  }

 private:
  Bytes input_;
  std::size_t position_ = 0;
  bool ends_;
  std::shared_ptr<StreamLog> log_;
};

class MemorySend final : public SendStream {
 public:
  explicit MemorySend(std::shared_ptr<StreamLog> log) : log_(std::move(log)) {}
  ~MemorySend() override {
    std::lock_guard lock(log_->mutex);
    if (!log_->finished) log_->reset = true;
  }
  async::awaitable<Result<void>> write(SharedBytes bytes) override {
    std::lock_guard lock(log_->mutex);
    log_->written.insert(log_->written.end(), bytes->begin(), bytes->end());
    co_return Result<void>{};
  }
  async::awaitable<Result<void>> finish() override {
    finish_now();
    co_return Result<void>{};
  }
  void finish_now() override {
    std::lock_guard lock(log_->mutex);
    log_->finished = true;
  }

 private:
  std::shared_ptr<StreamLog> log_;
};

// A stream carrying `input`, and the log of what the server did with it.
inline std::pair<DataStream, std::shared_ptr<StreamLog>> memory_stream(Bytes input, bool ends = true) {
  auto log = std::make_shared<StreamLog>();
  return {DataStream(std::make_unique<MemoryRecv>(std::move(input), ends, log), std::make_unique<MemorySend>(log)),
          log};
}

}  // namespace ruded::data_plane::testing

namespace ruded::data_plane::testing {

// A connection from one peer that offers the given streams, then stays open without new
// streams (or closes, when `closes`), until close_now().
class MemoryConnection final : public DataConnection {
 public:
  MemoryConnection(Bytes32 peer, std::deque<DataStream> streams, bool closes,
                   boost::asio::ip::address address = boost::asio::ip::make_address("127.0.0.1"))
      : peer_(peer), address_(std::move(address)), streams_(std::move(streams)), closes_(closes) {}
  [[nodiscard]] Bytes32 remote_endpoint_id() const override { return peer_; }
  [[nodiscard]] boost::asio::ip::address remote_address() const override { return address_; }
  void close_now() override { closed_.store(true); }
  [[nodiscard]] bool closed() const { return closed_.load(); }
  async::awaitable<std::optional<DataStream>> accept_stream() override {
    if (streams_.empty() || closed_.load()) {
      if (!closes_) {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        while (!closed_.load()) {
          timer.expires_after(std::chrono::milliseconds(2));
          co_await timer.async_wait(boost::asio::use_awaitable);
        }
      }
      co_return std::nullopt;
    }
    DataStream next = std::move(streams_.front());
    streams_.pop_front();
    co_return std::optional<DataStream>(std::move(next));
  }

 private:
  Bytes32 peer_;
  boost::asio::ip::address address_;
  std::deque<DataStream> streams_;
  bool closes_;
  std::atomic<bool> closed_{false};
};

}  // namespace ruded::data_plane::testing
