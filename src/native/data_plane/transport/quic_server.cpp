/*
 * Turns clients' first packets into connections and hands these and their streams to the
 * application. Core::accept_initial() drops a packet, answers it with a Retry or creates a Conn,
 * filed in by_cid under two connection IDs. ServerEndpoint::accept() takes Conns from the core's
 * accepted queue and wraps them in a ServerConnection, whose accept_stream() empties the Conn's
 * incoming queue in the same way. The endpoint and its connections share this state under the
 * core's mutex and release it while they wait. bind() sets credentials, options and token secret
 * before receiving starts.
 */
#include "native/data_plane/transport/detail/quic_connection.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "native/data_plane/transport/tls_identity.hpp"

namespace ruded::data_plane::detail {

// Returns the new connection, or nullptr when the packet was dropped or answered with a Retry. It
// changes by_cid without locking, while the rest of this code uses that map under the core's
// mutex, so the caller must hold it.
std::shared_ptr<Conn> Core::accept_initial(std::size_t index, const std::uint8_t* data, std::size_t length,
                                           const udp::endpoint& sender) {
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data, length) != 0) return nullptr;
  if (connections >= options.max_connections) return nullptr;  // unserved: no answer at all
  const auto* remote_addr = reinterpret_cast<const ngtcp2_sockaddr*>(sender.data());
  const auto remote_len = static_cast<ngtcp2_socklen>(sender.size());
  std::optional<ngtcp2_cid> original_dcid;
  // The first byte tells a Retry token from other kinds; the length check keeps an empty token
  // from being read. A token of another kind is treated like none. A client with a valid Retry
  // token skips the pending-handshake check below, so it is not sent round again.
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    ngtcp2_cid odcid{};
    // The token holds only for the same client address, version and Retry connection ID, and for
    // 10 s. On success odcid receives the destination ID of the client's very first packet.
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, token_secret.data(), token_secret.size(),
                                         hd.version, remote_addr, remote_len, &hd.dcid, ns(std::chrono::seconds(10)),
                                         now_ns()) != 0) {
      return nullptr;
    }
    original_dcid = odcid;
  } else if (pending_handshakes >= options.retry_after_pending_handshakes) {
    // Many handshakes at once: the client proves its address with a Retry first.
    const ngtcp2_cid retry_scid = random_cid();
    // With the default of 64, a client arriving while 64 handshakes are pending gets a Retry. No
    // Conn is created for it: the token itself carries what the next packet's check needs.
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
      // A Retry that cannot be sent is like a lost packet: the client repeats its Initial.
      sockets[index]->send_to(boost::asio::buffer(packet.data(), static_cast<std::size_t>(n)), sender, 0, ignored);
    }
    return nullptr;
  }
  auto c = std::make_shared<Conn>(shared_from_this(), sockets[index].get(), sender, true, executor);
  c->local = sockets[index]->local_endpoint();
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  settings_for(settings, params, options, true);
  // The client compares these IDs with what it saw, and a mismatch fails the handshake. If it
  // first wrote to A and the Retry came from B, its second Initial goes to B: original_dcid must
  // be A, from the token, and retry_scid B. Without a Retry, hd.dcid is already the original.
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
    return nullptr;
  }
  if (!setup_tls(*c, credentials)) return nullptr;
  // The client keeps writing to the ID it chose until it learns scid, so both lead here; otherwise
  // a repeated Initial would look like a new client. One Conn thus appears several times in
  // by_cid, and code that walks the map has to allow for that.
  for (const std::string& key : {cid_key(scid), cid_key(hd.dcid)}) {
    by_cid[key] = c;
    c->cids.push_back(key);
  }
  // Counted only after the last step that can fail, so the early returns have nothing to undo.
  ++connections;
  ++pending_handshakes;
  return c;
}

