// What the QUIC endpoint's source files share (quic_endpoint.hpp is its public face): the
// endpoint's core (its sockets, its table of connections by ID and the one lock over all
// of it), each connection and each stream, and what one file offers the others. Every
// function here runs under the core's lock. Private to src/native/data_plane/transport/.
//
//   quic_connection.cpp  sending, timers, closing, receiving datagrams, sockets
//   quic_callbacks.cpp   ngtcp2's callbacks, called from within ngtcp2
//   quic_tls.cpp         the GnuTLS session and the peer's certificate
//   quic_streams.cpp     the DataStream halves over a stream
//   quic_server.cpp      accepting connections: QuicEndpoint
//   quic_requester.cpp   the other side: connect_requester
#pragma once

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "native/data_plane/transport/quic_endpoint.hpp"
#include "native/data_plane/transport/tls_identity.hpp"

namespace ruded::data_plane::detail {

using boost::asio::ip::udp;
using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kCidLength = 18;
inline constexpr auto kMaxClosingPeriod = std::chrono::seconds(3);
inline constexpr std::size_t kMaxPacket = 65'527;
inline constexpr std::size_t kDatagramSize = 1'452;
// One GSO send: at most 64 segments, within one UDP payload.
inline constexpr std::size_t kMaxSegments = 64;
inline constexpr std::size_t kSendBatchBytes = 63'000;
// One recvmmsg call fills up to this many buffers, each able to hold a GRO super-datagram.
inline constexpr std::size_t kReceiveMessages = 8;
inline constexpr int kReceiveCallsPerWakeup = 8;

inline ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

inline ngtcp2_duration ns(Clock::duration d) {
  return static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

inline std::string cid_key(const std::uint8_t* data, std::size_t length) {
  return {reinterpret_cast<const char*>(data), length};
}
inline std::string cid_key(const ngtcp2_cid& cid) { return cid_key(cid.data, cid.datalen); }

inline ngtcp2_cid random_cid() {
  ngtcp2_cid cid{};
  cid.datalen = kCidLength;
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, cid.data, cid.datalen);
  return cid;
}

inline auto network_error(std::string text) { return std::unexpected(NativeError::network(std::move(text))); }

// A wake-up for one waiter at a time: a signal given before the wait is kept.
class Notify {
 public:
  explicit Notify(const boost::asio::any_io_executor& executor) : channel_(executor, 1) {}
  void signal() { (void)channel_.try_send(boost::system::error_code{}); }
  // Cancelled, it throws operation_aborted as every awaited operation here does (the channel's
  // own code would be channel_cancelled).
  async::awaitable<void> wait() {
    auto [error] = co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) throw boost::system::system_error(boost::asio::error::operation_aborted);
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

struct Core;
struct Conn;

struct Stream {
  Stream(int64_t stream_id, const boost::asio::any_io_executor& executor)
      : id(stream_id), recv_ready(executor), send_ready(executor) {}
  int64_t id;
  // Receiving.
  Bytes received;
  std::size_t read_position = 0;
  bool recv_fin = false;
  bool recv_reset = false;
  bool recv_stopped = false;  // what arrives now is dropped
  // Sending: buffers kept until acknowledged.
  struct Pending {
    SharedBytes bytes;
    std::uint64_t offset;  // of its first byte in the stream
  };
  std::deque<Pending> pending;
  std::uint64_t queued = 0;
  std::uint64_t sent = 0;
  std::uint64_t acked = 0;
  bool fin_requested = false;
  bool fin_sent = false;
  bool write_reset = false;  // RESET_STREAM: nothing more goes out, nothing is kept
  bool blocked = false;
  bool in_sendable = false;
  bool closed = false;
  Notify recv_ready;
  Notify send_ready;

  [[nodiscard]] bool has_unsent() const {
    return !write_reset && (sent < queued || (fin_requested && !fin_sent));
  }
};

struct Conn : std::enable_shared_from_this<Conn> {
  Conn(std::shared_ptr<Core> owner, udp::socket* via, udp::endpoint peer, bool is_server,
       const boost::asio::any_io_executor& executor)
      : core(std::move(owner)),
        socket(via),
        remote(peer),
        server(is_server),
        timer(executor),
        incoming_ready(executor),
        state_changed(executor) {
    ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<Conn*>(r->user_data)->conn; };
    ref.user_data = this;
  }
  ~Conn() { release(); }
  void release() {
    if (conn != nullptr) ngtcp2_conn_del(conn);
    conn = nullptr;
    if (tls != nullptr) gnutls_deinit(tls);
    tls = nullptr;
  }

  std::shared_ptr<Core> core;
  udp::socket* socket;
  udp::endpoint remote;
  udp::endpoint local;
  bool server;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  boost::asio::steady_timer timer;
  std::map<int64_t, std::shared_ptr<Stream>> streams;
  std::deque<int64_t> sendable;
  std::deque<std::shared_ptr<Stream>> incoming;
  Notify incoming_ready;
  Notify state_changed;  // handshake, stream credit, closing
  std::vector<std::string> cids;
  std::optional<Bytes32> peer_id;
  std::optional<Bytes32> expected_peer;  // the requester's check
  bool handshake_completed = false;
  bool handshake_confirmed = false;
  bool closing = false;
  bool terminated = false;
  ngtcp2_tstamp armed_expiry = UINT64_MAX;
  Bytes close_packet;
  std::optional<std::uint64_t> peer_close_code;  // the error code of the peer's CONNECTION_CLOSE
};

struct Core : std::enable_shared_from_this<Core> {
  explicit Core(boost::asio::any_io_executor ex) : executor(std::move(ex)), accept_ready(executor) {}
  ~Core() {
    if (credentials != nullptr) gnutls_certificate_free_credentials(credentials);
  }

