/*
 * Carries QUIC connections over UDP for a serving and a requesting side, with ngtcp2 as protocol
 * engine, GnuTLS for TLS 1.3 and Asio for waiting. Arriving datagrams pass through on_readable,
 * on_datagram and read_into to ngtcp2, whose callbacks update Conn and Stream and signal Notify
 * objects; woken coroutines then re-examine that state. Outgoing bytes are queued on a Stream, and
 * flush turns them into packets. Core's mutex guards this state and is not recursive: internal
 * functions and callbacks expect it held, while coroutines release it before co_await. Conn and
 * Core refer to each other through shared pointers until terminate breaks the cycle.
 */
#include "native/data_plane/transport/quic_endpoint.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "native/data_plane/transport/data_protocol.hpp"
#include "native/data_plane/transport/tls_identity.hpp"

namespace ruded::data_plane {

namespace {

using boost::asio::ip::udp;
using Clock = std::chrono::steady_clock;

// Leaves TLS 1.3 as the sole protocol version and Ed25519 as the sole signature algorithm, so a
// peer with another kind of key already fails in the handshake.
constexpr std::string_view kPriorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-SIGN-ALL:+SIGN-EDDSA-ED25519:%DISABLE_TLS13_COMPAT_MODE";
// Every connection ID made here has this length. Short-header packets do not carry the length of
// their destination ID, so on_datagram passes this constant to the decoder; IDs of another length
// would no longer be found in by_cid.
constexpr std::size_t kCidLength = 18;
// Upper bound for the wait in start_closing_period. ServerEndpoint::close() polls for up to 4
// seconds and relies on this being shorter.
constexpr auto kMaxClosingPeriod = std::chrono::seconds(3);
constexpr std::size_t kMaxPacket = 65'527;
constexpr std::size_t kDatagramSize = 1'452;
// One GSO send: at most 64 segments, within one UDP payload.
constexpr std::size_t kMaxSegments = 64;
// With 1,452-byte packets this limit acts before kMaxSegments does: 43 packets take 62,436 bytes,
// and a 44th would make 63,888.
constexpr std::size_t kSendBatchBytes = 63'000;
// One recvmmsg call fills up to this many buffers, each able to hold a GRO super-datagram.
constexpr std::size_t kReceiveMessages = 8;
// Bounds the work of one wake-up under the lock to 8 calls of 8 buffers, 64 buffers in all. What
// is still queued then makes the next wait complete at once.
constexpr int kReceiveCallsPerWakeup = 8;

// Timestamps for ngtcp2 must come from the same clock as the timers, since arm_timer turns an
// expiry given by ngtcp2 straight back into a Clock time point.
ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

ngtcp2_duration ns(Clock::duration d) {
  return static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// The raw bytes become the map key. The length is passed explicitly because an ID may contain zero
// bytes, which would cut a C string short.
std::string cid_key(const std::uint8_t* data, std::size_t length) {
  return {reinterpret_cast<const char*>(data), length};
}
std::string cid_key(const ngtcp2_cid& cid) { return cid_key(cid.data, cid.datalen); }

ngtcp2_cid random_cid() {
  ngtcp2_cid cid{};
  cid.datalen = kCidLength;
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, cid.data, cid.datalen);
  return cid;
}

auto network_error(std::string text) { return std::unexpected(NativeError::network(std::move(text))); }

// A wake-up for one waiter at a time: a signal given before the wait is kept.
class Notify {
 public:
  // Capacity 1 makes this a flag rather than a counter: signals given while one is already stored
  // merge into it. A waiter therefore has to look at the shared state again after each wake-up, in
  // a loop.
  explicit Notify(const boost::asio::any_io_executor& executor) : channel_(executor, 1) {}
  // Never blocks, so it can be called under the lock. A failed try_send means that a wake-up is
  // already stored, which is enough.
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

// State of one bidirectional stream, shared by the connection's map and the two halves given to
// the user. It outlives its entry in Conn::streams, so a reader can still take bytes that arrived
// before the stream closed.
struct Stream {
  Stream(int64_t stream_id, const boost::asio::any_io_executor& executor)
      : id(stream_id), recv_ready(executor), send_ready(executor) {}
  int64_t id;
  // Receiving.
  Bytes received;
  // Bytes of `received` before this index were already handed to the reader; size() minus this
  // index is what remains unread.
  std::size_t read_position = 0;
  // Set as soon as the peer's FIN arrives, possibly with unread bytes in the buffer; read_some
  // reports the end only after those.
  bool recv_fin = false;
  bool recv_reset = false;
  bool recv_stopped = false;  // what arrives now is dropped
  // Sending: buffers kept until acknowledged.
  struct Pending {
    SharedBytes bytes;
    // Stays fixed while earlier buffers are dropped, so positions remain comparable with `sent`
    // and `acked`. Writes of 100 and 50 bytes get the offsets 0 and 100.
    std::uint64_t offset;  // of its first byte in the stream
  };
  std::deque<Pending> pending;
  // Stream offsets with acked <= sent <= queued. After writes of 100 and 50 bytes, with 120 taken
  // by ngtcp2 and 100 acknowledged, they are queued 150, sent 120 and acked 100.
  std::uint64_t queued = 0;
  std::uint64_t sent = 0;
  std::uint64_t acked = 0;
  // Asked for by the user, while fin_sent means that ngtcp2 has taken the FIN. Between the two the
  // stream counts as having something to send, even with no bytes left.
  bool fin_requested = false;
  bool fin_sent = false;
  bool write_reset = false;  // RESET_STREAM: nothing more goes out, nothing is kept
  // The peer's flow control allows no more data now. The stream stays out of `sendable` until
  // extend_max_stream_data clears this; otherwise flush would pick it again and again.
  bool blocked = false;
  // Mirrors membership in Conn::sendable, so that a stream is not listed twice. Code that removes
  // an ID from the list has to clear this too.
  bool in_sendable = false;
  bool closed = false;
  Notify recv_ready;
  Notify send_ready;

  // The FIN alone is enough: a stream whose bytes are all sent still needs one more turn in flush
  // to carry it.
  [[nodiscard]] bool has_unsent() const {
    return !write_reset && (sent < queued || (fin_requested && !fin_sent));
  }
};

// One QUIC connection of either side. It is always owned by a shared_ptr, since the timers and
// by_cid use shared_from_this, and it must stay at its address, since ngtcp2 and GnuTLS hold
// pointers to it and to `ref`.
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
    // Looks up `conn` at the time of the call, because the ngtcp2 connection does not exist yet
    // when this constructor runs.
    ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<Conn*>(r->user_data)->conn; };
    ref.user_data = this;
  }
  ~Conn() { release(); }
  // Can be called twice: terminate calls it early and the destructor again, and the null checks
  // make the second call do nothing. The ngtcp2 connection goes first, while the TLS session it
  // was given still exists.
  void release() {
    if (conn != nullptr) ngtcp2_conn_del(conn);
    conn = nullptr;
    if (tls != nullptr) gnutls_deinit(tls);
    tls = nullptr;
  }

  // Keeps Core and its mutex alive as long as the connection. by_cid points back, so a connection
  // is not freed until terminate has erased its IDs.
  std::shared_ptr<Core> core;
  // Not owned: it belongs to Core::sockets, which the `core` pointer keeps alive.
  udp::socket* socket;
  udp::endpoint remote;
  udp::endpoint local;
  bool server;
  // Null before creation and after terminate. Code that can run after the end of the connection
  // checks this before it calls ngtcp2.
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  boost::asio::steady_timer timer;
  std::map<int64_t, std::shared_ptr<Stream>> streams;
  // IDs rather than pointers, so an entry may outlive its stream; flush discards IDs that it no
  // longer finds in `streams`.
  std::deque<int64_t> sendable;
  // Streams opened by the peer and not yet taken by accept_stream. They are held by pointer, so a
  // stream that closes in the meantime can still be accepted and its bytes read.
  std::deque<std::shared_ptr<Stream>> incoming;
  Notify incoming_ready;
  Notify state_changed;  // handshake, stream credit, closing
  // The keys under which this connection stands in Core::by_cid. Both change together, because
  // terminate uses this list to erase the entries.
  std::vector<std::string> cids;
  // Written by verify_peer during the TLS handshake. A server connection without it never reaches
  // `accepted`.
  std::optional<Bytes32> peer_id;
  std::optional<Bytes32> expected_peer;  // the requester's check
  bool handshake_completed = false;
  bool handshake_confirmed = false;
  // Set from the moment a close was sent or received: no more data goes out, but the IDs stay
  // registered so that late datagrams can be answered. `terminated` follows when the IDs and the
  // ngtcp2 state are gone.
  bool closing = false;
  bool terminated = false;
  // The deadline the timer is set for; UINT64_MAX means none, the value ngtcp2 also uses for no
  // expiry.
  ngtcp2_tstamp armed_expiry = UINT64_MAX;
  // Repeated by read_into for datagrams that arrive while closing. It stays empty when the peer
  // closed first, and then nothing is answered.
  Bytes close_packet;
  std::optional<std::uint64_t> peer_close_code;  // the error code of the peer's CONNECTION_CLOSE
};

// State shared by the connections of one endpoint: many on the server, a single one for a
// requester. The pending socket wait also holds a reference, so closing the sockets is part of
// letting it go.
struct Core : std::enable_shared_from_this<Core> {
  explicit Core(boost::asio::any_io_executor ex) : executor(std::move(ex)), accept_ready(executor) {}
  ~Core() {
    if (credentials != nullptr) gnutls_certificate_free_credentials(credentials);
  }

