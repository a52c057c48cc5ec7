/*
 * Moves data between the UDP sockets, ngtcp2 and the stream queues, and ends connections. Incoming
 * datagrams are read in batches, routed by connection ID and given to ngtcp2, after which each
 * connection touched is flushed. Going out, mark_sendable() queues streams, flush() turns them
 * into packets and then arms the timer, whose expiry leads back to flush(). A connection ends
 * either at once in terminate() or through a closing period that leads there. The socket and timer
 * handlers take the core's lock themselves; the other functions rely on their caller holding it.
 */
#include "native/data_plane/transport/detail/quic_connection.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <boost/asio/ip/v6_only.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace ruded::data_plane::detail {

namespace {

// ---- sending ---------------------------------------------------------------------------------

void send_datagram(Conn& c, const std::uint8_t* data, std::size_t length) {
  boost::system::error_code ignored;
  c.socket->send_to(boost::asio::buffer(data, length), c.remote, 0, ignored);  // a lost datagram is resent by QUIC
}

// Datagrams of `segment` bytes each (the last may be shorter), in one system call where the
// kernel segments them (UDP_SEGMENT).
void send_datagrams(Conn& c, const std::uint8_t* data, std::size_t length, std::size_t segment) {
  // A single packet needs no segmentation and takes the plain path below.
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
    header->cmsg_level = SOL_UDP;
    header->cmsg_type = UDP_SEGMENT;
    header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    // The control message carries a 16-bit size; flush() keeps packets within kMaxPacket, 65,527,
    // so it fits.
    const auto size = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(header), &size, sizeof size);
    ssize_t sent = 0;
    do {
      sent = ::sendmsg(c.socket->native_handle(), &message, 0);
    } while (sent < 0 && errno == EINTR);
    // Only these four errors mean that segmentation is refused. On another failure, such as a full
    // send buffer, the batch counts as lost and QUIC resends its contents.
    if (sent >= 0 || (errno != EIO && errno != EINVAL && errno != ENOPROTOOPT && errno != EOPNOTSUPP)) return;
    c.core->gso = false;  // no segmentation offload here: one datagram per call from now on
  }
  // Also sends the batch the kernel has just refused, as none of it went out. 4,000 bytes in
  // segments of 1,452 become datagrams of 1,452, 1,452 and 1,096 bytes.
  for (std::size_t offset = 0; offset < length; offset += segment) {
    send_datagram(c, data + offset, std::min(segment, length - offset));
  }
}

// Declared ahead because flush() arms the timer and the timer's handler calls flush().
void arm_timer(Conn& c);

}  // namespace

void mark_sendable(Conn& c, Stream& s) {
  // in_sendable mirrors membership of c.sendable, so a stream's ID is queued at most once.
  if (!s.in_sendable && !s.blocked && s.has_unsent()) {
    s.in_sendable = true;
    c.sendable.push_back(s.id);
  }
}