namespace {

class ServerConnection final : public DataConnection {
 public:
  // Needs a connection whose peer_id is already set, as it is dereferenced here. conn_ must stay
  // declared before peer_: members are initialised in that order, and peer_ reads through conn_.
  explicit ServerConnection(std::shared_ptr<Conn> conn) : conn_(std::move(conn)), peer_(*conn_->peer_id) {}
  ~ServerConnection() override {
    std::lock_guard lock(conn_->core->mutex);
    close_application(*conn_);  // refused or no longer served: code 0, no reason
  }
  [[nodiscard]] Bytes32 remote_endpoint_id() const override { return peer_; }
  [[nodiscard]] boost::asio::ip::address remote_address() const override { return conn_->remote.address(); }
  void close_now() override {
    std::lock_guard lock(conn_->core->mutex);
    close_application(*conn_);
  }
  async::awaitable<std::optional<DataStream>> accept_stream() override {
    for (;;) {
      {
        std::lock_guard lock(conn_->core->mutex);
        // The queue is checked before closing, so streams that arrived before the close are still
        // handed out; nullopt comes once it is empty.
        if (!conn_->incoming.empty()) {
          auto stream = std::move(conn_->incoming.front());
          conn_->incoming.pop_front();
          co_return std::optional<DataStream>(halves(conn_, stream));
        }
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
  ~ServerEndpoint() override {
    std::lock_guard lock(core_->mutex);
    core_->closed = true;
    // Connections hold the core: ending them here is what lets it go.
    std::vector<std::shared_ptr<Conn>> open;
    // Copied first, because terminate() may change by_cid during the walk. A connection is listed
    // once for each of its IDs, so terminate() has to accept one that has already ended.
    for (auto& [key, conn] : core_->by_cid) open.push_back(conn);
    for (auto& conn : open) terminate(*conn);
    core_->accepted.clear();
    for (auto& socket : core_->sockets) {
      boost::system::error_code ignored;
      socket->close(ignored);
    }
  }
  [[nodiscard]] Bytes32 endpoint_id() const override { return core_->identity->public_key(); }
  // Gives the real ports where port 0 was asked for. Call it before close(): local_endpoint()
  // throws on a closed socket.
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
          // A connection may have begun closing while it was queued; it is dropped here and the
          // next one is tried.
          if (!conn->closing) co_return std::make_shared<ServerConnection>(std::move(conn));
        }
        if (core_->closed) co_return std::nullopt;
      }
      co_await core_->accept_ready.wait();
    }
  }
  async::awaitable<void> close() override {
    std::vector<std::shared_ptr<Conn>> open;
    {
      std::lock_guard lock(core_->mutex);
      core_->closed = true;
      // Wakes a waiting accept(), which then finds closed set and returns nullopt.
      core_->accept_ready.signal();
      for (auto& [key, conn] : core_->by_cid) {
        // Keeps each connection once, although by_cid lists it under several IDs, so it is closed
        // once.
        if (std::find(open.begin(), open.end(), conn) == open.end()) open.push_back(conn);
      }
      for (auto& conn : open) {
        close_gracefully(*conn);
      }
    }
    // The closing periods end by their own timers, within 3 s.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // At most 400 waits of 10 ms, about 4 s, which leaves a margin over the 3 s closing periods.
    // The lock is released between checks so that connections can finish and leave by_cid.
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard lock(core_->mutex);
        if (core_->by_cid.empty()) break;
      }
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    std::lock_guard lock(core_->mutex);
    // Ends whatever outlasted the wait. Nothing suspends from here on, so the lock can be held to
    // the end.
    for (auto& conn : open) terminate(*conn);
    core_->accepted.clear();
    for (auto& socket : core_->sockets) {
      boost::system::error_code ignored;
      socket->close(ignored);
    }
  }
  [[nodiscard]] std::uint64_t held_send_bytes() const override {
    std::lock_guard lock(core_->mutex);
    std::vector<const Conn*> counted;
    std::uint64_t held = 0;
    for (const auto& [key, conn] : core_->by_cid) {
      // Skips a connection already seen under another ID: 1,000 pending bytes on a connection with
      // two IDs count as 1,000, not 2,000.
      if (std::find(counted.begin(), counted.end(), conn.get()) != counted.end()) continue;
      counted.push_back(conn.get());
      for (const auto& [id, stream] : conn->streams) {
        // A buffer counts with its full size for as long as it stays in pending.
        for (const auto& p : stream->pending) held += p.bytes->size();
      }
    }
    return held;
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

}  // namespace ruded::data_plane::detail

namespace ruded::data_plane {

using namespace detail;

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
  // accept_initial() reads its connection and Retry limits from here, so they must be set before
  // start_receive().
  core->options = options;
  // A fresh random key for each endpoint, so a Retry token from another endpoint does not verify
  // here.
  if (gnutls_rnd(GNUTLS_RND_KEY, core->token_secret.data(), core->token_secret.size()) < 0) {
    return std::unexpected(NativeError::cryptographic_operation_failed());
  }
  if (options.ipv4) {
    // Receiving starts only after both families are open, so a failure here returns with no
    // receive started on either socket.
    if (auto ok = open_socket(*core, *options.ipv4, false); !ok) return std::unexpected(ok.error());
  }
  if (options.ipv6) {
    if (auto ok = open_socket(*core, *options.ipv6, true); !ok) return std::unexpected(ok.error());
  }
  // Reached when the options name no address of either family.
  if (core->sockets.empty()) return network_error("no address to bind the data-plane endpoint to");
  {
    std::lock_guard lock(core->mutex);
    for (std::size_t i = 0; i < core->sockets.size(); ++i) core->start_receive(i);
  }
  return std::shared_ptr<QuicEndpoint>(std::make_shared<ServerEndpoint>(std::move(core)));
}

}  // namespace ruded::data_plane