  boost::asio::any_io_executor executor;
  // Guards the connections and their streams as well as the fields here. Asio handlers and user
  // coroutines may run on different threads.
  std::mutex mutex;
  std::optional<TlsIdentity> identity;
  gnutls_certificate_credentials_t credentials = nullptr;
  QuicEndpointOptions options;
  std::vector<std::unique_ptr<udp::socket>> sockets;
  // Per socket: the buffers one recvmmsg fills.
  struct ReceiveBuffers {
    std::array<std::array<std::uint8_t, kMaxPacket>, kReceiveMessages> data;
    std::array<sockaddr_storage, kReceiveMessages> senders;
    // Room for one int of control data per message, which is what the kernel needs to report the
    // segment size of a coalesced receive.
    std::array<std::array<char, CMSG_SPACE(sizeof(int))>, kReceiveMessages> control;
  };
  std::vector<std::unique_ptr<ReceiveBuffers>> receive_buffers;
  // The packets one flush writes, sent together (under the lock, so one buffer suffices).
  std::array<std::uint8_t, kSendBatchBytes + kMaxPacket> send_batch;
  bool gso = true;  // cleared when the kernel refuses UDP_SEGMENT
  // Routes datagrams to connections. One connection stands here under several IDs, so a loop over
  // the map meets it more than once.
  std::map<std::string, std::shared_ptr<Conn>> by_cid;
  // Counts server connections from accept_initial until terminate, including those in their
  // closing period, which thus still count against max_connections.
  std::size_t connections = 0;
  // Server connections whose handshake has not completed. It goes down in handshake_completed or,
  // for one that ended earlier, in terminate, and not in both.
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

// ---- sending ---------------------------------------------------------------------------------

void send_datagram(Conn& c, const std::uint8_t* data, std::size_t length) {
  boost::system::error_code ignored;
  // Sends go directly to the non-blocking socket, so a full socket buffer shows up as an error
  // here and counts as loss too.
  c.socket->send_to(boost::asio::buffer(data, length), c.remote, 0, ignored);  // a lost datagram is resent by QUIC
}

// Datagrams of `segment` bytes each (the last may be shorter), in one system call where the
// kernel segments them (UDP_SEGMENT).
void send_datagrams(Conn& c, const std::uint8_t* data, std::size_t length, std::size_t segment) {
  // A single datagram gains nothing from segmentation and takes the plain path below.
  if (length > segment && c.core->gso) {
    iovec iov{const_cast<std::uint8_t*>(data), length};
    std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
    msghdr message{};
    message.msg_name = c.remote.data();
    message.msg_namelen = static_cast<socklen_t>(c.remote.size());
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    // The control message carries the segment size as a 16-bit integer. The kernel cuts the buffer
    // at each multiple of it, so only the last datagram may be shorter.
    header->cmsg_level = SOL_UDP;
    header->cmsg_type = UDP_SEGMENT;
    header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto size = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(header), &size, sizeof size);
    ssize_t sent = 0;
    do {
      sent = ::sendmsg(c.socket->native_handle(), &message, 0);
    } while (sent < 0 && errno == EINTR);
    // Only these four errors are taken as a refusal of segmentation and lead on to single sends.
    // After another error, such as a full socket buffer, the batch counts as lost and QUIC's loss
    // recovery resends what matters.
    if (sent >= 0 || (errno != EIO && errno != EINVAL && errno != ENOPROTOOPT && errno != EOPNOTSUPP)) return;
    c.core->gso = false;  // no segmentation offload here: one datagram per call from now on
  }
  // Sends the whole batch again piece by piece: 3,204 bytes with a segment of 1,452 become
  // datagrams of 1,452, 1,452 and 300 bytes.
  for (std::size_t offset = 0; offset < length; offset += segment) {
    send_datagram(c, data + offset, std::min(segment, length - offset));
  }
}

void terminate(Conn& c);
void close_connection(Conn& c, const ngtcp2_connection_close_error& error);
void arm_timer(Conn& c);

// Lists the stream for flush if it has something to send and is neither listed nor blocked. It
// sends nothing itself, so ngtcp2 callbacks may use it, where writing packets is not allowed.
void mark_sendable(Conn& c, Stream& s) {
  if (!s.in_sendable && !s.blocked && s.has_unsent()) {
    s.in_sendable = true;
    c.sendable.push_back(s.id);
  }
}

// Writes every packet the connection has to send now. Packets of one size go out together,
// up to a send quantum, as one segmented send.
void flush(Conn& c) {
  // After closing starts, only the stored close packet may go out, so callers need not check
  // before they flush.
  if (c.conn == nullptr || c.closing) return;
  std::uint8_t* const buffer = c.core->send_batch.data();
  const std::size_t limit = std::min(ngtcp2_conn_get_max_tx_udp_payload_size(c.conn), kMaxPacket);
  // The outer max guarantees room for at least one full packet even if the send quantum is
  // smaller; without it an empty batch could already be over the limit.
  const std::size_t batch_limit = std::max(limit, std::min(ngtcp2_conn_get_send_quantum(c.conn), kSendBatchBytes));
  std::size_t batch = 0;  // bytes of whole packets waiting in the buffer
  std::size_t segment = 0;
  std::size_t segments = 0;
  const auto send_batch = [&] {
    if (batch > 0) send_datagrams(c, buffer, batch, segment);
    batch = 0;
    segments = 0;
  };
  // The normal exits are the break when ngtcp2 writes no packet and the return on an error; the
  // count only bounds the loop.
  for (int guard = 0; guard < 100'000; ++guard) {
    // Room for one more full packet, else the batch goes first (never inside a packet
    // still being written: its start stays where the last check left it).
    if (batch + limit > batch_limit) send_batch();
    std::shared_ptr<Stream> stream;
    // Finds the first listed stream that can send and discards stale entries before it. The chosen
    // stream stays at the front, which the pop_front calls further down rely on.
    while (!c.sendable.empty() && !stream) {
      auto it = c.streams.find(c.sendable.front());
      if (it == c.streams.end() || !it->second->has_unsent() || it->second->blocked) {
        if (it != c.streams.end()) it->second->in_sendable = false;
        c.sendable.pop_front();
        continue;
      }
      stream = it->second;
    }
    std::array<ngtcp2_vec, 16> vecs{};
    std::size_t count = 0;
    // Lets ngtcp2 leave a packet open when it still has room, so that the next turn can add data
    // of another stream to it.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    // With -1 ngtcp2 writes what does not belong to a stream offered here, such as
    // acknowledgements, handshake data and retransmissions, or completes a packet left open.
    int64_t stream_id = -1;
    if (stream) {
      stream_id = stream->id;
      for (const auto& p : stream->pending) {
        if (count == vecs.size()) break;
        const std::uint64_t end = p.offset + p.bytes->size();
        // Buffers wholly sent stay in `pending` only for retransmission. With sent = 120 and
        // buffers at 0..100 and 100..150, the first is passed over and the second is offered from
        // its byte 20 on, with 30 bytes.
        if (end <= stream->sent) continue;
        const std::uint64_t skip = stream->sent > p.offset ? stream->sent - p.offset : 0;
        vecs[count].base = const_cast<std::uint8_t*>(p.bytes->data() + skip);
        vecs[count].len = static_cast<std::size_t>(p.bytes->size() - skip);
        ++count;
      }
      // True when the offered pieces reach the end of the queue. The FIN may only go with the last
      // byte: with 20 unsent buffers of 100 bytes, 16 fit in the array, 1,600 of 2,000 bytes are
      // offered and the FIN has to wait.
      const bool all =
          count == 0 || stream->pending.back().offset + stream->pending.back().bytes->size() == stream->sent + [&] {
            std::uint64_t n = 0;
            for (std::size_t i = 0; i < count; ++i) n += vecs[i].len;
            return n;
          }();
      if (stream->fin_requested && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize written_data = -1;
    // Writes behind the batch collected so far. While a packet is left open, each further call has
    // to pass the same position, so `batch` changes only once a packet is complete.
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, buffer + batch, limit, &written_data, flags,
                                                     stream_id, vecs.data(), count, now_ns());
    // Has to come before the check of `n`: with NGTCP2_ERR_WRITE_MORE the result is negative, yet
    // the bytes were taken into the open packet. A count of 0 is valid and can mean that just the
    // FIN was taken.
    if (stream && written_data >= 0) {
      stream->sent += static_cast<std::uint64_t>(written_data);
      // ngtcp2 may take fewer bytes than offered and then leaves the FIN out, so the flag alone
      // does not prove that it was sent.
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 && stream->sent == stream->queued) stream->fin_sent = true;
    }
    if (n < 0) {
      // The packet has room left. The next turn offers more data or, with no stream left, lets
      // ngtcp2 complete it.
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      // These errors concern one stream and not the connection. A blocked stream returns through
      // extend_max_stream_data; the other two mean that it can send no more. Either way it leaves
      // the list, or the loop would pick it again.
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (stream) {
          stream->blocked = n == NGTCP2_ERR_STREAM_DATA_BLOCKED;
          if (n != NGTCP2_ERR_STREAM_DATA_BLOCKED) stream->closed = true;
          stream->in_sendable = false;
          c.sendable.pop_front();
          stream->send_ready.signal();
        }
        continue;
      }
      // Completed packets leave first, because close_connection sends its own packet at once and
      // flush does nothing afterwards.
      send_batch();
      ngtcp2_connection_close_error error;
      ngtcp2_connection_close_error_set_transport_error_liberr(&error, static_cast<int>(n), nullptr, 0);
      close_connection(c, error);
      return;
    }
    // Nothing left to send: the stream leaves the list, and a later write or finish can put it
    // back through mark_sendable.
    if (stream && !stream->has_unsent()) {
      stream->in_sendable = false;
      if (!c.sendable.empty() && c.sendable.front() == stream->id) c.sendable.pop_front();
    } else if (stream && written_data > 0 && c.sendable.size() > 1) {
      // Round robin: the next stream gets the next packet.
      c.sendable.pop_front();
      c.sendable.push_back(stream->id);
    }
    // ngtcp2 has nothing to send or may not send now. The timer armed below or the next arriving
    // datagram brings control back here.
    if (n == 0) break;
    const auto length = static_cast<std::size_t>(n);
    // Segments before the last must all have the same size, so a longer packet cannot join. If the
    // batch holds one packet of 100 bytes and the next has 1,452, the 100 go out and the 1,452
    // move to the front of the buffer.
    if (segments > 0 && length > segment) {
      // Longer than the batch's segments: it starts a batch of its own.
      send_datagrams(c, buffer, batch, segment);
      std::memmove(buffer, buffer + batch, length);
      batch = 0;
      segments = 0;
    }
    if (segments == 0) segment = length;
    batch += length;
    ++segments;
    // A shorter packet is allowed only as the last segment: packets of 1,452, 1,452 and 300 bytes
    // make one send of 3,204 bytes, after which a new batch starts.
    if (length < segment || segments == kMaxSegments) send_batch();  // a shorter one ends a batch
  }
  send_batch();
  // Pacing only from the handshake's end: before it, the initial 333 ms RTT would hold back
  // the client's second flight.
  if (ngtcp2_conn_get_handshake_completed(c.conn) != 0) ngtcp2_conn_update_pkt_tx_time(c.conn, now_ns());
  // Writing packets changes ngtcp2's deadlines for loss detection, pacing and idleness, so the
  // timer is checked after each flush.
  arm_timer(c);
}

