// The data plane's QUIC endpoint (ngtcp2 0.12 + GnuTLS): QUIC v1, TLS 1.3 with Ed25519 only,
// ALPN exactly "ruded/data/1", mutual certificates (each side's self-signed certificate of its
// endpoint key; the server refuses a client without one), no 0-RTT and no tickets, CUBIC.
// One IPv4 and one IPv6-only UDP socket; bidirectional streams only.
//
// Incoming connections are handed out by accept() once their handshake is complete and the
// client's key is known; their streams come as DataStream halves (data_stream.hpp). Dropping
// a connection handle closes it with application code 0 and no reason; close() closes every
// connection with NO_ERROR, waits for their closing periods (at most 3 s) and stops.
//
// QuicRequester is the other side, for tests and benchmarks: it checks the server's key
// against the expected endpoint ID and waits for handshake confirmation before a stream is
// opened.
//
// All transport state sits behind one lock per endpoint; any task may call in.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "native/async/awaitable.hpp"
#include "native/crypto/secure_buffer.hpp"
#include "native/data_plane/transport/data_stream.hpp"
#include "native/error/native_error.hpp"

namespace ruded::data_plane {

struct QuicEndpointOptions {
  // Where to bind; the unspecified addresses of both families by default, port 0 (a system
  // port). A family without an address is not bound.
  std::optional<boost::asio::ip::udp::endpoint> ipv4 =
      boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::any(), 0);
  std::optional<boost::asio::ip::udp::endpoint> ipv6 =
      boost::asio::ip::udp::endpoint(boost::asio::ip::address_v6::any(), 0);
  std::size_t max_connections = 512;
  std::size_t retry_after_pending_handshakes = 64;
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(45);
  std::uint64_t initial_max_streams_bidi = 128;
  std::uint64_t stream_receive_window = 128 * 1024;
};

class QuicEndpoint {
 public:
  // Binds and starts receiving. Fails when the key cannot be built and checked or a socket
  // cannot be bound; nothing is left running then.
  [[nodiscard]] static Result<std::shared_ptr<QuicEndpoint>> bind(boost::asio::any_io_executor executor,
                                                                  const crypto::SecretKey32& secret,
                                                                  QuicEndpointOptions options = {});
  virtual ~QuicEndpoint() = default;

  [[nodiscard]] virtual Bytes32 endpoint_id() const = 0;
  [[nodiscard]] virtual std::vector<boost::asio::ip::udp::endpoint> local_endpoints() const = 0;
  // The next connection whose handshake completed; nullopt once closed. Cancellable.
  [[nodiscard]] virtual async::awaitable<std::optional<std::shared_ptr<DataConnection>>> accept() = 0;
  // Graceful close of every connection, then the sockets.
  [[nodiscard]] virtual async::awaitable<void> close() = 0;
};

// The requester's side of one connection.
class QuicRequesterConnection {
 public:
  virtual ~QuicRequesterConnection() = default;
  // A new bidirectional stream; waits while the server allows no more. Cancellable.
  [[nodiscard]] virtual async::awaitable<Result<DataStream>> open_stream() = 0;
  [[nodiscard]] virtual async::awaitable<void> close() = 0;
};

struct QuicRequesterOptions {
  bool present_certificate = true;  // false: offer no client certificate
};

// Connects to `server` and completes the handshake; fails unless the server presents the
// certificate of `expected_endpoint_id` and confirms the handshake.
[[nodiscard]] async::awaitable<Result<std::shared_ptr<QuicRequesterConnection>>> connect_requester(
    const crypto::SecretKey32& secret, boost::asio::ip::udp::endpoint server, Bytes32 expected_endpoint_id,
    QuicRequesterOptions options = {});

}  // namespace ruded::data_plane