  boost::asio::any_io_executor executor;
  std::mutex mutex;
  std::optional<TlsIdentity> identity;
  gnutls_certificate_credentials_t credentials = nullptr;
  QuicEndpointOptions options;
  std::vector<std::unique_ptr<udp::socket>> sockets;
  // Per socket: the buffers one recvmmsg fills.
  struct ReceiveBuffers {
    std::array<std::array<std::uint8_t, kMaxPacket>, kReceiveMessages> data;
    std::array<sockaddr_storage, kReceiveMessages> senders;
    std::array<std::array<char, CMSG_SPACE(sizeof(int))>, kReceiveMessages> control;
  };
  std::vector<std::unique_ptr<ReceiveBuffers>> receive_buffers;
  // The packets one flush writes, sent together (under the lock, so one buffer suffices).
  std::array<std::uint8_t, kSendBatchBytes + kMaxPacket> send_batch;
  bool gso = true;  // cleared when the kernel refuses UDP_SEGMENT
  std::map<std::string, std::shared_ptr<Conn>> by_cid;
  std::size_t connections = 0;
  std::size_t pending_handshakes = 0;
  std::array<std::uint8_t, 32> token_secret{};  // for this endpoint's Retry tokens
  std::deque<std::shared_ptr<Conn>> accepted;
  Notify accept_ready;
  bool closed = false;
  bool server = true;

  void start_receive(std::size_t index);
  void on_readable(std::size_t index);
  std::shared_ptr<Conn> on_datagram(std::size_t index, const std::uint8_t* data, std::size_t length,
                                    const udp::endpoint& sender);
  std::shared_ptr<Conn> accept_initial(std::size_t index, const std::uint8_t* data, std::size_t length,
                                       const udp::endpoint& sender);
};

// ---- the connection (quic_connection.cpp) ---------------------------------------------------------

// Queues the stream for the next flush, unless it is queued, blocked or has nothing to send.
void mark_sendable(Conn& c, Stream& s);
// Writes every packet the connection has to send now and re-arms its timer.
void flush(Conn& c);
// Drops the stream's unread bytes and gives their connection credit back.
void drop_unread(Conn& c, Stream& s);
// Ends the connection at once: unregistered, its waiters woken, its ngtcp2 state freed.
void terminate(Conn& c);
// Sends CONNECTION_CLOSE with `error` (once) and starts the closing period.
void close_connection(Conn& c, const ngtcp2_connection_close_error& error);
// CONNECTION_CLOSE with application code 0 and no reason.
void close_application(Conn& c);
// CONNECTION_CLOSE(NO_ERROR).
void close_gracefully(Conn& c);
// The connection's local and remote addresses, held in `storage`.
[[nodiscard]] ngtcp2_path path_of(Conn& c, ngtcp2_path_storage& storage);
// The transport settings and parameters of one side (quic_endpoint.hpp states the server's bounds).
void settings_for(ngtcp2_settings& settings, ngtcp2_transport_params& params, const QuicEndpointOptions& options,
                  bool server);
// Binds one more socket of the core; not receiving yet (Core::start_receive).
[[nodiscard]] Result<void> open_socket(Core& core, const udp::endpoint& at, bool v6_only);

// ---- callbacks (quic_callbacks.cpp) -----------------------------------------------------------

// The ngtcp2 callbacks of one side; ignore_stop_sending decrypts with decrypt_ignoring_stop_sending.
[[nodiscard]] ngtcp2_callbacks callbacks(bool server, bool ignore_stop_sending = false);

// ---- TLS (quic_tls.cpp) -----------------------------------------------------------------------

// The connection's GnuTLS session, tied to its ngtcp2 connection; false when it cannot be set up.
[[nodiscard]] bool setup_tls(Conn& c, gnutls_certificate_credentials_t credentials);
// Credentials presenting `identity` (none when null) and checking the peer's certificate.
[[nodiscard]] Result<gnutls_certificate_credentials_t> make_credentials(const TlsIdentity* identity);

// ---- stream halves (quic_streams.cpp) ---------------------------------------------------------

[[nodiscard]] DataStream halves(const std::shared_ptr<Conn>& conn, const std::shared_ptr<Stream>& stream);

// ---- requester (quic_requester.cpp) -----------------------------------------------------------

// ngtcp2's decryption, then every STOP_SENDING frame of the payload blanked to PADDING
// (QuicRequesterOptions::ignore_stop_sending).
int decrypt_ignoring_stop_sending(std::uint8_t* dest, const ngtcp2_crypto_aead* aead,
                                  const ngtcp2_crypto_aead_ctx* aead_ctx, const std::uint8_t* ciphertext,
                                  std::size_t ciphertextlen, const std::uint8_t* nonce, std::size_t noncelen,
                                  const std::uint8_t* aad, std::size_t aadlen);

}  // namespace ruded::data_plane::detail
