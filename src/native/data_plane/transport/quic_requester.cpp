/*
 * Connects to a server, waits until it confirms the handshake, and then opens streams on that
 * connection. connect_requester() builds a Core with one socket and one Conn, sends the first
 * flight and wraps the Conn in a Requester, whose destructor ends the connection. Calls work on
 * the transport state under the core's mutex, which is let go before a coroutine waits on
 * state_changed. For hostile-peer tests, a decrypt function rewrites the plaintext before ngtcp2
 * reads its frames and counts the blanked ones in a process-wide counter.
 */
#include "native/data_plane/transport/detail/quic_connection.hpp"

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/this_coro.hpp>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "native/data_plane/transport/tls_identity.hpp"

namespace ruded::data_plane::detail {

namespace {

// ---- a requester that ignores STOP_SENDING (hostile-peer tests) --------------------------------

std::atomic<std::uint64_t> ignored_stop_sending{0};

// One QUIC variable-length integer at `at`, advancing it; false past `end`.
bool skip_varint(const std::uint8_t*& at, const std::uint8_t* end, std::uint64_t* value = nullptr) {
  if (at >= end) return false;
  // The top two bits of the first byte give the length, 1, 2, 4 or 8 bytes; its other six bits
  // start the value. For 0x40 0x64 the length is 1 << 1 = 2 and the value (0 << 8) | 0x64 = 100. A
  // cut-off integer leaves `at` where it was.
  const std::size_t length = std::size_t{1} << (*at >> 6);
  if (static_cast<std::size_t>(end - at) < length) return false;
  std::uint64_t v = *at & 0x3f;
  for (std::size_t i = 1; i < length; ++i) v = (v << 8) | at[i];
  at += length;
  if (value != nullptr) *value = v;
  return true;
}

bool skip_bytes(const std::uint8_t*& at, const std::uint8_t* end, std::uint64_t count) {
  // The count comes from the packet and can be as large as 2^62 - 1, so it is compared with the
  // bytes left before the pointer moves; adding first could run past `end`.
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
    if (type == 0x00 || type == 0x01 || type == 0x1e) {  // PADDING, PING, HANDSHAKE_DONE
    } else if (type == 0x02 || type == 0x03) {            // ACK
      std::uint64_t ranges = 0;
      // Largest acknowledged, delay, range count, first range. The count leaves out that first
      // range, so the loop reads a gap and a length for each further one and stops as soon as the
      // payload runs out, however many are claimed. Type 0x03 ends with three ECN counts.
      ok = skip_varint(at, end) && skip_varint(at, end) && skip_varint(at, end, &ranges) && skip_varint(at, end);
      for (std::uint64_t i = 0; ok && i < ranges; ++i) ok = skip_varint(at, end) && skip_varint(at, end);
      if (ok && type == 0x03) ok = skip_varint(at, end) && skip_varint(at, end) && skip_varint(at, end);
    } else if (type == 0x04) {  // RESET_STREAM
      ok = skip_varint(at, end) && skip_varint(at, end) && skip_varint(at, end);
    } else if (type == 0x05) {  // STOP_SENDING
      ok = skip_varint(at, end) && skip_varint(at, end);
      if (ok) {
        // Zeroing exactly the frame's own span keeps the later frames in place: 05 04 00 (stream
        // 4, code 0) becomes 00 00 00, three PADDING frames. The write goes through payload
        // because `start` and `at` point to const bytes.
        std::memset(payload + (start - payload), 0, static_cast<std::size_t>(at - start));
        ignored_stop_sending.fetch_add(1);
      }
    } else if (type == 0x06) {  // CRYPTO
      ok = skip_varint(at, end) && skip_varint(at, end, &n) && skip_bytes(at, end, n);
    } else if (type == 0x07) {  // NEW_TOKEN
      ok = skip_varint(at, end, &n) && skip_bytes(at, end, n);
    } else if (type >= 0x08 && type <= 0x0f) {  // STREAM
      // Bit 0x04 says that an offset follows the stream ID, bit 0x02 that a length does. Type 0x0a
      // has a length, so the walk can step over its data; type 0x08 has none and ends the walk.
      ok = skip_varint(at, end) && ((type & 0x04) == 0 || skip_varint(at, end));
      if (ok && (type & 0x02) == 0) return;  // its data runs to the end of the packet
      ok = ok && skip_varint(at, end, &n) && skip_bytes(at, end, n);
    } else if (type == 0x10 || type == 0x12 || type == 0x13 || type == 0x14 || type == 0x16 || type == 0x17 ||
               type == 0x19) {  // MAX_DATA, MAX_STREAMS, DATA_BLOCKED, STREAMS_BLOCKED, RETIRE_CONNECTION_ID
      ok = skip_varint(at, end);
    } else if (type == 0x11 || type == 0x15) {  // MAX_STREAM_DATA, STREAM_DATA_BLOCKED
      ok = skip_varint(at, end) && skip_varint(at, end);
    } else if (type == 0x18) {  // NEW_CONNECTION_ID
      // The third field is a plain length byte, not a varint, so at < end is checked before it is
      // read. The connection ID of n bytes and the reset token follow it.
      ok = skip_varint(at, end) && skip_varint(at, end) && at < end;
      if (ok) {
        n = *at++;
        ok = skip_bytes(at, end, n + NGTCP2_STATELESS_RESET_TOKENLEN);
      }
    } else if (type == 0x1a || type == 0x1b) {  // PATH_CHALLENGE, PATH_RESPONSE
      ok = skip_bytes(at, end, 8);
    } else if (type == 0x1c || type == 0x1d) {  // CONNECTION_CLOSE
      // 0x1c also names the frame type that caused the error; 0x1d, the application's close, goes
      // straight from its code to the reason's length.
      ok = skip_varint(at, end) && (type == 0x1d || skip_varint(at, end)) && skip_varint(at, end, &n) &&
           skip_bytes(at, end, n);
    } else {
      // Without the frame's layout there is no telling where the next one starts, and a wrong
      // start could zero bytes of other data.
      return;
    }
    if (!ok) return;
  }
}

}  // namespace

