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
#include "native/data_plane/transport/data_protocol.hpp"
#include "native/data_plane/transport/data_stream.hpp"
#include "native/error/native_error.hpp"

namespace ruded::data_plane {

// What a peer can make this endpoint hold of the bytes it sends. A stream the peer opens has
// kStreamReceiveWindow of credit at a time, given back only as the application reads (a
// request is one frame, at most 4 + 65,536 bytes, read as it arrives; nothing after it is
// read); bytes arriving on a stream after the application stopped reading it (a refused or
// answered stream: STOP_SENDING) are dropped at once and their connection credit given back.
// A connection has at most kMaxPeerOpenStreams streams open (one more is allowed as one
// closes), and its window is their credit together; no auto-tuning raises either window.
//
// So one connection's unread stream bytes are at most 128 × 4 KiB = 512 KiB, however the peer
// sends and even if it never resets what it was told to stop. Held as they are, in ngtcp2's
// reordering pieces (8 KiB, at most two a stream), this endpoint's 4 KiB buffer and the
// stream's bookkeeping, they take at most kQuicPeerBufferedBytesPerStream (24 KiB) a stream,
// 3 MiB a connection. Beside them, the request handler of each served stream holds the
// frame it reads, at most 64 KiB: 64 streams of a connection, 256 in all (data_server.hpp).
// A connection can therefore hold at most kQuicPeerHeldBytesPerConnection (7 MiB) of what
// its peer sends; the 256 connections the data server serves at once at most 256 × 3 MiB +
// 256 × 64 KiB = 784 MiB. (A connection the data server refuses is closed at once, one
// still in its handshake carries no stream.)
//
// What a peer can make it hold of the answers: an answer's bytes stay queued from their
// writing until the peer acknowledges them, however long it keeps its window shut. They are
// written only by a served stream's exchange (64 a connection, 256 in all), each at most
// kQuicAnswerBytesPerStream (a 1 MiB chunk in its frame, inside the 1 KiB of overhead its
// response budget counts), and all of them together within the data server's 128 MiB
// response budget (an error answer, under 64 bytes, outside it). An exchange lasts at most
// its deadline (30 s): a send half dropped before its peer acknowledged everything resets
// the stream (RESET_STREAM 0) and its bytes go, whether or not the peer ever closes it. So
// answers hold at most kQuicPeerAnswerBytesPerConnection (64 MiB + 64 KiB) a connection and
// kQuicPeerAnswerBytesInAll (128 MiB + 16 KiB) in all.
//
// Together a peer can make one connection hold at most kQuicPeerHeldBytesPerConnection +
// kQuicPeerAnswerBytesPerConnection (a little over 71 MiB), and all 256 connections at most
// kQuicPeerHeldBytesInAll (a little over 912 MiB); the blobs that chunks are cut from are the data
// server's cache, bounded on its own (request_handler.hpp).
inline constexpr std::uint64_t kStreamReceiveWindow = 4'096;
inline constexpr std::uint64_t kMaxPeerOpenStreams = 128;
inline constexpr std::uint64_t kConnectionReceiveWindow = kMaxPeerOpenStreams * kStreamReceiveWindow;
inline constexpr std::uint64_t kQuicPeerBufferedBytesPerStream = 24 * 1024;
inline constexpr std::uint64_t kQuicRequestFrameBytes = 4 + 65'536;
inline constexpr std::uint64_t kQuicPeerHeldBytesPerConnection =
    kMaxPeerOpenStreams * kQuicPeerBufferedBytesPerStream + 64 * kQuicRequestFrameBytes;
inline constexpr std::uint64_t kQuicAnswerBytesPerStream = kMaxChunkResponse + kResponseOverhead;
inline constexpr std::uint64_t kQuicErrorAnswerBytes = 64;
inline constexpr std::uint64_t kQuicPeerAnswerBytesPerConnection = 64 * kQuicAnswerBytesPerStream;
inline constexpr std::uint64_t kQuicPeerAnswerBytesInAll = 134'217'728 + 256 * kQuicErrorAnswerBytes;
inline constexpr std::uint64_t kQuicPeerHeldBytesInAll =
    256 * kMaxPeerOpenStreams * kQuicPeerBufferedBytesPerStream + 256 * kQuicRequestFrameBytes +
    kQuicPeerAnswerBytesInAll;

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
  // Bytes written to the streams of the open connections and held until the peer
  // acknowledges them or the stream is reset (what answers hold now).
  [[nodiscard]] virtual std::uint64_t held_send_bytes() const = 0;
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
  // For hostile-peer tests only: a peer that ignores STOP_SENDING. Each STOP_SENDING frame
  // the server sends is blanked to PADDING as its packet is decrypted, so this side never
  // answers it with RESET_STREAM and its streams stay open, as a requester that breaks the
  // protocol would keep them.
  bool ignore_stop_sending = false;
  // The credit each stream's answer has before this side reads it (hostile-peer tests give
  // little, as a peer that never reads would).
  std::uint64_t stream_receive_window = 1024 * 1024;
  // The address to send from (of the server's family); any address by default.
  std::optional<boost::asio::ip::address> local_address;
};

// STOP_SENDING frames blanked so far by requesters that ignore them (all connections).
[[nodiscard]] std::uint64_t ignored_stop_sending_frames();

// Connects to `server` and completes the handshake; fails unless the server presents the
// certificate of `expected_endpoint_id` and confirms the handshake.
[[nodiscard]] async::awaitable<Result<std::shared_ptr<QuicRequesterConnection>>> connect_requester(
    const crypto::SecretKey32& secret, boost::asio::ip::udp::endpoint server, Bytes32 expected_endpoint_id,
    QuicRequesterOptions options = {});

}  // namespace ruded::data_plane