// A stream's unread bytes go, and their connection credit comes back at once, so that other
// streams of the connection do not wait for credit a stopped stream can never return.
void drop_unread(Conn& c, Stream& s) {
  const std::size_t unread = s.received.size() - s.read_position;
  // The swap frees the memory, which clear() would keep allocated for a stream nobody reads any
  // more.
  Bytes().swap(s.received);
  s.read_position = 0;
  // Returns connection credit but no stream credit, so the peer gets no room to send more on this
  // stream.
  if (unread > 0 && c.conn != nullptr && !c.closing) ngtcp2_conn_extend_max_offset(c.conn, unread);
}

// Marks the streams closed before it signals, so a waiter that wakes finds the reason. Received
// bytes stay in place, and read_some still delivers them before it reports an error.
void wake_everything(Conn& c) {
  for (auto& [id, s] : c.streams) {
    s->closed = true;
    s->recv_ready.signal();
    s->send_ready.signal();
  }
  c.incoming_ready.signal();
  c.state_changed.signal();
}

// The connection is gone: unregistered, its streams woken, its ngtcp2 state freed.
void terminate(Conn& c) {
  // Several paths may end the same connection, and the counters below must go down just once. The
  // caller has to hold its own shared_ptr, since erasing the IDs can drop the last other
  // reference.
  if (c.terminated) return;
  c.terminated = true;
  c.closing = true;
  c.timer.cancel();
  for (const auto& key : c.cids) c.core->by_cid.erase(key);
  c.cids.clear();
  if (c.server && c.core->connections > 0) --c.core->connections;
  // A completed handshake was already taken off this count by handshake_completed.
  if (c.server && !c.handshake_completed && c.core->pending_handshakes > 0) --c.core->pending_handshakes;
  wake_everything(c);
  for (auto& s : c.incoming) s->closed = true;
  // The user's stream halves keep their own references, so their Stream objects live on, marked
  // closed.
  c.streams.clear();
  c.sendable.clear();
  c.release();
  // A requester's socket serves its one connection: it closes with it.
  if (!c.server && c.core->by_cid.empty()) {
    for (auto& socket : c.core->sockets) {
      boost::system::error_code ignored;
      socket->close(ignored);
    }
  }
}

void start_closing_period(Conn& c) {
  // Three probe timeouts, capped: a PTO of 100 ms gives 300 ms, and one of 1.2 s would give 3.6 s
  // and is cut to 3 s. The connection stays registered meanwhile, so late datagrams still find it.
  const auto pto = std::chrono::nanoseconds(c.conn != nullptr ? ngtcp2_conn_get_pto(c.conn) : 0);
  const auto period = std::min<Clock::duration>(3 * pto, kMaxClosingPeriod);
  c.closing = true;
  wake_everything(c);
  c.armed_expiry = UINT64_MAX;
  // Setting a new time cancels the wait armed by arm_timer, whose handler then returns because of
  // its error code.
  c.timer.expires_after(period);
  // A weak pointer, so that a pending timer does not keep the connection alive.
  std::weak_ptr<Conn> weak = c.shared_from_this();
  c.timer.async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    auto conn = weak.lock();
    if (!conn) return;
    // Declared after `conn`, so the mutex is unlocked before that reference goes, which may be the
    // last one holding the connection and its Core.
    std::lock_guard lock(conn->core->mutex);
    terminate(*conn);
  });
}

// Sends one CONNECTION_CLOSE, keeps a copy for repeating and starts the closing period. Further
// calls do nothing, so the first error is the one the peer sees.
void close_connection(Conn& c, const ngtcp2_connection_close_error& error) {
  if (c.closing || c.conn == nullptr) return;
  // In either period ngtcp2 writes no new close: a close was already sent, or the peer's close was
  // received.
  if (ngtcp2_conn_is_in_closing_period(c.conn) == 0 && ngtcp2_conn_is_in_draining_period(c.conn) == 0) {
    std::array<std::uint8_t, 1500> buffer{};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, buffer.data(), buffer.size(), &error, now_ns());
    if (n > 0) {
      c.close_packet.assign(buffer.begin(), buffer.begin() + n);
      send_datagram(c, c.close_packet.data(), c.close_packet.size());
    }
  }
  // Runs even if no close packet could be written, so that the connection ends and its waiters
  // wake in that case too.
  start_closing_period(c);
}

// Uses the application form of CONNECTION_CLOSE with code 0, whereas close_gracefully uses the
// transport form.
void close_application(Conn& c) {
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_set_application_error(&error, 0, nullptr, 0);
  close_connection(c, error);
}

// CONNECTION_CLOSE(NO_ERROR).
void close_gracefully(Conn& c) {
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  close_connection(c, error);
}

// Brings the connection's timer in line with ngtcp2's next deadline. The timer is shared with the
// closing period, which is why nothing may be armed here once closing has begun.
void arm_timer(Conn& c) {
  if (c.conn == nullptr || c.closing) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(c.conn);
  // Re-arming costs a system call; most flushes leave the deadline where it was.
  if (expiry == c.armed_expiry) return;
  c.armed_expiry = expiry;
  if (expiry == UINT64_MAX) {
    c.timer.cancel();
    return;
  }
  // A deadline already past is fine: the wait then completes at once.
  c.timer.expires_at(Clock::time_point(std::chrono::nanoseconds(expiry)));
  std::weak_ptr<Conn> weak = c.shared_from_this();
  c.timer.async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    auto conn = weak.lock();
    if (!conn) return;
    std::lock_guard lock(conn->core->mutex);
    // The handler may already have been queued when the connection began to close; cancelling the
    // timer no longer stops it then.
    if (conn->conn == nullptr || conn->closing) return;
    // The armed deadline is used up. Without this, the same expiry coming from ngtcp2 again would
    // look as if it were still armed and no new wait would start.
    conn->armed_expiry = UINT64_MAX;
    const int rv = ngtcp2_conn_handle_expiry(conn->conn, now_ns());
    // An idle connection ends without a packet, as QUIC prescribes, so there is no closing period
    // either.
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      terminate(*conn);  // silently
      return;
    }
    if (rv != 0) {
      ngtcp2_connection_close_error error;
      ngtcp2_connection_close_error_set_transport_error_liberr(&error, rv, nullptr, 0);
      close_connection(*conn, error);
      return;
    }
    // Expiry handling only decides what is due, such as probes or retransmissions; flush writes
    // the packets and sets the next deadline.
    flush(*conn);
  });
}

// ---- callbacks (called under the core's lock, from within ngtcp2) ------------------------------

Conn& of(void* user_data) { return *static_cast<Conn*>(user_data); }

void rand_cb(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, length);
}

// ngtcp2 asks for another ID that the peer may use. It is registered before the peer learns of it,
// so the first datagram sent to it already finds this connection.
int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) < 0 ||
      gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) < 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  cid->datalen = cidlen;
  Conn& c = of(user);
  const std::string key = cid_key(*cid);
  c.core->by_cid[key] = c.shared_from_this();
  c.cids.push_back(key);
  return 0;
}

// The peer has retired this ID. It is taken out of both lists, so terminate does not later erase
// an entry that is no longer this connection's.
int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  Conn& c = of(user);
  const std::string key = cid_key(*cid);
  c.core->by_cid.erase(key);
  std::erase(c.cids, key);
  return 0;
}

// Queues a server connection for accept(). On the requesting side it only wakes the waiter, which
// goes on waiting for the confirmation.
int handshake_completed(ngtcp2_conn*, void* user) {
  Conn& c = of(user);
  c.handshake_completed = true;
  if (c.server) {
    // Comes before the check for the key: the flag above is already set, so terminate will not
    // lower the count for a connection refused here.
    if (c.core->pending_handshakes > 0) --c.core->pending_handshakes;
    // The failure returns through ngtcp2_conn_read_pkt to read_into, which closes the connection.
    if (!c.peer_id) return NGTCP2_ERR_CALLBACK_FAILURE;  // no authenticated client key
    c.core->accepted.push_back(c.shared_from_this());
    c.core->accept_ready.signal();
  }
  c.state_changed.signal();
  return 0;
}

int handshake_confirmed(ngtcp2_conn*, void* user) {
  Conn& c = of(user);
  c.handshake_confirmed = true;
  c.state_changed.signal();
  return 0;
}

// Registers a stream opened by the peer. The map and the queue for accept_stream share the same
// object, so data arriving before it is accepted is kept.
int stream_open(ngtcp2_conn*, int64_t stream_id, void* user) {
  Conn& c = of(user);
  if (!ngtcp2_is_bidi_stream(stream_id)) return 0;
  auto stream = std::make_shared<Stream>(stream_id, c.core->executor);
  c.streams[stream_id] = stream;
  c.incoming.push_back(stream);
  c.incoming_ready.signal();
  return 0;
}