int decrypt_ignoring_stop_sending(std::uint8_t* dest, const ngtcp2_crypto_aead* aead,
                                  const ngtcp2_crypto_aead_ctx* aead_ctx, const std::uint8_t* ciphertext,
                                  std::size_t ciphertextlen, const std::uint8_t* nonce, std::size_t noncelen,
                                  const std::uint8_t* aad, std::size_t aadlen) {
  const int rv =
      ngtcp2_crypto_decrypt_cb(dest, aead, aead_ctx, ciphertext, ciphertextlen, nonce, noncelen, aad, aadlen);
  // The ciphertext length includes the AEAD tag, so the frames take max_overhead bytes less: 1,200
  // bytes with a 16-byte tag leave 1,184 to walk. After a failed decryption dest holds no frames
  // to walk, and the error is passed on unchanged.
  if (rv == 0 && ciphertextlen >= aead->max_overhead) blank_stop_sending(dest, ciphertextlen - aead->max_overhead);
  return rv;
}

namespace {

// ---- requester --------------------------------------------------------------------------------

class Requester final : public QuicRequesterConnection {
 public:
  explicit Requester(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
  ~Requester() override {
    std::lock_guard lock(conn_->core->mutex);
    // The close has to come before terminate(), which ends the connection it is sent on.
    close_gracefully(*conn_);
    conn_->core->closed = true;
    // A requester keeps no closing period: its close was sent, and the connection holds the
    // core until it ends.
    terminate(*conn_);
  }
  // Tries under the lock and, when the server's stream limit is reached, waits for state_changed
  // and tries again. The inner block ends before the wait, so the mutex is not held across a
  // suspension. A wake-up is only a hint: closing is checked anew on each round.
  async::awaitable<Result<DataStream>> open_stream() override {
    for (;;) {
      {
        std::lock_guard lock(conn_->core->mutex);
        if (conn_->closing || conn_->conn == nullptr) co_return network_error("connection closed");
        int64_t id = -1;
        const int rv = ngtcp2_conn_open_bidi_stream(conn_->conn, &id, nullptr);
        if (rv == 0) {
          auto stream = std::make_shared<Stream>(id, conn_->core->executor);
          // ngtcp2 was given no user data for the stream, so this map ties the id to its Stream.
          // Opening and registering share one lock, so no other holder of it finds the id open but
          // unregistered.
          conn_->streams[id] = stream;
          co_return halves(conn_, stream);
        }
        // Waiting can only help with a reached stream limit; other errors end the call.
        if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return network_error("cannot open a stream");
      }
      co_await conn_->state_changed.wait();
    }
  }
  // Starts the close and returns without waiting for a closing period, unlike the server
  // endpoint's close().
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

}  // namespace ruded::data_plane::detail

namespace ruded::data_plane {

using namespace detail;

std::uint64_t ignored_stop_sending_frames() { return ignored_stop_sending.load(); }

async::awaitable<Result<std::shared_ptr<QuicRequesterConnection>>> connect_requester(const crypto::SecretKey32& secret,
                                                                                     udp::endpoint server,
                                                                                     Bytes32 expected_endpoint_id,
                                                                                     QuicRequesterOptions options) {
  auto core = std::make_shared<Core>(co_await boost::asio::this_coro::executor);
  core->server = false;
  auto identity = TlsIdentity::create(secret);
  if (!identity) co_return std::unexpected(identity.error());
  // The identity moves into the core first, because the credentials are made from a pointer to it,
  // which must not refer to the local variable.
  core->identity.emplace(std::move(*identity));
  auto credentials = make_credentials(options.present_certificate ? &*core->identity : nullptr);
  if (!credentials) co_return std::unexpected(credentials.error());
  core->credentials = *credentials;
  const bool v6 = server.address().is_v6();
  // The wildcard address and the v6 flag both follow the server's family, so a given local_address
  // has to be of that family too.
  const udp::endpoint any(options.local_address ? *options.local_address
                          : v6                  ? boost::asio::ip::address(boost::asio::ip::address_v6::any())
                                                : boost::asio::ip::address(boost::asio::ip::address_v4::any()),
                          0);
  if (auto ok = open_socket(*core, any, v6); !ok) co_return std::unexpected(ok.error());
  std::shared_ptr<Conn> conn;
  {
    // Held until the first flight is sent, so that no other holder of the lock meets a half-built
    // connection.
    std::lock_guard lock(core->mutex);
    conn = std::make_shared<Conn>(core, core->sockets[0].get(), server, false, core->executor);
    conn->local = core->sockets[0]->local_endpoint();
    conn->expected_peer = expected_endpoint_id;
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    settings_for(settings, params, core->options, false);
    // Overrides what settings_for() filled in, so it has to come after it. "Local" means streams
    // this side opens, so this is the server's credit for its answer on each of them.
    params.initial_max_stream_data_bidi_local = options.stream_receive_window;
    const ngtcp2_cid dcid = random_cid();
    const ngtcp2_cid scid = random_cid();
    ngtcp2_path_storage storage;
    const ngtcp2_path path = path_of(*conn, storage);
    const ngtcp2_callbacks cb = callbacks(false, options.ignore_stop_sending);
    if (ngtcp2_conn_client_new(&conn->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                               conn.get()) != 0 ||
        !setup_tls(*conn, core->credentials)) {
      co_return network_error("cannot start a QUIC connection");
    }
    // Replies carry scid as their destination, so it is registered before flush() sends the packet
    // that tells the server about it.
    core->by_cid[cid_key(scid)] = conn;
    conn->cids.push_back(cid_key(scid));
    core->start_receive(0);
    flush(*conn);
  }
  // Created before the wait so that a failed handshake or a cancelled wait also runs its
  // destructor and ends the connection. On the error return below, the inner lock is released
  // before that destructor takes it again.
  auto requester = std::make_shared<Requester>(conn);
  // A TLS 1.3 client completes before the server has judged its certificate: only the
  // confirmation shows that the server accepted it.
  for (;;) {
    {
      std::lock_guard lock(core->mutex);
      if (conn->handshake_confirmed) break;
      if (conn->closing) {
        std::string text = "the handshake failed";
        if (conn->peer_close_code) {
          // The longest text is " (0x", 16 hex digits and ")", 21 characters and the terminator,
          // so 24 bytes are enough.
          std::array<char, 24> code{};
          std::snprintf(code.data(), code.size(), " (0x%llx)", static_cast<unsigned long long>(*conn->peer_close_code));
          text += code.data();
        }
        co_return network_error(std::move(text));
      }
    }
    co_await conn->state_changed.wait();
  }
  co_return std::shared_ptr<QuicRequesterConnection>(std::move(requester));
}

}  // namespace ruded::data_plane