// Writes every packet the connection has to send now. Packets of one size go out together,
// up to a send quantum, as one segmented send.
void flush(Conn& c) {
  // Once closing, only the close packet may go out, and that is sent without flush().
  if (c.conn == nullptr || c.closing) return;
  std::uint8_t* const buffer = c.core->send_batch.data();
  const std::size_t limit = std::min(ngtcp2_conn_get_max_tx_udp_payload_size(c.conn), kMaxPacket);
  // With packets of 1,452 bytes and a quantum of 14,520 a batch holds ten. A quantum below one
  // packet is raised to the packet size, so there is room for at least one.
  const std::size_t batch_limit = std::max(limit, std::min(ngtcp2_conn_get_send_quantum(c.conn), kSendBatchBytes));
  std::size_t batch = 0;  // bytes of whole packets waiting in the buffer
  std::size_t segment = 0;
  std::size_t segments = 0;
  const auto send_batch = [&] {
    if (batch > 0) send_datagrams(c, buffer, batch, segment);
    batch = 0;
    segments = 0;
  };
  // The bound keeps a connection from holding the lock without end; the usual way out is the break
  // when there is nothing more to write.
  for (int guard = 0; guard < 100'000; ++guard) {
    // Room for one more full packet, else the batch goes first (never inside a packet
    // still being written: its start stays where the last check left it).
    if (batch + limit > batch_limit) send_batch();
    std::shared_ptr<Stream> stream;
    while (!c.sendable.empty() && !stream) {
      auto it = c.streams.find(c.sendable.front());
      // Entries can go stale while queued. Clearing in_sendable along with the removal lets
      // mark_sendable() queue the stream again later.
      if (it == c.streams.end() || !it->second->has_unsent() || it->second->blocked) {
        if (it != c.streams.end()) it->second->in_sendable = false;
        c.sendable.pop_front();
        continue;
      }
      stream = it->second;
    }
    std::array<ngtcp2_vec, 16> vecs{};
    std::size_t count = 0;
    // With this flag ngtcp2 may leave a packet open for more data, so several small streams can
    // share one. A stream ID of -1 still lets it write acknowledgements, handshake data and other
    // frames.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    int64_t stream_id = -1;
    if (stream) {
      stream_id = stream->id;
      for (const auto& p : stream->pending) {
        if (count == vecs.size()) break;
        const std::uint64_t end = p.offset + p.bytes->size();
        // Skips what was already handed over. With 1,000 bytes at offset 0, 500 at offset 1,000
        // and sent at 1,200, the first buffer is passed over and the second gives its last 300
        // bytes.
        if (end <= stream->sent) continue;
        const std::uint64_t skip = stream->sent > p.offset ? stream->sent - p.offset : 0;
        vecs[count].base = const_cast<std::uint8_t*>(p.bytes->data() + skip);
        vecs[count].len = static_cast<std::size_t>(p.bytes->size() - skip);
        ++count;
      }
      // FIN may be offered only when the vectors reach the end of the queue. With 20 unsent
      // buffers of 100 bytes, the 16 vectors cover 1,600 of 2,000 bytes, so FIN waits for a later
      // round. A count of 0 means that FIN alone is left.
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
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, buffer + batch, limit, &written_data, flags,
                                                     stream_id, vecs.data(), count, now_ns());
    if (stream && written_data >= 0) {
      // Counted before n is examined, because data can be accepted while the call returns
      // NGTCP2_ERR_WRITE_MORE; otherwise the same bytes would be offered twice.
      stream->sent += static_cast<std::uint64_t>(written_data);
      // ngtcp2 may take only part of the data and then leaves FIN out, so FIN counts as sent only
      // when everything queued has gone.
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 && stream->sent == stream->queued) stream->fin_sent = true;
    }
    if (n < 0) {
      // The packet is still open: the next call continues it at the same place in the buffer, with
      // another stream or, when none is left, with -1 to complete it.
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (stream) {
          // A blocked stream leaves the queue until extend_max_stream_data() puts it back. The
          // other two errors mean that its sending side is over.
          stream->blocked = n == NGTCP2_ERR_STREAM_DATA_BLOCKED;
          if (n != NGTCP2_ERR_STREAM_DATA_BLOCKED) stream->closed = true;
          stream->in_sendable = false;
          c.sendable.pop_front();
          stream->send_ready.signal();
        }
        continue;
      }
      // Finished packets go out ahead of the close packet, which close_connection() sends by
      // itself.
      send_batch();
      ngtcp2_connection_close_error error;
      ngtcp2_connection_close_error_set_transport_error_liberr(&error, static_cast<int>(n), nullptr, 0);
      close_connection(c, error);
      return;
    }
    if (stream && !stream->has_unsent()) {
      stream->in_sendable = false;
      if (!c.sendable.empty() && c.sendable.front() == stream->id) c.sendable.pop_front();
    } else if (stream && written_data > 0 && c.sendable.size() > 1) {
      // Round robin: the next stream gets the next packet.
      c.sendable.pop_front();
      c.sendable.push_back(stream->id);
    }
    // Nothing to write now, or congestion control or pacing forbids it. Streams with unsent data
    // stay in c.sendable for a later flush.
    if (n == 0) break;
    const auto length = static_cast<std::size_t>(n);
    if (segments > 0 && length > segment) {
      // Longer than the batch's segments: it starts a batch of its own.
      send_datagrams(c, buffer, batch, segment);
      // The new packet lies right behind the batch and moves to the front of the buffer. A
      // 1,452-byte packet after a 60-byte one overlaps its destination, hence memmove.
      std::memmove(buffer, buffer + batch, length);
      batch = 0;
      segments = 0;
    }
    if (segments == 0) segment = length;
    batch += length;
    ++segments;
    // In a segmented send only the last segment may be shorter: packets of 1,452, 1,452 and 700
    // bytes leave together, and the next one starts a new batch.
    if (length < segment || segments == kMaxSegments) send_batch();  // a shorter one ends a batch
  }
  send_batch();
  // Pacing only from the handshake's end: before it, the initial 333 ms RTT would hold back
  // the client's second flight.
  if (ngtcp2_conn_get_handshake_completed(c.conn) != 0) ngtcp2_conn_update_pkt_tx_time(c.conn, now_ns());
  arm_timer(c);
}

