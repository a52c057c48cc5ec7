/*
 * Implements the receiving and the sending half of one stream on top of the connection and stream
 * state that both halves share under the core mutex. Each waiting coroutine inspects that state
 * under the lock, leaves the lock, awaits recv_ready or send_ready and then inspects again. Writes
 * only queue bytes and flush, while finish waits for their acknowledgement. A half destroyed
 * before its direction has ended stops or resets it.
 */
#include "native/data_plane/transport/detail/quic_connection.hpp"

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>

namespace ruded::data_plane::detail {

namespace {

// What both halves of a stream hold: its connection and its state.
class StreamHalf {
 protected:
  StreamHalf(std::shared_ptr<Conn> conn, std::shared_ptr<Stream> stream)
      : conn_(std::move(conn)), stream_(std::move(stream)) {}
  // Under the lock: the connection still runs and the stream is not closed.
  [[nodiscard]] bool live() const { return conn_->conn != nullptr && !conn_->closing && !stream_->closed; }

  std::shared_ptr<Conn> conn_;
  std::shared_ptr<Stream> stream_;
};

class QuicRecv final : public RecvStream, StreamHalf {
 public:
  QuicRecv(std::shared_ptr<Conn> conn, std::shared_ptr<Stream> stream)
      : StreamHalf(std::move(conn), std::move(stream)) {}
  ~QuicRecv() override {
    if (!done_) stop(0);
  }
  async::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    for (;;) {
      {
        std::lock_guard lock(conn_->core->mutex);
        Stream& s = *stream_;
        const std::size_t available = s.received.size() - s.read_position;
        // Buffered bytes come before the end and error checks, so a FIN that arrived with them
        // does not hide them. With 10 bytes buffered and room for 4, successive calls return 4, 4
        // and 2, and the last clears the buffer. The caller passes a non-empty span, because 0
        // means end of stream.
        if (available > 0) {
          const std::size_t n = std::min(available, out.size());
          std::memcpy(out.data(), s.received.data() + s.read_position, n);
          s.read_position += n;
          if (s.read_position == s.received.size()) {
            s.received.clear();
            s.read_position = 0;
          }
          // A closed stream still returns its credit here, since its bytes also count against the
          // connection-wide window.
          if (conn_->conn != nullptr && !conn_->closing) {
            // Credit goes back only as the bytes are consumed.
            (void)ngtcp2_conn_extend_max_stream_offset(conn_->conn, s.id, n);
            ngtcp2_conn_extend_max_offset(conn_->conn, n);
            flush(*conn_);
          }
          co_return n;
        }
        if (s.recv_reset) co_return network_error("stream was reset by the peer");
        if (s.recv_stopped) co_return network_error("stream was stopped");
        if (s.recv_fin) {
          done_ = true;
          co_return std::size_t{0};
        }
        // Tested after the FIN, so a stream that closed in order still reports its end as 0.
        if (s.closed || conn_->closing) co_return network_error("connection closed");
      }
      // The lock is released by now; holding it while suspended would block whoever has to deliver
      // the data.
      co_await stream_->recv_ready.wait();
    }
  }
  void stop(std::uint64_t code) override {
    std::lock_guard lock(conn_->core->mutex);
    done_ = true;
    Stream& s = *stream_;
    s.recv_stopped = true;
    drop_unread(*conn_, s);
    if (!live()) return;
    // After a FIN the peer has nothing more to send, so there is nothing to ask it to stop.
    if (!s.recv_fin) (void)ngtcp2_conn_shutdown_stream_read(conn_->conn, s.id, code);
    flush(*conn_);
  }

 private:
  bool done_ = false;
};

class QuicSend final : public SendStream, StreamHalf {
 public:
  QuicSend(std::shared_ptr<Conn> conn, std::shared_ptr<Stream> stream)
      : StreamHalf(std::move(conn), std::move(stream)) {}
  // Dropped before the peer acknowledged everything (an exchange past its deadline, whose
  // peer keeps its window shut): the reset lets the queued bytes go now, since the peer may
  // never close the stream.
  ~QuicSend() override {
    std::lock_guard lock(conn_->core->mutex);
    if (finished_ || !live()) return;
    (void)ngtcp2_conn_shutdown_stream_write(conn_->conn, stream_->id, 0);  // RESET_STREAM(0)
    stream_->write_reset = true;
    stream_->pending.clear();  // ngtcp2 discards what was not acknowledged
    flush(*conn_);
  }
  async::awaitable<Result<void>> write(SharedBytes bytes) override {
    std::lock_guard lock(conn_->core->mutex);
    Stream& s = *stream_;
    if (s.fin_requested || s.closed || conn_->closing) co_return network_error("stream is closed for sending");
    if (bytes->empty()) co_return Result<void>{};
    // The chunk is kept with its stream offset: with queued at 100, a 50-byte chunk is stored at
    // 100 and queued becomes 150.
    s.pending.push_back({bytes, s.queued});
    s.queued += bytes->size();
    mark_sendable(*conn_, s);
    flush(*conn_);
    co_return Result<void>{};
  }
  async::awaitable<Result<void>> finish() override {
    {
      std::lock_guard lock(conn_->core->mutex);
      request_fin();
    }
    for (;;) {
      {
        std::lock_guard lock(conn_->core->mutex);
        const Stream& s = *stream_;
        // Both conditions count: on a stream without data the acknowledged and queued totals
        // already match, and only fin_sent shows that the end went out.
        if (s.fin_sent && s.acked >= s.queued) {
          finished_ = true;
          co_return Result<void>{};
        }
        if (s.closed) {
          if (s.fin_sent && s.pending.empty()) co_return Result<void>{};
          co_return network_error("stream closed before its data was acknowledged");
        }
        if (conn_->closing) co_return network_error("connection closed");
      }
      co_await stream_->send_ready.wait();
    }
  }
  void finish_now() override {
    std::lock_guard lock(conn_->core->mutex);
    // Keeps the destructor from resetting the stream, so the queued bytes and the FIN can still go
    // out after this half is gone.
    finished_ = true;
    request_fin();
  }

 private:
  // Under the lock.
  void request_fin() {
    Stream& s = *stream_;
    if (s.fin_requested) return;
    s.fin_requested = true;
    if (!live()) return;
    mark_sendable(*conn_, s);
    flush(*conn_);
  }

  bool finished_ = false;  // settled: finish() completed, or finish_now() asked for no more
};

}  // namespace

DataStream halves(const std::shared_ptr<Conn>& conn, const std::shared_ptr<Stream>& stream) {
  return DataStream(std::make_unique<QuicRecv>(conn, stream), std::make_unique<QuicSend>(conn, stream));
}

}  // namespace ruded::data_plane::detail