// ngtcp2 delivers the bytes of a stream in order and without gaps, so the offset is not needed and
// the data is simply appended. Credit is not returned here but in read_some, which makes a slow
// reader slow the peer down.
int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, int64_t stream_id, std::uint64_t, const std::uint8_t* data,
                     std::size_t length, void* user, void*) {
  Conn& c = of(user);
  auto it = c.streams.find(stream_id);
  if (it == c.streams.end()) return 0;
  Stream& s = *it->second;
  // Recorded before the stopped check, so that stop() can see that the peer has nothing more to
  // send. A FIN may come with no data at all.
  if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) s.recv_fin = true;
  if (s.recv_stopped) {
    // Nobody will read these bytes, yet they used up connection credit, which the other streams
    // need back.
    ngtcp2_conn_extend_max_offset(c.conn, length);
    return 0;
  }
  // The requesting side skips this step: there, bytes already read stay in the buffer until
  // read_some has emptied it.
  if (c.server) {
    // What was read goes first, so a peer stream's buffer never holds more than its window.
    s.received.erase(s.received.begin(), s.received.begin() + static_cast<std::ptrdiff_t>(s.read_position));
    s.read_position = 0;
    // One reservation up front avoids repeated growth. The capacity is 0 for a new stream and
    // after drop_unread.
    if (s.received.capacity() == 0) s.received.reserve(kStreamReceiveWindow);
  }
  s.received.insert(s.received.end(), data, data + length);
  s.recv_ready.signal();
  return 0;
}

int acked_stream_data_offset(ngtcp2_conn*, int64_t stream_id, std::uint64_t offset, std::uint64_t length, void* user,
                             void*) {
  Conn& c = of(user);
  auto it = c.streams.find(stream_id);
  if (it == c.streams.end()) return 0;
  Stream& s = *it->second;
  // Acknowledged bytes form one prefix of the stream, so its end is all that must be kept.
  s.acked = std::max(s.acked, offset + length);
  // A buffer goes only when its last byte is acknowledged, because ngtcp2 may still need it for a
  // retransmission. With buffers at 0..100 and 100..150 and acked = 120, the first goes and the
  // second stays whole.
  while (!s.pending.empty() && s.pending.front().offset + s.pending.front().bytes->size() <= s.acked) {
    s.pending.pop_front();
  }
  // Only a finish() waits on sending, and only for everything to be acknowledged: waking it
  // on every acknowledgement would cost a thread switch per packet.
  if (s.fin_sent && s.acked >= s.queued) s.send_ready.signal();
  return 0;
}

// Both directions are finished. The stream leaves the map, but its received bytes stay readable
// through the reader's own reference.
int stream_close(ngtcp2_conn* conn, std::uint32_t, int64_t stream_id, std::uint64_t, void* user, void*) {
  Conn& c = of(user);
  auto it = c.streams.find(stream_id);
  if (it != c.streams.end()) {
    Stream& s = *it->second;
    s.closed = true;
    // ngtcp2 no longer refers to these bytes. finish() reads the empty queue, together with
    // fin_sent, as success.
    s.pending.clear();
    s.recv_ready.signal();
    s.send_ready.signal();
    c.streams.erase(it);
  }
  // The library does not give back stream credit: one closed stream of the peer, one more.
  if (c.server && ngtcp2_is_bidi_stream(stream_id) && !ngtcp2_conn_is_local_stream(conn, stream_id)) {
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  }
  return 0;
}

int stream_reset(ngtcp2_conn*, int64_t stream_id, std::uint64_t, std::uint64_t, void* user, void*) {
  Conn& c = of(user);
  if (auto it = c.streams.find(stream_id); it != c.streams.end()) {
    // read_some tests this before recv_stopped, so the reader learns that the peer reset the
    // stream rather than that it was stopped.
    it->second->recv_reset = true;
    it->second->recv_stopped = true;
    drop_unread(c, *it->second);  // a reset stream's bytes are never read
    it->second->recv_ready.signal();
  }
  return 0;
}

// The peer opened its window. The stream is only listed here; its data goes out with the flush
// that on_readable makes after reading.
int extend_max_stream_data(ngtcp2_conn*, int64_t stream_id, std::uint64_t, void* user, void*) {
  Conn& c = of(user);
  if (auto it = c.streams.find(stream_id); it != c.streams.end()) {
    it->second->blocked = false;
    mark_sendable(c, *it->second);
  }
  return 0;
}

// open_stream waits on this signal when the peer's stream limit is reached.
int extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user) {
  of(user).state_changed.signal();
  return 0;
}

// ---- a requester that ignores STOP_SENDING (hostile-peer tests) --------------------------------

std::atomic<std::uint64_t> ignored_stop_sending{0};

// One QUIC variable-length integer at `at`, advancing it; false past `end`.
bool skip_varint(const std::uint8_t*& at, const std::uint8_t* end, std::uint64_t* value = nullptr) {
  if (at >= end) return false;
  // The top two bits of the first byte give the length as a power of two: 1, 2, 4 or 8 bytes. The
  // bytes 0x41 0x05 have the bits 01, so 2 bytes; 0x41 & 0x3f is 1, and 1 * 256 + 5 gives 261.
  const std::size_t length = std::size_t{1} << (*at >> 6);
  if (static_cast<std::size_t>(end - at) < length) return false;
  std::uint64_t v = *at & 0x3f;
  for (std::size_t i = 1; i < length; ++i) v = (v << 8) | at[i];
  // Moves on only after the checks, so a failed call leaves the position unchanged.
  at += length;
  if (value != nullptr) *value = v;
  return true;
}

bool skip_bytes(const std::uint8_t*& at, const std::uint8_t* end, std::uint64_t count) {
  // Compares with the bytes that remain instead of adding first: `count` comes from the packet and
  // can be large enough to push the pointer far past the end.
  if (static_cast<std::uint64_t>(end - at) < count) return false;
  at += count;
  return true;
}

// Walks the frames of a decrypted payload and overwrites each STOP_SENDING with PADDING
// bytes. Stops at the first frame it does not know (nothing after it is touched).
void blank_stop_sending(std::uint8_t* payload, std::size_t length) {
  const std::uint8_t* at = payload;
  const std::uint8_t* const end = payload + length;
  while (at < end) {
    const std::uint8_t* const start = at;
    std::uint64_t type = 0;
    if (!skip_varint(at, end, &type)) return;
    bool ok = true;
    std::uint64_t n = 0;
    // These frames consist of their type alone, so there is nothing to skip.
    if (type == 0x00 || type == 0x01 || type == 0x1e) {  // PADDING, PING, HANDSHAKE_DONE
    } else if (type == 0x02 || type == 0x03) {            // ACK
      std::uint64_t ranges = 0;
      ok = skip_varint(at, end) && skip_varint(at, end) && skip_varint(at, end, &ranges) && skip_varint(at, end);
      // Each further range has two integers. The count comes from the packet, but the loop stops
      // as soon as the payload runs out.
      for (std::uint64_t i = 0; ok && i < ranges; ++i) ok = skip_varint(at, end) && skip_varint(at, end);
      // Type 0x03 adds three ECN counters.
      if (ok && type == 0x03) ok = skip_varint(at, end) && skip_varint(at, end) && skip_varint(at, end);
    } else if (type == 0x04) {  // RESET_STREAM
      ok = skip_varint(at, end) && skip_varint(at, end) && skip_varint(at, end);
    } else if (type == 0x05) {  // STOP_SENDING
      ok = skip_varint(at, end) && skip_varint(at, end);
      if (ok) {
        // A zero byte is a complete PADDING frame, so the payload keeps its length and the frames
        // behind it their places. The bytes 05 04 00 (stream 4, code 0) become three PADDING
        // frames.
        std::memset(payload + (start - payload), 0, static_cast<std::size_t>(at - start));
        ignored_stop_sending.fetch_add(1);
      }
    } else if (type == 0x06) {  // CRYPTO
      ok = skip_varint(at, end) && skip_varint(at, end, &n) && skip_bytes(at, end, n);
    } else if (type == 0x07) {  // NEW_TOKEN
      ok = skip_varint(at, end, &n) && skip_bytes(at, end, n);
    } else if (type >= 0x08 && type <= 0x0f) {  // STREAM
      // Bit 0x04 says that an offset is present and bit 0x02 that a length is. Type 0x0a therefore
      // has a stream ID and a length but no offset.
      ok = skip_varint(at, end) && ((type & 0x04) == 0 || skip_varint(at, end));
      if (ok && (type & 0x02) == 0) return;  // its data runs to the end of the packet
      ok = ok && skip_varint(at, end, &n) && skip_bytes(at, end, n);
    } else if (type == 0x10 || type == 0x12 || type == 0x13 || type == 0x14 || type == 0x16 || type == 0x17 ||
               type == 0x19) {  // MAX_DATA, MAX_STREAMS, DATA_BLOCKED, STREAMS_BLOCKED, RETIRE_CONNECTION_ID
      ok = skip_varint(at, end);
    } else if (type == 0x11 || type == 0x15) {  // MAX_STREAM_DATA, STREAM_DATA_BLOCKED
      ok = skip_varint(at, end) && skip_varint(at, end);
    } else if (type == 0x18) {  // NEW_CONNECTION_ID
      // After two integers comes a length of one plain byte, not a varint; the test at < end
      // covers reading it. The ID and the stateless reset token follow.
      ok = skip_varint(at, end) && skip_varint(at, end) && at < end;
      if (ok) {
        n = *at++;
        ok = skip_bytes(at, end, n + NGTCP2_STATELESS_RESET_TOKENLEN);
      }
    } else if (type == 0x1a || type == 0x1b) {  // PATH_CHALLENGE, PATH_RESPONSE
      ok = skip_bytes(at, end, 8);
    } else if (type == 0x1c || type == 0x1d) {  // CONNECTION_CLOSE
      // Type 0x1c also names the frame type that caused the error; 0x1d, the application form,
      // does not.
      ok = skip_varint(at, end) && (type == 0x1d || skip_varint(at, end)) && skip_varint(at, end, &n) &&
           skip_bytes(at, end, n);
    } else {
      return;
    }
    if (!ok) return;
  }
}