// A stream's unread bytes go, and their connection credit comes back at once, so that other
// streams of the connection do not wait for credit a stopped stream can never return.
void drop_unread(Conn& c, Stream& s) {
  const std::size_t unread = s.received.size() - s.read_position;
  // The swap also frees the memory, which clear() would keep. With 5,000 bytes received and 2,000
  // read, credit for 3,000 is given back below.
  Bytes().swap(s.received);
  s.read_position = 0;
  if (unread > 0 && c.conn != nullptr && !c.closing) ngtcp2_conn_extend_max_offset(c.conn, unread);
}

namespace {

void wake_everything(Conn& c) {
  // Runs when the closing period starts and again in terminate(). Notify keeps a signal given
  // before the wait, so a task that comes to wait later is woken too.
  for (auto& [id, s] : c.streams) {
    s->closed = true;
    s->recv_ready.signal();
    s->send_ready.signal();
  }
  c.incoming_ready.signal();
  c.state_changed.signal();
}

}  // namespace

// The connection is gone: unregistered, its streams woken, its ngtcp2 state freed.
void terminate(Conn& c) {
  if (c.terminated) return;
  c.terminated = true;
  c.closing = true;
  c.timer.cancel();
  // This drops the table's owning references. The caller must hold a shared pointer of its own,
  // because c is used to the end of this function.
  for (const auto& key : c.cids) c.core->by_cid.erase(key);
  c.cids.clear();
  if (c.server && c.core->connections > 0) --c.core->connections;
  // A handshake that ended without completing is still counted; a completed one was subtracted in
  // the handshake_completed callback.
  if (c.server && !c.handshake_completed && c.core->pending_handshakes > 0) --c.core->pending_handshakes;
  wake_everything(c);
  for (auto& s : c.incoming) s->closed = true;
  c.streams.clear();
  c.sendable.clear();
  // c.conn is null from here on, which flush(), arm_timer() and close_connection() test before
  // using it.
  c.release();
  // A requester's socket serves its one connection: it closes with it.
  if (!c.server && c.core->by_cid.empty()) {
    // Closing ends the receive loop as well: the handler of a pending wait returns without
    // starting another, and so lets go of the core.
    for (auto& socket : c.core->sockets) {
      boost::system::error_code ignored;
      socket->close(ignored);
    }
  }
}

namespace {

void start_closing_period(Conn& c) {
  const auto pto = std::chrono::nanoseconds(c.conn != nullptr ? ngtcp2_conn_get_pto(c.conn) : 0);
  // Three probe timeouts, capped: a timeout of 200 ms gives 600 ms, and one of 1.5 s would give
  // 4.5 s but is cut to 3 s.
  const auto period = std::min<Clock::duration>(3 * pto, kMaxClosingPeriod);
  c.closing = true;
  wake_everything(c);
  c.armed_expiry = UINT64_MAX;
  // Setting a new expiry cancels the wait begun by arm_timer(), so the one timer now serves the
  // closing period.
  c.timer.expires_after(period);
  // The timer belongs to the connection, so a strong reference in its handler would keep the
  // connection alive until it fires.
  std::weak_ptr<Conn> weak = c.shared_from_this();
  c.timer.async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    auto conn = weak.lock();
    if (!conn) return;
    std::lock_guard lock(conn->core->mutex);
    terminate(*conn);
  });
}

}  // namespace

