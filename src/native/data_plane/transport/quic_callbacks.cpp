/*
 * Turns ngtcp2's events into changes of the connection, its streams and the core's tables, and
 * wakes the tasks that wait on them. A server connection enters the accept queue once its
 * handshake is complete and the peer's key is known; a peer's stream enters both the ID table and
 * the incoming queue, collects data, and leaves the table on close. No packet is written from in
 * here: streams are only marked for the next flush(). callbacks() joins these functions with
 * ngtcp2's own crypto helpers into the table for one side.
 */
#include "native/data_plane/transport/detail/quic_connection.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <memory>
#include <string>

namespace ruded::data_plane::detail {

namespace {

// The callbacks run under the core's lock, from within ngtcp2.

Conn& of(void* user_data) { return *static_cast<Conn*>(user_data); }

void rand_cb(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, length);
}

// Datagrams are routed by destination ID alone, so a new ID must be in by_cid before the peer can
// use it. c.cids lists the same keys, which lets terminate() unregister them.
int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) < 0 ||
      gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) < 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  cid->datalen = cidlen;
  Conn& c = of(user);
  const std::string key = cid_key(*cid);
  // An owning reference: the table keeps the connection alive until its last ID is removed.
  c.core->by_cid[key] = c.shared_from_this();
  c.cids.push_back(key);
  return 0;
}

int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  Conn& c = of(user);
  const std::string key = cid_key(*cid);
  // A key left here would go on routing datagrams to this connection and keep it alive.
  c.core->by_cid.erase(key);
  std::erase(c.cids, key);
  return 0;
}

int handshake_completed(ngtcp2_conn*, void* user) {
  Conn& c = of(user);
  c.handshake_completed = true;
  if (c.server) {
    // The connection stops counting as pending here. terminate() subtracts only while
    // handshake_completed is false, and the flag is set above even when this callback fails, so
    // one handshake is not subtracted twice.
    if (c.core->pending_handshakes > 0) --c.core->pending_handshakes;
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

int stream_open(ngtcp2_conn*, int64_t stream_id, void* user) {
  Conn& c = of(user);
  if (!ngtcp2_is_bidi_stream(stream_id)) return 0;
  auto stream = std::make_shared<Stream>(stream_id, c.core->executor);
  c.streams[stream_id] = stream;
  // The table and the queue share one Stream, so data arriving before the stream is accepted is
  // already in it.
  c.incoming.push_back(stream);
  c.incoming_ready.signal();
  return 0;
}

int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, int64_t stream_id, std::uint64_t, const std::uint8_t* data,
                     std::size_t length, void* user, void*) {
  Conn& c = of(user);
  auto it = c.streams.find(stream_id);
  if (it == c.streams.end()) return 0;
  Stream& s = *it->second;
  if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) s.recv_fin = true;
  if (s.recv_stopped) {
    // No reader will return credit for these bytes, so the connection's credit goes back here. The
    // stream's own window is not extended, which limits what the peer can still send on it.
    ngtcp2_conn_extend_max_offset(c.conn, length);
    return 0;
  }
  if (c.server) {
    // What was read goes first, so a peer stream's buffer never holds more than its window.
    s.received.erase(s.received.begin(), s.received.begin() + static_cast<std::ptrdiff_t>(s.read_position));
    s.read_position = 0;
    // The first data reserves the whole window, so appends within it do not move the buffer.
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
  s.acked = std::max(s.acked, offset + length);
  // Only buffers acknowledged to their end go. With buffers covering 0 to 1,000 and 1,000 to
  // 3,000, an acknowledgement up to 1,500 frees the first and keeps the second whole.
  while (!s.pending.empty() && s.pending.front().offset + s.pending.front().bytes->size() <= s.acked) {
    s.pending.pop_front();
  }
  // Only a finish() waits on sending, and only for everything to be acknowledged: waking it
  // on every acknowledgement would cost a thread switch per packet.
  if (s.fin_sent && s.acked >= s.queued) s.send_ready.signal();
  return 0;
}

int stream_close(ngtcp2_conn* conn, std::uint32_t, int64_t stream_id, std::uint64_t, void* user, void*) {
  Conn& c = of(user);
  auto it = c.streams.find(stream_id);
  if (it != c.streams.end()) {
    Stream& s = *it->second;
    s.closed = true;
    s.pending.clear();
    s.recv_ready.signal();
    s.send_ready.signal();
    // Erased last, since s refers into this entry. Whoever else holds the Stream can still read
    // its flags and received bytes.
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
    it->second->recv_reset = true;
    // From here recv_stream_data() drops whatever still arrives for the stream.
    it->second->recv_stopped = true;
    drop_unread(c, *it->second);  // a reset stream's bytes are never read
    it->second->recv_ready.signal();
  }
  return 0;
}

int extend_max_stream_data(ngtcp2_conn*, int64_t stream_id, std::uint64_t, void* user, void*) {
  Conn& c = of(user);
  if (auto it = c.streams.find(stream_id); it != c.streams.end()) {
    // Cleared first, because mark_sendable() passes over a blocked stream.
    it->second->blocked = false;
    mark_sendable(c, *it->second);
  }
  return 0;
}

int extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user) {
  // The same signal serves handshake progress and closing, so a woken task has to check its own
  // condition again.
  of(user).state_changed.signal();
  return 0;
}

}  // namespace

ngtcp2_callbacks callbacks(bool server, bool ignore_stop_sending) {
  ngtcp2_callbacks cb{};
  // A client starts the handshake and may be answered with a Retry; a server begins from the
  // client's first Initial packet.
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
  // Has to follow the assignments above, as it replaces the ordinary decrypt callback.
  if (ignore_stop_sending) cb.decrypt = decrypt_ignoring_stop_sending;
  return cb;
}

}  // namespace ruded::data_plane::detail