// Stands in for the normal decrypt callback and edits the plaintext before ngtcp2 parses it, so
// ngtcp2 never sees the STOP_SENDING frames that were blanked.
int decrypt_ignoring_stop_sending(std::uint8_t* dest, const ngtcp2_crypto_aead* aead,
                                  const ngtcp2_crypto_aead_ctx* aead_ctx, const std::uint8_t* ciphertext,
                                  std::size_t ciphertextlen, const std::uint8_t* nonce, std::size_t noncelen,
                                  const std::uint8_t* aad, std::size_t aadlen) {
  const int rv =
      ngtcp2_crypto_decrypt_cb(dest, aead, aead_ctx, ciphertext, ciphertextlen, nonce, noncelen, aad, aadlen);
  // The ciphertext includes the authentication tag, so the plaintext is shorter by max_overhead.
  // If decryption failed, `dest` holds nothing to walk.
  if (rv == 0 && ciphertextlen >= aead->max_overhead) blank_stop_sending(dest, ciphertextlen - aead->max_overhead);
  return rv;
}

// Builds the callback table for one side: the ngtcp2 crypto helpers do the TLS and packet
// protection work, and the functions above do the bookkeeping. Only the start of the handshake and
// Retry handling differ by side.
ngtcp2_callbacks callbacks(bool server, bool ignore_stop_sending = false) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_connection_id;
  cb.remove_connection_id = remove_connection_id;
  cb.handshake_completed = handshake_completed;
  cb.handshake_confirmed = handshake_confirmed;
  cb.stream_open = stream_open;
  cb.recv_stream_data = recv_stream_data;
  cb.acked_stream_data_offset = acked_stream_data_offset;
  cb.stream_close = stream_close;
  cb.stream_reset = stream_reset;
  cb.extend_max_stream_data = extend_max_stream_data;
  cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi;
  // Has to come after the normal assignment of decrypt, which it replaces.
  if (ignore_stop_sending) cb.decrypt = decrypt_ignoring_stop_sending;
  return cb;
}

// ---- TLS --------------------------------------------------------------------------------------

Conn& conn_of(gnutls_session_t session) {
  // The session pointer is the `ref` of the Conn, as setup_tls stored it, and not the Conn itself;
  // the ngtcp2 helpers expect that type there.
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return *static_cast<Conn*>(ref->user_data);
}

// Both sides: exactly one certificate, an Ed25519 key with a valid self-signature. The
// server takes it as the peer's endpoint ID; the requester requires the expected one.
int verify_peer(gnutls_session_t session) {
  // GnuTLS calls this during the handshake, and a nonzero result aborts it. It takes the place of
  // a certificate chain check: the identity is the key in the certificate, not a name or an
  // issuer.
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_X509) return GNUTLS_E_CERTIFICATE_ERROR;
  unsigned int count = 0;
  const gnutls_datum_t* certificates = gnutls_certificate_get_peers(session, &count);
  if (certificates == nullptr || count != 1) return GNUTLS_E_CERTIFICATE_ERROR;
  auto key = endpoint_id_from_certificate({certificates[0].data, certificates[0].size});
  if (!key) return GNUTLS_E_CERTIFICATE_ERROR;
  Conn& c = conn_of(session);
  // Only connect_requester sets expected_peer; a server accepts any valid key here and leaves the
  // decision to whoever calls accept().
  if (c.expected_peer && *c.expected_peer != *key) return GNUTLS_E_CERTIFICATE_ERROR;
  c.peer_id = *key;
  return 0;
}

// GNUTLS_ALPN_MANDATORY lets a ClientHello without ALPN through; this refuses it.
int check_alpn(gnutls_session_t session, unsigned int, unsigned int, unsigned int, const gnutls_datum_t*) {
  gnutls_datum_t selected{};
  // The size is compared before memcmp, which would otherwise read past a shorter protocol name.
  if (gnutls_alpn_get_selected_protocol(session, &selected) != 0 || selected.size != kDataAlpn.size() ||
      std::memcmp(selected.data, kDataAlpn.data(), kDataAlpn.size()) != 0) {
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  return 0;
}

// Needs c.conn to exist already, as its last step hands the session to it. After a failure the
// half-built session stays in c.tls, and the destructor of Conn frees it.
bool setup_tls(Conn& c, gnutls_certificate_credentials_t credentials) {
  const unsigned int flags =
      c.server ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA : GNUTLS_CLIENT;
  if (gnutls_init(&c.tls, flags) < 0) return false;
  const int configured = c.server ? ngtcp2_crypto_gnutls_configure_server_session(c.tls)
                                  : ngtcp2_crypto_gnutls_configure_client_session(c.tls);
  if (configured != 0) return false;
  // Replaces the defaults of the library with the restricted list.
  if (gnutls_priority_set_direct(c.tls, std::string(kPriorities).c_str(), nullptr) < 0) return false;
  // Both the ngtcp2 helpers and conn_of find the connection through this pointer, so it must be in
  // place before the handshake starts.
  gnutls_session_set_ptr(c.tls, &c.ref);
  if (gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, credentials) < 0) return false;
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kDataAlpn.data())),
                      static_cast<unsigned int>(kDataAlpn.size())};
  if (gnutls_alpn_set_protocols(c.tls, &alpn, 1, GNUTLS_ALPN_MANDATORY) < 0) return false;
  if (c.server) {
    // Without this request a client would send no certificate, and verify_peer would have no key
    // to take as its endpoint ID.
    gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_REQUIRE);
    gnutls_handshake_set_hook_function(c.tls, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, check_alpn);
  }
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  return true;
}

// A null identity gives credentials without a certificate, for a requester that is not to present
// one. The peer check is installed either way. On success the caller owns the result; here it goes
// to Core, whose destructor frees it.
Result<gnutls_certificate_credentials_t> make_credentials(const TlsIdentity* identity) {
  gnutls_certificate_credentials_t credentials = nullptr;
  if (gnutls_certificate_allocate_credentials(&credentials) < 0) {
    return std::unexpected(NativeError::cryptographic_operation_failed());
  }
  if (identity != nullptr) {
    if (auto ok = identity->install(credentials); !ok) {
      gnutls_certificate_free_credentials(credentials);
      return std::unexpected(ok.error());
    }
  }
  gnutls_certificate_set_verify_function(credentials, verify_peer);
  return credentials;
}

ngtcp2_path path_of(Conn& c, ngtcp2_path_storage& storage) {
  // The returned path points into `storage`, so the caller has to keep that object alive while it
  // uses the path.
  ngtcp2_path_storage_zero(&storage);
  std::memcpy(&storage.local_addrbuf, c.local.data(), c.local.size());
  storage.path.local.addrlen = static_cast<ngtcp2_socklen>(c.local.size());
  std::memcpy(&storage.remote_addrbuf, c.remote.data(), c.remote.size());
  storage.path.remote.addrlen = static_cast<ngtcp2_socklen>(c.remote.size());
  return storage.path;
}

// Fills the local settings and the transport parameters announced to the peer. Values that belong
// to one connection, such as the IDs, are added by the caller afterwards.
void settings_for(ngtcp2_settings& settings, ngtcp2_transport_params& params, const QuicEndpointOptions& options,
                  bool server) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ns();
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  settings.handshake_timeout = ns(options.handshake_timeout);
  // 1,452-byte datagrams from the start, as on an Ethernet path.
  settings.max_tx_udp_payload_size = kDatagramSize;
  settings.no_tx_udp_payload_size_shaping = 1;
  ngtcp2_transport_params_default(&params);
  // Neither side may open unidirectional streams, which is why stream_open only has to handle
  // bidirectional ones.
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = ns(options.idle_timeout);
  if (server) {
    // The bound quic_endpoint.hpp states: no auto-tuning raises these windows.
    settings.max_stream_window = 0;
    settings.max_window = 0;
    params.initial_max_streams_bidi = kMaxPeerOpenStreams;
    params.initial_max_stream_data_bidi_remote = kStreamReceiveWindow;
    params.initial_max_stream_data_bidi_local = 0;  // the server opens no stream
    params.initial_max_stream_data_uni = 0;
    params.initial_max_data = kConnectionReceiveWindow;
  } else {
    // A requester lets ngtcp2 raise its windows up to these sizes for fast downloads, starting
    // from the smaller initial values below.
    settings.max_stream_window = 8 * 1024 * 1024;
    settings.max_window = 64 * 1024 * 1024;
    // The server cannot open streams towards a requester.
    params.initial_max_streams_bidi = 0;
    params.initial_max_stream_data_bidi_local = 1024 * 1024;
    params.initial_max_data = 16 * 1024 * 1024;
  }
}

// Reads one datagram into a connection (under the lock).
bool read_into(Conn& c, const std::uint8_t* data, std::size_t length) {
  // Answers a peer that may have missed the close by repeating it. When the peer closed first
  // there is no stored packet, and the datagram is dropped in silence.
  if (c.closing) {
    if (!c.close_packet.empty()) send_datagram(c, c.close_packet.data(), c.close_packet.size());
    return false;
  }
  ngtcp2_path_storage storage;
  const ngtcp2_path path = path_of(c, storage);
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(c.conn, &path, &pi, data, length, now_ns());
  if (rv == 0) return true;  // the caller flushes once per batch of datagrams
  // The peer has closed. Its error code is kept for the message of connect_requester, and nothing
  // is sent back while the period runs out.
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error received;
    ngtcp2_conn_get_connection_close_error(c.conn, &received);
    c.peer_close_code = received.error_code;
    start_closing_period(c);
    return false;
  }
  // ngtcp2 asks to drop the connection without a close packet, so there is no closing period.
  if (rv == NGTCP2_ERR_DROP_CONN) {
    terminate(c);
    return false;
  }
  ngtcp2_connection_close_error error;
  // A TLS failure is reported to the peer as its alert, so that the peer can see why the handshake
  // was refused.
  if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, ngtcp2_conn_get_tls_alert(c.conn), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&error, rv, nullptr, 0);
  }
  close_connection(c, error);
  return false;
}