void close_connection(Conn& c, const ngtcp2_connection_close_error& error) {
  // The first close wins; later calls change neither the packet nor the period.
  if (c.closing || c.conn == nullptr) return;
  if (ngtcp2_conn_is_in_closing_period(c.conn) == 0 && ngtcp2_conn_is_in_draining_period(c.conn) == 0) {
    std::array<std::uint8_t, 1500> buffer{};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, buffer.data(), buffer.size(), &error, now_ns());
    if (n > 0) {
      // Kept so that read_into() can repeat it for a peer that goes on sending, perhaps because
      // the first copy was lost.
      c.close_packet.assign(buffer.begin(), buffer.begin() + n);
      send_datagram(c, c.close_packet.data(), c.close_packet.size());
    }
  }
  start_closing_period(c);
}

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

namespace {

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
  // now_ns() counts from the epoch of the same steady clock, so ngtcp2's deadline converts
  // straight back. One already past fires at once.
  c.timer.expires_at(Clock::time_point(std::chrono::nanoseconds(expiry)));
  std::weak_ptr<Conn> weak = c.shared_from_this();
  c.timer.async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    auto conn = weak.lock();
    if (!conn) return;
    std::lock_guard lock(conn->core->mutex);
    // A handler already queued when the timer is moved or cancelled can still run without an
    // error, so the state is tested again under the lock.
    if (conn->conn == nullptr || conn->closing) return;
    // The timer has fired and nothing is armed. With the old value left in place, arm_timer()
    // would take an equal deadline as already set and start no wait.
    conn->armed_expiry = UINT64_MAX;
    const int rv = ngtcp2_conn_handle_expiry(conn->conn, now_ns());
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
    flush(*conn);
  });
}

}  // namespace

// ---- receiving --------------------------------------------------------------------------------

ngtcp2_path path_of(Conn& c, ngtcp2_path_storage& storage) {
  // The returned path points into the storage, which must therefore outlive each use of it.
  ngtcp2_path_storage_zero(&storage);
  std::memcpy(&storage.local_addrbuf, c.local.data(), c.local.size());
  storage.path.local.addrlen = static_cast<ngtcp2_socklen>(c.local.size());
  std::memcpy(&storage.remote_addrbuf, c.remote.data(), c.remote.size());
  storage.path.remote.addrlen = static_cast<ngtcp2_socklen>(c.remote.size());
  return storage.path;
}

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
  // Neither side lets its peer open unidirectional streams, so the stream_open callback has to
  // deal only with bidirectional ones.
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
    // These are ceilings for auto-tuning: a stream's window starts at 1 MiB and may grow to 8, the
    // connection's starts at 16 MiB and may grow to 64.
    settings.max_stream_window = 8 * 1024 * 1024;
    settings.max_window = 64 * 1024 * 1024;
    params.initial_max_streams_bidi = 0;
    params.initial_max_stream_data_bidi_local = 1024 * 1024;
    params.initial_max_data = 16 * 1024 * 1024;
  }
}

namespace {

// Reads one datagram into a connection (under the lock).
bool read_into(Conn& c, const std::uint8_t* data, std::size_t length) {
  if (c.closing) {
    // The packet is empty when the peer closed first, and then nothing is sent back.
    if (!c.close_packet.empty()) send_datagram(c, c.close_packet.data(), c.close_packet.size());
    return false;
  }
  ngtcp2_path_storage storage;
  const ngtcp2_path path = path_of(c, storage);
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(c.conn, &path, &pi, data, length, now_ns());
  if (rv == 0) return true;  // the caller flushes once per batch of datagrams
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error received;
    ngtcp2_conn_get_connection_close_error(c.conn, &received);
    // Stored before the closing period wakes the waiting tasks, so they find the code when they
    // look.
    c.peer_close_code = received.error_code;
    start_closing_period(c);
    return false;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    // ngtcp2 asks for the connection to be dropped without a word, so there is no close packet and
    // no closing period.
    terminate(c);
    return false;
  }
  ngtcp2_connection_close_error error;
  // A TLS failure is reported to the peer by its alert; other errors are mapped from ngtcp2's
  // error code.
  if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, ngtcp2_conn_get_tls_alert(c.conn), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&error, rv, nullptr, 0);
  }
  close_connection(c, error);
  return false;
}

}  // namespace

