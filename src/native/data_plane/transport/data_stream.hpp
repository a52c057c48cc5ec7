// The two halves of one bidirectional data-plane stream, and an incoming connection, as the
// request handler and the connection server see them. The QUIC endpoint implements them;
// tests implement them over memory.
//
// Dropping a half settles it: a send half dropped before finish() completed resets the
// stream (RESET_STREAM, code 0), a receive half dropped before its end was read stops the
// peer (STOP_SENDING, code 0). A half is used by one task at a time.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "native/async/awaitable.hpp"
#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"

namespace ruded::data_plane {

// Bytes shared with the transport until the peer has acknowledged them: never copied.
using SharedBytes = std::shared_ptr<const Bytes>;

class RecvStream {
 public:
  virtual ~RecvStream() = default;
  // Up to out.size() bytes as they arrive (out is not empty); 0 once the peer finished.
  // A reset stream or a lost connection is a network error.
  [[nodiscard]] virtual async::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out) = 0;
  // STOP_SENDING with this code now; later reads fail.
  virtual void stop(std::uint64_t code) = 0;
};

class SendStream {
 public:
  virtual ~SendStream() = default;
  // Queues the bytes behind those queued before. Completes once they are queued, not sent;
  // the flow of queued bytes is bounded by whoever gives them (the response budget).
  [[nodiscard]] virtual async::awaitable<Result<void>> write(SharedBytes bytes) = 0;
  // FIN behind the queued bytes; completes once the peer has acknowledged all of them.
  [[nodiscard]] virtual async::awaitable<Result<void>> finish() = 0;
  // FIN behind the queued bytes without waiting for anything (a refused stream); the half
  // may then be dropped without resetting the stream.
  virtual void finish_now() = 0;
};

// Not an aggregate, so it may be passed by value inside a co_await (awaitable.hpp).
struct DataStream {
  DataStream() = default;
  DataStream(std::unique_ptr<RecvStream> recv_half, std::unique_ptr<SendStream> send_half)
      : recv(std::move(recv_half)), send(std::move(send_half)) {}
  std::unique_ptr<RecvStream> recv;
  std::unique_ptr<SendStream> send;
};

class DataConnection {
 public:
  virtual ~DataConnection() = default;
  // The peer's endpoint ID: the Ed25519 key its certificate proved in the handshake.
  [[nodiscard]] virtual Bytes32 remote_endpoint_id() const = 0;
  // The address the peer's packets come from (a NAT's, for readers behind one).
  [[nodiscard]] virtual boost::asio::ip::address remote_address() const = 0;
  // Ends the connection now (application code 0, no reason): accept_stream() gives nullopt
  // and the streams' reads and writes fail. Any thread may call it.
  virtual void close_now() = 0;
  // The next bidirectional stream the peer opens; nullopt once the connection is closed.
  // Cancellable.
  [[nodiscard]] virtual async::awaitable<std::optional<DataStream>> accept_stream() = 0;
};

}  // namespace ruded::data_plane