void Core::start_receive(std::size_t index) {
  // The waiting handler keeps Core alive. The chain ends when the socket is closed, which
  // completes the wait with operation_aborted.
  auto self = shared_from_this();
  sockets[index]->async_wait(udp::socket::wait_read, [self, index](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    std::lock_guard lock(self->mutex);
    // A closed endpoint goes on receiving while connections are still registered, so that their
    // closing periods can answer.
    if (self->closed && self->by_cid.empty()) return;
    if (!self->sockets[index]->is_open()) return;
    if (!ec) self->on_readable(index);
    // Each wait completes once, so it is renewed here, after an error too.
    self->start_receive(index);
  });
}

// Whatever is queued, a batch of datagrams per system call (recvmmsg), each buffer either one
// datagram or several of one size coalesced by the kernel (UDP_GRO); each connection touched
// is flushed once per call: fewer wake-ups, fewer acknowledgement-only packets.
void Core::on_readable(std::size_t index) {
  ReceiveBuffers& buffers = *receive_buffers[index];
  std::array<mmsghdr, kReceiveMessages> messages{};
  std::array<iovec, kReceiveMessages> iovs{};
  std::vector<std::shared_ptr<Conn>> touched;
  for (int call = 0; call < kReceiveCallsPerWakeup; ++call) {
    for (std::size_t i = 0; i < kReceiveMessages; ++i) {
      iovs[i] = {buffers.data[i].data(), buffers.data[i].size()};
      // The kernel overwrites the lengths and flags in these headers, so each call needs them set
      // up afresh; a leftover short length would cut off the next address or control data.
      messages[i] = {};
      messages[i].msg_hdr.msg_name = &buffers.senders[i];
      messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      messages[i].msg_hdr.msg_iov = &iovs[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_control = buffers.control[i].data();
      messages[i].msg_hdr.msg_controllen = buffers.control[i].size();
    }
    const int received =
        ::recvmmsg(sockets[index]->native_handle(), messages.data(), kReceiveMessages, MSG_DONTWAIT, nullptr);
    if (received <= 0) break;  // would block: nothing more queued
    for (int m = 0; m < received; ++m) {
      const msghdr& header = messages[static_cast<std::size_t>(m)].msg_hdr;
      const std::size_t length = messages[static_cast<std::size_t>(m)].msg_len;
      // Without a UDP_GRO message the buffer holds a single datagram, and the loop below runs
      // once.
      std::size_t segment = length;
      for (cmsghdr* cmsg = CMSG_FIRSTHDR(&header); cmsg != nullptr;
           cmsg = CMSG_NXTHDR(const_cast<msghdr*>(&header), cmsg)) {
        if (cmsg->cmsg_level == SOL_UDP && cmsg->cmsg_type == UDP_GRO && cmsg->cmsg_len >= CMSG_LEN(sizeof(int))) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(cmsg), sizeof size);
          if (size > 0) segment = static_cast<std::size_t>(size);
        }
      }
      udp::endpoint sender;
      if (header.msg_namelen > sender.capacity()) continue;  // not an IP sender
      std::memcpy(sender.data(), header.msg_name, header.msg_namelen);
      sender.resize(header.msg_namelen);
      const std::uint8_t* data = buffers.data[static_cast<std::size_t>(m)].data();
      // Splits a coalesced buffer again: 3,000 bytes with a segment size of 1,200 are datagrams of
      // 1,200, 1,200 and 600 bytes. An empty datagram is skipped, as the loop does not run.
      for (std::size_t offset = 0; offset < length; offset += segment) {
        // The list holds shared pointers, so a connection that a later datagram of the batch ends
        // still exists when it is flushed; flush then returns at once.
        if (auto conn = on_datagram(index, data + offset, std::min(segment, length - offset), sender);
            conn && std::find(touched.begin(), touched.end(), conn) == touched.end()) {
          touched.push_back(std::move(conn));
        }
      }
    }
    // Acknowledgements go out per call, not per wake-up: a long batch must not starve the sender.
    for (auto& conn : touched) flush(*conn);
    touched.clear();
    // Fewer messages than buffers means that the queue was empty, which saves a call that would
    // only report that.
    if (static_cast<std::size_t>(received) < kReceiveMessages) break;
  }
}

// Finds the connection for a datagram or, on the server, tries to start one. The result is
// non-null only if ngtcp2 took the datagram and the connection needs a flush.
std::shared_ptr<Conn> Core::on_datagram(std::size_t index, const std::uint8_t* data, std::size_t length,
                                        const udp::endpoint& sender) {
  ngtcp2_version_cid vc{};
  // Reads just the version and the IDs, without decryption. Datagrams that cannot be decoded this
  // way get no answer.
  if (ngtcp2_pkt_decode_version_cid(&vc, data, length, kCidLength) != 0) return nullptr;
  auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
  std::shared_ptr<Conn> conn;
  if (it != by_cid.end()) {
    conn = it->second;
  } else {
    // A requester knows only its own connection, and a closed endpoint takes no new ones.
    if (!server || closed) return nullptr;
    conn = accept_initial(index, data, length, sender);
    if (!conn) return nullptr;
  }
  return read_into(*conn, data, length) ? conn : nullptr;
}

// Turns a first Initial packet into a server connection, or answers it with a Retry, or drops it.
// The packet is only examined here; on_datagram feeds it to the new connection afterwards.
std::shared_ptr<Conn> Core::accept_initial(std::size_t index, const std::uint8_t* data, std::size_t length,
                                           const udp::endpoint& sender) {
  ngtcp2_pkt_hd hd{};
  // Filters out whatever cannot begin a connection before memory is spent on it.
  if (ngtcp2_accept(&hd, data, length) != 0) return nullptr;
  if (connections >= options.max_connections) return nullptr;  // unserved: no answer at all
  const auto* remote_addr = reinterpret_cast<const ngtcp2_sockaddr*>(sender.data());
  const auto remote_len = static_cast<ngtcp2_socklen>(sender.size());
  std::optional<ngtcp2_cid> original_dcid;
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    ngtcp2_cid odcid{};
    // The token ties the client's address and the ID chosen in the Retry to this endpoint's secret
    // and is accepted for 10 seconds. It also yields the client's very first destination ID, which
    // was stored nowhere else.
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, token_secret.data(), token_secret.size(),
                                         hd.version, remote_addr, remote_len, &hd.dcid, ns(std::chrono::seconds(10)),
                                         now_ns()) != 0) {
      return nullptr;
    }
    original_dcid = odcid;
  } else if (pending_handshakes >= options.retry_after_pending_handshakes) {
    // Many handshakes at once: the client proves its address with a Retry first.
    const ngtcp2_cid retry_scid = random_cid();
    std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
    const ngtcp2_ssize token_len =
        ngtcp2_crypto_generate_retry_token(token.data(), token_secret.data(), token_secret.size(), hd.version,
                                           remote_addr, remote_len, &retry_scid, &hd.dcid, now_ns());
    if (token_len < 0) return nullptr;
    std::array<std::uint8_t, 1500> packet{};
    const ngtcp2_ssize n = ngtcp2_crypto_write_retry(packet.data(), packet.size(), hd.version, &hd.scid, &retry_scid,
                                                     &hd.dcid, token.data(), static_cast<std::size_t>(token_len));
    if (n > 0) {
      boost::system::error_code ignored;
      sockets[index]->send_to(boost::asio::buffer(packet.data(), static_cast<std::size_t>(n)), sender, 0, ignored);
    }
    return nullptr;
  }
  auto c = std::make_shared<Conn>(shared_from_this(), sockets[index].get(), sender, true, executor);
  c->local = sockets[index]->local_endpoint();
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  settings_for(settings, params, options, true);
  // The client compares these IDs with those it saw. After a Retry, hd.dcid is the ID chosen by
  // the server, so the first one has to come from the token.
  params.original_dcid = original_dcid ? *original_dcid : hd.dcid;
  if (original_dcid) {
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = hd.token;
  }
  params.stateless_reset_token_present = 1;
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, params.stateless_reset_token, sizeof(params.stateless_reset_token));
  const ngtcp2_cid scid = random_cid();
  ngtcp2_path_storage storage;
  const ngtcp2_path path = path_of(*c, storage);
  const ngtcp2_callbacks cb = callbacks(true);
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, c.get()) !=
      0) {
    // Nothing has been registered or counted yet, so dropping `c` undoes everything. The same
    // holds if setup_tls fails.
    return nullptr;
  }
  if (!setup_tls(*c, credentials)) return nullptr;
  // Until the client has seen the server's chosen ID it keeps sending to the one it made up
  // itself, so both must lead here. Both are also put in `cids`, for terminate to erase.
  for (const std::string& key : {cid_key(scid), cid_key(hd.dcid)}) {
    by_cid[key] = c;
    c->cids.push_back(key);
  }
  ++connections;
  // From here on terminate is responsible for lowering the counts.
  ++pending_handshakes;
  return c;
}

// ---- stream halves ----------------------------------------------------------------------------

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