// Each wait serves one wake-up and is renewed by its handler, which keeps the core alive as long
// as the loop runs.
void Core::start_receive(std::size_t index) {
  auto self = shared_from_this();
  sockets[index]->async_wait(udp::socket::wait_read, [self, index](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    std::lock_guard lock(self->mutex);
    // A closed endpoint goes on receiving while connections are registered, so their closing
    // periods can run out.
    if (self->closed && self->by_cid.empty()) return;
    if (!self->sockets[index]->is_open()) return;
    if (!ec) self->on_readable(index);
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
  // Owning references: a later datagram of the batch may terminate a connection already listed,
  // and flush() then finds its conn null and returns.
  std::vector<std::shared_ptr<Conn>> touched;
  // At most 8 calls of 8 buffers, 64 in all, before the lock is released. What remains queued
  // keeps the socket readable and wakes the loop again.
  for (int call = 0; call < kReceiveCallsPerWakeup; ++call) {
    for (std::size_t i = 0; i < kReceiveMessages; ++i) {
      iovs[i] = {buffers.data[i].data(), buffers.data[i].size()};
      // The kernel overwrites the name and control lengths, so the headers are rebuilt for each
      // call.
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
      // Without a UDP_GRO message the buffer is one datagram. With a size of 1,452, a buffer of
      // 4,000 bytes is split into 1,452, 1,452 and 1,096.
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
      // An empty datagram has length 0 and skips the loop, so a segment of 0 cannot keep it
      // turning.
      for (std::size_t offset = 0; offset < length; offset += segment) {
        if (auto conn = on_datagram(index, data + offset, std::min(segment, length - offset), sender);
            conn && std::find(touched.begin(), touched.end(), conn) == touched.end()) {
          touched.push_back(std::move(conn));
        }
      }
    }
    // Acknowledgements go out per call, not per wake-up: a long batch must not starve the sender.
    for (auto& conn : touched) flush(*conn);
    touched.clear();
    // A partly filled batch means that the queue was drained, which saves a call that would only
    // find it empty.
    if (static_cast<std::size_t>(received) < kReceiveMessages) break;
  }
}

std::shared_ptr<Conn> Core::on_datagram(std::size_t index, const std::uint8_t* data, std::size_t length,
                                        const udp::endpoint& sender) {
  ngtcp2_version_cid vc{};
  // Short-header packets do not state the length of their connection ID, so the decoder is told
  // the length this endpoint uses. What it does not decode is dropped.
  if (ngtcp2_pkt_decode_version_cid(&vc, data, length, kCidLength) != 0) return nullptr;
  auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
  std::shared_ptr<Conn> conn;
  if (it != by_cid.end()) {
    conn = it->second;
  } else {
    // Only a server that is still open takes up unknown IDs; a requester ignores them.
    if (!server || closed) return nullptr;
    conn = accept_initial(index, data, length, sender);
    if (!conn) return nullptr;
  }
  return read_into(*conn, data, length) ? conn : nullptr;
}

// ---- sockets ----------------------------------------------------------------------------------

Result<void> open_socket(Core& core, const udp::endpoint& at, bool v6_only) {
  auto socket = std::make_unique<udp::socket>(core.executor);
  boost::system::error_code ec;
  // Each step runs only if those before it succeeded, so ec ends up holding the first failure. The
  // core is changed only after the bind, and a failed socket closes with its owner.
  socket->open(at.protocol(), ec);
  if (!ec && v6_only) socket->set_option(boost::asio::ip::v6_only(true), ec);
  if (!ec) socket->set_option(boost::asio::socket_base::receive_buffer_size(4 * 1024 * 1024), ec);
  if (!ec) socket->set_option(boost::asio::socket_base::send_buffer_size(4 * 1024 * 1024), ec);
  if (!ec) socket->non_blocking(true, ec);
  if (!ec) socket->bind(at, ec);
  if (ec) return network_error("cannot bind the data-plane endpoint: " + ec.message());
  // Coalesced receives where the kernel offers them; without, one datagram per buffer.
  const int on = 1;
  (void)::setsockopt(socket->native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on);
  core.sockets.push_back(std::move(socket));
  // The two vectors share one index, so they must grow together. The data buffers alone take 8
  // times 65,527 bytes and are left uninitialised, since the kernel writes them before they are
  // read.
  core.receive_buffers.push_back(std::make_unique_for_overwrite<Core::ReceiveBuffers>());
  return {};
}

}  // namespace ruded::data_plane::detail