// The reading half. The checks in read_some have a fixed order: bytes first, then reset, stop, FIN
// and closure, so data and a FIN received before the connection ended are still delivered.
class QuicRecv final : public RecvStream, StreamHalf {
 public:
  QuicRecv(std::shared_ptr<Conn> conn, std::shared_ptr<Stream> stream)
      : StreamHalf(std::move(conn), std::move(stream)) {}
  ~QuicRecv() override {
    // A reader dropped before the end of the stream tells the peer to stop sending, and its unread
    // bytes return their connection credit.
    if (!done_) stop(0);
  }
  async::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    for (;;) {
      {
        std::lock_guard lock(conn_->core->mutex);
        Stream& s = *stream_;
        const std::size_t available = s.received.size() - s.read_position;
        if (available > 0) {
          const std::size_t n = std::min(available, out.size());
          std::memcpy(out.data(), s.received.data() + s.read_position, n);
          s.read_position += n;
          // Once all is read, the buffer starts again from the front with its memory kept.
          if (s.read_position == s.received.size()) {
            s.received.clear();
            s.read_position = 0;
          }
          if (conn_->conn != nullptr && !conn_->closing) {
            // Credit goes back only as the bytes are consumed.
            (void)ngtcp2_conn_extend_max_stream_offset(conn_->conn, s.id, n);
            ngtcp2_conn_extend_max_offset(conn_->conn, n);
            // Sends the new window to the peer, which may be waiting for exactly that.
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
        if (s.closed || conn_->closing) co_return network_error("connection closed");
      }
      // The lock is released by now. A signal given between the check and this wait is not lost,
      // because Notify stores it.
      co_await stream_->recv_ready.wait();
    }
  }
  void stop(std::uint64_t code) override {
    std::lock_guard lock(conn_->core->mutex);
    done_ = true;
    Stream& s = *stream_;
    s.recv_stopped = true;
    // Runs even if the connection or stream has ended, since the memory is to be freed in any
    // case.
    drop_unread(*conn_, s);
    if (!live()) return;
    // After a FIN the peer has nothing left to send, so there is no point in asking it to stop.
    if (!s.recv_fin) (void)ngtcp2_conn_shutdown_stream_read(conn_->conn, s.id, code);
    flush(*conn_);
  }

 private:
  bool done_ = false;
};

// The writing half. write() only queues, finish() waits for the acknowledgements, and dropping the
// object without either finish resets the stream.
class QuicSend final : public SendStream, StreamHalf {
 public:
  QuicSend(std::shared_ptr<Conn> conn, std::shared_ptr<Stream> stream)
      : StreamHalf(std::move(conn), std::move(stream)) {}
  // Dropped before the peer acknowledged everything (an exchange past its deadline, whose
  // peer keeps its window shut): the reset lets the queued bytes go now, since the peer may
  // never close the stream.
  ~QuicSend() override {
    std::lock_guard lock(conn_->core->mutex);
    // Nothing to reset when the data was settled, or when ngtcp2 no longer knows the stream or the
    // connection is closing.
    if (finished_ || !live()) return;
    (void)ngtcp2_conn_shutdown_stream_write(conn_->conn, stream_->id, 0);  // RESET_STREAM(0)
    stream_->write_reset = true;
    stream_->pending.clear();  // ngtcp2 discards what was not acknowledged
    flush(*conn_);
  }
  // Returns once the bytes are queued, not when they are sent, and does not wait for the peer's
  // window. The buffer is shared, not copied, and held until acknowledged; held_send_bytes shows
  // how much that is.
  async::awaitable<Result<void>> write(SharedBytes bytes) override {
    std::lock_guard lock(conn_->core->mutex);
    Stream& s = *stream_;
    if (s.fin_requested || s.closed || conn_->closing) co_return network_error("stream is closed for sending");
    if (bytes->empty()) co_return Result<void>{};
    // The buffer starts where the queue ended so far, so `queued` must be read before it is
    // raised.
    s.pending.push_back({bytes, s.queued});
    s.queued += bytes->size();
    mark_sendable(*conn_, s);
    flush(*conn_);
    co_return Result<void>{};
  }
  // Ends the stream and waits until ngtcp2 has taken the FIN and the peer has acknowledged all
  // queued bytes. acked_stream_data_offset signals only when both hold.
  async::awaitable<Result<void>> finish() override {
    {
      std::lock_guard lock(conn_->core->mutex);
      request_fin();
    }
    for (;;) {
      {
        std::lock_guard lock(conn_->core->mutex);
        const Stream& s = *stream_;
        if (s.fin_sent && s.acked >= s.queued) {
          finished_ = true;
          co_return Result<void>{};
        }
        if (s.closed) {
          // stream_close empties `pending`, whereas wake_everything leaves it as it is, so a
          // connection that ends with unacknowledged buffers gives the error below.
          if (s.fin_sent && s.pending.empty()) co_return Result<void>{};
          co_return network_error("stream closed before its data was acknowledged");
        }
        if (conn_->closing) co_return network_error("connection closed");
      }
      co_await stream_->send_ready.wait();
    }
  }
  // Queues the FIN without waiting. Marking the stream finished first keeps the destructor from
  // resetting it and throwing away bytes still on their way.
  void finish_now() override {
    std::lock_guard lock(conn_->core->mutex);
    finished_ = true;
    request_fin();
  }

 private:
  // Under the lock.
  void request_fin() {
    Stream& s = *stream_;
    // A repeated request does nothing, so finish() may follow finish_now().
    if (s.fin_requested) return;
    s.fin_requested = true;
    if (!live()) return;
    // If the stream is blocked it is not listed now; extend_max_stream_data lists it later, and
    // the FIN follows its last bytes.
    mark_sendable(*conn_, s);
    flush(*conn_);
  }

  bool finished_ = false;  // settled: finish() completed, or finish_now() asked for no more
};

DataStream halves(const std::shared_ptr<Conn>& conn, const std::shared_ptr<Stream>& stream) {
  return DataStream(std::make_unique<QuicRecv>(conn, stream), std::make_unique<QuicSend>(conn, stream));
}

// ---- server side ------------------------------------------------------------------------------

class ServerConnection final : public DataConnection {
 public:
  // Reading peer_id needs no check: handshake_completed queues a connection for accept() only when
  // it is set.
  explicit ServerConnection(std::shared_ptr<Conn> conn) : conn_(std::move(conn)), peer_(*conn_->peer_id) {}
  ~ServerConnection() override {
    std::lock_guard lock(conn_->core->mutex);
    close_application(*conn_);  // refused or no longer served: code 0, no reason
  }
  [[nodiscard]] Bytes32 remote_endpoint_id() const override { return peer_; }
  async::awaitable<std::optional<DataStream>> accept_stream() override {
    for (;;) {
      {
        std::lock_guard lock(conn_->core->mutex);
        if (!conn_->incoming.empty()) {
          auto stream = std::move(conn_->incoming.front());
          conn_->incoming.pop_front();
          co_return std::optional<DataStream>(halves(conn_, stream));
        }
        // Tested only after the queue, so streams that arrived before the close are still handed
        // out.
        if (conn_->closing) co_return std::nullopt;
      }
      co_await conn_->incoming_ready.wait();
    }
  }

 private:
  std::shared_ptr<Conn> conn_;
  Bytes32 peer_;
};

class ServerEndpoint final : public QuicEndpoint {
 public:
  explicit ServerEndpoint(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  // Ends everything at once and sends no close to the peers; close() is the orderly way and has to
  // be awaited before.
  ~ServerEndpoint() override {
    std::lock_guard lock(core_->mutex);
    core_->closed = true;
    // Connections hold the core: ending them here is what lets it go.
    std::vector<std::shared_ptr<Conn>> open;
    // Copied first, because terminate erases from by_cid and would disturb a loop over it. A
    // connection with several IDs appears repeatedly, which does no harm as terminate acts once.
    for (auto& [key, conn] : core_->by_cid) open.push_back(conn);
    for (auto& conn : open) terminate(*conn);
    core_->accepted.clear();
    for (auto& socket : core_->sockets) {
      boost::system::error_code ignored;
      socket->close(ignored);
    }
  }
  [[nodiscard]] Bytes32 endpoint_id() const override { return core_->identity->public_key(); }
  [[nodiscard]] std::vector<udp::endpoint> local_endpoints() const override {
    std::vector<udp::endpoint> out;
    for (const auto& socket : core_->sockets) out.push_back(socket->local_endpoint());
    return out;
  }
  async::awaitable<std::optional<std::shared_ptr<DataConnection>>> accept() override {
    for (;;) {
      {
        std::lock_guard lock(core_->mutex);
        while (!core_->accepted.empty()) {
          auto conn = std::move(core_->accepted.front());
          core_->accepted.pop_front();
          // A connection may have ended while it waited in the queue; such ones are dropped and
          // the next is tried.
          if (!conn->closing) co_return std::make_shared<ServerConnection>(std::move(conn));
        }
        if (core_->closed) co_return std::nullopt;
      }
      co_await core_->accept_ready.wait();
    }
  }
  // Refuses new connections, tells the peers of the open ones, waits for the closing periods and
  // then releases what is left.
  async::awaitable<void> close() override {
    std::vector<std::shared_ptr<Conn>> open;
    {
      std::lock_guard lock(core_->mutex);
      core_->closed = true;
      // Wakes a waiting accept(). It can look at the queue only after this block has released the
      // lock; by then the queued connections are closing, so it skips them and returns nothing.
      core_->accept_ready.signal();
      for (auto& [key, conn] : core_->by_cid) {
        if (std::find(open.begin(), open.end(), conn) == open.end()) open.push_back(conn);
      }
      for (auto& conn : open) {
        close_gracefully(*conn);
      }
    }
    // The closing periods end by their own timers, within 3 s.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // 400 turns of 10 ms are 4 seconds, longer than the 3-second cap on a closing period, so the
    // timers normally empty by_cid before the loop runs out.
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard lock(core_->mutex);
        if (core_->by_cid.empty()) break;
      }
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    std::lock_guard lock(core_->mutex);
    // Has no effect on connections already ended by their timers; `open` has kept the objects
    // alive until here.
    for (auto& conn : open) terminate(*conn);
    core_->accepted.clear();
    for (auto& socket : core_->sockets) {
      boost::system::error_code ignored;
      socket->close(ignored);
    }
  }
  // Sums the buffers not yet fully acknowledged. A buffer counts with its full size until its last
  // byte is acknowledged: 120 of 150 bytes acknowledged still count as 150 if they share one
  // buffer.
  [[nodiscard]] std::uint64_t held_send_bytes() const override {
    std::lock_guard lock(core_->mutex);
    std::vector<const Conn*> counted;
    std::uint64_t held = 0;
    for (const auto& [key, conn] : core_->by_cid) {
      // A connection is listed once per ID but may be counted only once.
      if (std::find(counted.begin(), counted.end(), conn.get()) != counted.end()) continue;
      counted.push_back(conn.get());
      for (const auto& [id, stream] : conn->streams) {
        for (const auto& p : stream->pending) held += p.bytes->size();
      }
    }
    return held;
  }

 private:
  std::shared_ptr<Core> core_;
};

Result<void> open_socket(Core& core, const udp::endpoint& at, bool v6_only) {
  auto socket = std::make_unique<udp::socket>(core.executor);
  boost::system::error_code ec;
  socket->open(at.protocol(), ec);
  // Keeps the IPv6 socket from also claiming IPv4 addresses, so that an IPv4 socket can be bound
  // to the same port beside it.
  if (!ec && v6_only) socket->set_option(boost::asio::ip::v6_only(true), ec);
  if (!ec) socket->set_option(boost::asio::socket_base::receive_buffer_size(4 * 1024 * 1024), ec);
  if (!ec) socket->set_option(boost::asio::socket_base::send_buffer_size(4 * 1024 * 1024), ec);
  // send_to must not block, since it is called with the lock held.
  if (!ec) socket->non_blocking(true, ec);
  if (!ec) socket->bind(at, ec);
  if (ec) return network_error("cannot bind the data-plane endpoint: " + ec.message());
  // Coalesced receives where the kernel offers them; without, one datagram per buffer.
  const int on = 1;
  (void)::setsockopt(socket->native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on);
  core.sockets.push_back(std::move(socket));
  // Pushed together with the socket, so one index fits both lists. The data buffers alone take 8 *
  // 65,527 = 524,216 bytes, and leaving them uninitialised avoids clearing memory that the kernel
  // fills anyway.
  core.receive_buffers.push_back(std::make_unique_for_overwrite<Core::ReceiveBuffers>());
  return {};
}

// ---- requester --------------------------------------------------------------------------------

class Requester final : public QuicRequesterConnection {
 public:
  explicit Requester(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
  ~Requester() override {
    std::lock_guard lock(conn_->core->mutex);
    close_gracefully(*conn_);
    conn_->core->closed = true;
    // A requester keeps no closing period: its close was sent, and the connection holds the
    // core until it ends.
    terminate(*conn_);
  }
  async::awaitable<Result<DataStream>> open_stream() override {
    for (;;) {
      {
        std::lock_guard lock(conn_->core->mutex);
        if (conn_->closing || conn_->conn == nullptr) co_return network_error("connection closed");
        int64_t id = -1;
        // Opening a stream is a local act that sends nothing; the peer learns of it from the first
        // data.
        const int rv = ngtcp2_conn_open_bidi_stream(conn_->conn, &id, nullptr);
        if (rv == 0) {
          auto stream = std::make_shared<Stream>(id, conn_->core->executor);
          conn_->streams[id] = stream;
          co_return halves(conn_, stream);
        }
        // Only the peer's stream limit is worth waiting for. It rises when the peer grants more
        // streams, which extend_max_local_streams_bidi signals.
        if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return network_error("cannot open a stream");
      }
      co_await conn_->state_changed.wait();
    }
  }
  // Returns as soon as the close is sent; the closing period then runs on the connection's timer.
  async::awaitable<void> close() override {
    {
      std::lock_guard lock(conn_->core->mutex);
      close_gracefully(*conn_);
    }
    co_return;
  }

 private:
  std::shared_ptr<Conn> conn_;
};

}  // namespace

std::uint64_t ignored_stop_sending_frames() { return ignored_stop_sending.load(); }

// Prepares identity, credentials, token secret and sockets before the first receive is started. An
// error on the way just drops `core`, whose members clean up after themselves.
Result<std::shared_ptr<QuicEndpoint>> QuicEndpoint::bind(boost::asio::any_io_executor executor,
                                                         const crypto::SecretKey32& secret,
                                                         QuicEndpointOptions options) {
  auto core = std::make_shared<Core>(std::move(executor));
  auto identity = TlsIdentity::create(secret);
  if (!identity) return std::unexpected(identity.error());
  core->identity.emplace(std::move(*identity));
  auto credentials = make_credentials(&*core->identity);
  if (!credentials) return std::unexpected(credentials.error());
  core->credentials = *credentials;
  core->options = options;
  // Key-grade randomness, as whoever knows this secret could produce valid Retry tokens.
  if (gnutls_rnd(GNUTLS_RND_KEY, core->token_secret.data(), core->token_secret.size()) < 0) {
    return std::unexpected(NativeError::cryptographic_operation_failed());
  }
  if (options.ipv4) {
    if (auto ok = open_socket(*core, *options.ipv4, false); !ok) return std::unexpected(ok.error());
  }
  if (options.ipv6) {
    if (auto ok = open_socket(*core, *options.ipv6, true); !ok) return std::unexpected(ok.error());
  }
  if (core->sockets.empty()) return network_error("no address to bind the data-plane endpoint to");
  {
    // Handlers may run on another thread as soon as the first wait is started; the lock holds them
    // back until all sockets are waiting.
    std::lock_guard lock(core->mutex);
    for (std::size_t i = 0; i < core->sockets.size(); ++i) core->start_receive(i);
  }
  return std::shared_ptr<QuicEndpoint>(std::make_shared<ServerEndpoint>(std::move(core)));
}

// Opens a socket of the server's address family, starts the handshake and returns only once the
// server has confirmed it, or with an error.
async::awaitable<Result<std::shared_ptr<QuicRequesterConnection>>> connect_requester(const crypto::SecretKey32& secret,
                                                                                     udp::endpoint server,
                                                                                     Bytes32 expected_endpoint_id,
                                                                                     QuicRequesterOptions options) {
  auto core = std::make_shared<Core>(co_await boost::asio::this_coro::executor);
  core->server = false;
  auto identity = TlsIdentity::create(secret);
  if (!identity) co_return std::unexpected(identity.error());
  core->identity.emplace(std::move(*identity));
  // Without an identity the requester offers no certificate, and a server of this kind then
  // refuses the handshake.
  auto credentials = make_credentials(options.present_certificate ? &*core->identity : nullptr);
  if (!credentials) co_return std::unexpected(credentials.error());
  core->credentials = *credentials;
  const bool v6 = server.address().is_v6();
  // Port 0 lets the system choose a free local port.
  const udp::endpoint any(v6 ? boost::asio::ip::address(boost::asio::ip::address_v6::any())
                             : boost::asio::ip::address(boost::asio::ip::address_v4::any()),
                          0);
  if (auto ok = open_socket(*core, any, v6); !ok) co_return std::unexpected(ok.error());
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(core->mutex);
    conn = std::make_shared<Conn>(core, core->sockets[0].get(), server, false, core->executor);
    conn->local = core->sockets[0]->local_endpoint();
    // Must be set before the handshake, as verify_peer compares the server's key with it.
    conn->expected_peer = expected_endpoint_id;
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    settings_for(settings, params, core->options, false);
    // Replaces the 1 MiB default from settings_for and has to come before the connection is
    // created, which takes over the parameters.
    params.initial_max_stream_data_bidi_local = options.stream_receive_window;
    const ngtcp2_cid dcid = random_cid();
    const ngtcp2_cid scid = random_cid();
    ngtcp2_path_storage storage;
    const ngtcp2_path path = path_of(*conn, storage);
    const ngtcp2_callbacks cb = callbacks(false, options.ignore_stop_sending);
    // The order matters: setup_tls attaches the session to the ngtcp2 connection created by the
    // first call. On failure nothing is registered yet, and the destructors clean up.
    if (ngtcp2_conn_client_new(&conn->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                               conn.get()) != 0 ||
        !setup_tls(*conn, core->credentials)) {
      co_return network_error("cannot start a QUIC connection");
    }
    // The server answers to this ID, so it is registered before the first packet goes out.
    core->by_cid[cid_key(scid)] = conn;
    conn->cids.push_back(cid_key(scid));
    core->start_receive(0);
    // Sends the first Initial packet and arms the timer that repeats it if it is lost.
    flush(*conn);
  }
  // Created before the wait, so that an error or a cancellation below runs its destructor, which
  // ends the connection and breaks the reference cycle with Core.
  auto requester = std::make_shared<Requester>(conn);
  // A TLS 1.3 client completes before the server has judged its certificate: only the
  // confirmation shows that the server accepted it.
  for (;;) {
    {
      std::lock_guard lock(core->mutex);
      if (conn->handshake_confirmed) break;
      if (conn->closing) {
        std::string text = "the handshake failed";
        // Present only if the peer sent a close; a timeout or a local refusal leaves it empty.
        if (conn->peer_close_code) {
          // The longest text is 4 characters in front, 16 hex digits, a bracket and the
          // terminator, 22 in all, so 24 are enough.
          std::array<char, 24> code{};
          std::snprintf(code.data(), code.size(), " (0x%llx)", static_cast<unsigned long long>(*conn->peer_close_code));
          text += code.data();
        }
        co_return network_error(std::move(text));
      }
    }
    // Signalled for completion, confirmation, stream credit and closing alike, so the loop checks
    // which of them it was.
    co_await conn->state_changed.wait();
  }
  co_return std::shared_ptr<QuicRequesterConnection>(std::move(requester));
}

}  // namespace ruded::data_plane
