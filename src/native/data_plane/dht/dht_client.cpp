/*
 * Runs the DHT client's sockets and matches replies to queries, behind a handle that callers on
 * any thread can hold. DhtClient::create binds the sockets, starts the receive loops and the
 * bootstrap, and wraps the Core in a Client. The Client's network calls hop to the Core's strand,
 * which guards the pending queries, the routing table and the votes without a lock. A query files
 * itself in pending_, sends its datagram and sleeps on a timer; handle() finds it by transaction,
 * stores the reply and cancels the timer to wake it.
 */
#include "native/data_plane/dht/dht_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <unordered_map>

#include "native/crypto/random.hpp"
#include "native/data_plane/dht/detail/dht_core.hpp"

namespace ruded::data_plane::dht::detail {

namespace {

// Limits the distinct addresses votes_ holds, since remote nodes choose what they report.
constexpr std::size_t kMaxVotes = 64;

// A clock set before 1970 gives 0, because a negative count would turn into a huge unsigned value.
std::uint64_t system_unix_micros() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return now.count() < 0
             ? 0
             : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

}  // namespace

// bootstrap_done_ serves as an event: set to the farthest time, it does not expire by itself, and
// waiters wake when it is cancelled. strand_ is declared first in the class because the timer is
// built on it.
Core::Core(asio::any_io_executor executor, DhtClientOptions options, const NodeId& id)
    : strand_(asio::make_strand(executor)),
      options_(std::move(options)),
      id_(id),
      table_(id),
      bootstrap_done_(strand_, std::chrono::steady_clock::time_point::max()) {
  if (!options_.unix_micros) options_.unix_micros = system_unix_micros;
}

// Call once, before start(). `ec` carries the first failure past the remaining steps, so one test
// at the end covers open, option and bind.
Result<void> Core::bind() {
  for (const auto& endpoint : {options_.ipv4, options_.ipv6}) {
    if (!endpoint) continue;
    auto socket = std::make_unique<udp::socket>(strand_);
    boost::system::error_code ec;
    socket->open(endpoint->protocol(), ec);
    // Keeps IPv4 traffic off the IPv6 socket, so both sockets can use the same port and each
    // address family has its own socket, as query() expects.
    if (!ec && endpoint->address().is_v6()) socket->set_option(ip::v6_only(true), ec);
    if (!ec) socket->bind(*endpoint, ec);
    if (ec) return fail(NativeError::network("DHT socket cannot be bound: " + ec.message()));
    (endpoint->address().is_v4() ? v4_ : v6_) = std::move(socket);
  }
  if (!v4_ && !v6_) return fail(NativeError::network("DHT client has no socket to bind"));
  return {};
}

// Needs a Core already owned by a shared_ptr, hence a step apart from the constructor. Each
// coroutine receives a share of the Core, which keeps the raw socket pointers valid while the
// loops run.
void Core::start() {
  for (auto* socket : {v4_.get(), v6_.get()}) {
    if (socket == nullptr) continue;
    asio::co_spawn(strand_, receive_loop(shared_from_this(), socket), asio::detached);
  }
  asio::co_spawn(strand_, run_bootstrap(shared_from_this()), asio::detached);
}

// Returns before the work is done, as the closing itself is posted to the strand. The captured
// share keeps the Core alive until then, even when the caller is the destructor of the last
// handle.
void Core::close() {
  asio::post(strand_, [self = shared_from_this()] {
    self->closed_ = true;
    boost::system::error_code ignored;
    for (auto* socket : {self->v4_.get(), self->v6_.get()}) {
      if (socket != nullptr) socket->close(ignored);
    }
    // cancel() queues the wakeups rather than running them here, so the queries erase their
    // entries from pending_ after this loop, not during it. Each then finds no reply and fails.
    for (auto& [transaction, pending] : self->pending_) pending->timer.cancel();
    self->bootstrap_done_.cancel();
  });
}

// A socket that cannot tell its endpoint, such as a closed one, is left out, so the result may be
// empty. IPv4 comes before IPv6.
std::vector<udp::endpoint> Core::local_endpoints() const {
  std::vector<udp::endpoint> out;
  for (const auto* socket : {v4_.get(), v6_.get()}) {
    boost::system::error_code ec;
    if (socket != nullptr) {
      auto endpoint = socket->local_endpoint(ec);
      if (!ec) out.push_back(endpoint);
    }
  }
  return out;
}

// Returns when the bootstrap is over or the client is closed, so a return alone does not prove
// that the bootstrap finished. The flags are tested before each wait, because a cancel() that came
// earlier wakes no one who starts waiting later.
asio::awaitable<void> Core::wait_bootstrapped() {
  while (!bootstrapped_ && !closed_) {
    boost::system::error_code ignored;
    co_await bootstrap_done_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    // A cancelled timer and a cancelled waiter yield the same error code; the coroutine's
    // cancellation state tells them apart.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
}

// An error reply from the node counts as success here, and callers must look at its kind. Failure
// means that nothing was sent or no matching reply came in time.
asio::awaitable<Result<KrpcMessage>> Core::query(udp::endpoint to, std::string method, BDict arguments) {
  if (closed_) co_return fail(NativeError::network("DHT client is closed"));
  udp::socket* socket = to.address().is_v4() ? v4_.get() : v6_.get();
  if (socket == nullptr) co_return fail(NativeError::network("DHT client has no socket for that address family"));
  std::string transaction(4, '\0');
  // Draws again while the transaction is in use. With a duplicate, the emplace below would change
  // nothing and the reply would go to the other query.
  do {
    auto drawn = crypto::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(transaction.data()), 4));
    if (!drawn) co_return fail(std::move(drawn.error()));
  } while (pending_.contains(transaction));
  // Overwrites any "id" the caller put in, so that the query carries this client's own ID.
  arguments.insert_or_assign("id", node_id_bytes(id_));
  const std::string datagram = encode_query(transaction, method, std::move(arguments), true);
  auto pending = std::make_shared<Pending>(to, strand_);
  // Filed before the send, because the reply may be handled before this coroutine resumes from
  // sending.
  pending_.emplace(transaction, pending);
  // Removes the entry on every way out, including an exception from a cancelled wait. It refers to
  // `transaction`, so it must be declared after it and be destroyed first.
  struct Forget {
    Core& core;
    const std::string& transaction;
    ~Forget() { core.pending_.erase(transaction); }
  } forget{*this, transaction};
  // The time runs from before the send, so a slow send uses up part of it.
  pending->timer.expires_after(kQueryTimeout);
  queries_sent_.fetch_add(1, std::memory_order_relaxed);
  auto [send_error, sent] =
      co_await socket->async_send_to(asio::buffer(datagram), to, asio::as_tuple(asio::use_awaitable));
  if (send_error) co_return fail(NativeError::network("DHT query could not be sent: " + send_error.message()));
  // A reply that came during the send has already cancelled the timer, when nobody was waiting on
  // it. Waiting now would last the whole remaining timeout.
  if (!pending->reply) {
    boost::system::error_code ignored;
    co_await pending->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  // The stored reply decides, not the timer's error code. Without one, the routing table counts a
  // failure against the node.
  if (!pending->reply) {
    table_.failed(to);
    co_return fail(NativeError::network("DHT node did not answer"));
  }
  co_return std::move(*pending->reply);
}

// Queries finish in any order, and each completion's index puts its reply in the right place: if
// the third of three ends first, it fills results[2]. The queue is shared with the tasks, so they
// can still push to it if this waiter is cancelled and gone.
asio::awaitable<std::vector<Result<KrpcMessage>>> Core::query_all(
    std::vector<std::tuple<udp::endpoint, std::string, BDict>> queries) {
  auto completions = std::make_shared<CompletionQueue>(strand_);
  for (std::size_t i = 0; i < queries.size(); ++i) spawn_query(completions, i, std::move(queries[i]));
  // The placeholder errors only give the vector its size; the loop below replaces them, one
  // completion per query.
  std::vector<Result<KrpcMessage>> results(queries.size(), fail_protocol(""));
  for (std::size_t i = 0; i < queries.size(); ++i) {
    auto completion = co_await completions->next();
    results[completion.index] = std::move(completion.reply);
  }
  co_return results;
}

void Core::spawn_query(const std::shared_ptr<CompletionQueue>& completions, std::size_t index,
                       std::tuple<udp::endpoint, std::string, BDict> query_parts) {
  auto task = [self = shared_from_this(), completions, index,
               parts = std::move(query_parts)]() mutable -> asio::awaitable<void> {
    auto reply = co_await self->query(std::get<0>(parts), std::move(std::get<1>(parts)), std::move(std::get<2>(parts)));
    Completion completion{index, std::move(reply)};
    completions->push(std::move(completion));
  };
  // Passes the lambda itself, not the awaitable from calling it: the coroutine uses the captures,
  // and co_spawn keeps the function object alive while it runs.
  asio::co_spawn(strand_, std::move(task), asio::detached);
}

// On a tie the lowest address wins, since the map is ordered by address and max_element returns
// the first maximum.
std::optional<ip::address_v4> Core::external_ipv4() const {
  const auto best = std::ranges::max_element(votes_, {}, [](const auto& vote) { return vote.second; });
  if (best == votes_.end()) return std::nullopt;
  return best->first;
}

bool Core::acceptable(const udp::endpoint& endpoint) const {
  return endpoint.port() != 0 && (options_.allow_local_nodes || !is_local_address(endpoint.address()));
}

// Holds a share of the Core for as long as it runs, so the Core cannot be destroyed until close()
// has ended the loop.
asio::awaitable<void> Core::receive_loop(std::shared_ptr<Core> self, udp::socket* socket) {
  // The extra byte reveals oversized datagrams: one that fills it has a size above
  // kMaxDatagramBytes and is dropped below, where an exact buffer would pass its cut-off start as
  // a whole message.
  std::vector<std::uint8_t> buffer(kMaxDatagramBytes + 1);
  for (;;) {
    udp::endpoint from;
    auto [ec, size] =
        co_await socket->async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
    if (self->closed_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    // Other receive errors concern a single datagram, for example an ICMP refusal of an earlier
    // send on some platforms, and must not stop the loop.
    if (ec || size > kMaxDatagramBytes) continue;
    self->handle(ByteView(buffer.data(), size), from);
  }
}

void Core::handle(ByteView datagram, const udp::endpoint& from) {
  auto message = decode_krpc(datagram);
  // Queries are not answered: this client is read-only.
  if (!message || message->kind == KrpcMessage::Kind::Query) return;
  const auto pending = pending_.find(message->transaction);
  // The sender must be the endpoint the query went to, so knowing the transaction is not enough to
  // answer for another node. An answered entry stays in pending_ until its query resumes, so a
  // second reply in between is ignored.
  if (pending == pending_.end() || pending->second->to != from || pending->second->reply) return;
  // Error replies still reach the query below, but neither add the node to the routing table nor
  // count as a vote.
  if (message->kind == KrpcMessage::Kind::Response) {
    if (auto reply = read_node_reply(message->body)) table_.seen({reply->id, from});
    if (message->reported_address && message->reported_address->address().is_v4()) {
      vote(message->reported_address->address().to_v4());
    }
  }
  // Moved last, because the steps above still read the message.
  pending->second->reply = std::move(*message);
  pending->second->timer.cancel();
}

void Core::vote(const ip::address_v4& address) {
  if (is_local_address(address) && !options_.allow_local_nodes) return;
  // A new address that finds the table full clears all votes and starts again: after 64 distinct
  // addresses, the 65th is left alone with one vote. Addresses already listed go on counting
  // without a reset.
  if (!votes_.contains(address) && votes_.size() >= kMaxVotes) votes_.clear();
  ++votes_[address];
}

}  // namespace ruded::data_plane::dht::detail

namespace ruded::data_plane::dht {

namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using udp = ip::udp;
using detail::Core;

// The handle callers hold; dropping the last one closes the client.
class Client final : public DhtClient {
 public:
  explicit Client(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  // Needed because the receive loops hold shares of the Core: releasing core_ alone would leave
  // them running.
  ~Client() override { core_->close(); }

  NodeId node_id() const override { return core_->id(); }
  std::vector<udp::endpoint> local_endpoints() const override { return core_->local_endpoints(); }
  std::size_t queries_sent() const override { return core_->queries_sent(); }

  async::awaitable<void> bootstrapped() override {
    co_await asio::co_spawn(core_->strand(), core_->wait_bootstrapped(), asio::use_awaitable);
  }

  // Returns the ID the node gives for itself, which callers can compare with the one they
  // expected.
  async::awaitable<Result<NodeId>> ping(udp::endpoint node) override {
    auto reply = co_await on_strand(core_->query(node, "ping", BDict{}));
    auto parsed = as_node_reply(std::move(reply));
    if (!parsed) co_return fail(std::move(parsed.error()));
    co_return parsed->id;
  }

  async::awaitable<Result<NodeReply>> find_node(udp::endpoint node, NodeId target) override {
    BDict arguments;
    arguments.emplace("target", node_id_bytes(target));
    co_return as_node_reply(co_await on_strand(core_->query(node, "find_node", std::move(arguments))));
  }

  async::awaitable<Result<NodeReply>> get_peers(udp::endpoint node, NodeId target) override {
    BDict arguments;
    arguments.emplace("info_hash", node_id_bytes(target));
    co_return as_node_reply(co_await on_strand(core_->query(node, "get_peers", std::move(arguments))));
  }

  async::awaitable<Result<LookupResult>> lookup(NodeId target) override {
    co_return co_await on_strand(core_->lookup(target));
  }

  async::awaitable<Result<void>> announce_signed_peer(
      DhtTarget target, std::shared_ptr<const crypto::Ed25519SigningKey> signer) override {
    co_return co_await on_strand(core_->announce_signed_peer(target, std::move(signer)));
  }

  async::awaitable<Result<void>> put_address_record(AddressRecord record,
                                                    std::shared_ptr<const crypto::Ed25519SigningKey> signer) override {
    co_return co_await on_strand(core_->put_address_record(std::move(record), std::move(signer)));
  }

  // Core::external_ipv4() is a plain function, so read_external wraps it in a coroutine to have
  // votes_ read on the strand.
  async::awaitable<std::optional<ip::address_v4>> external_ipv4() override {
    co_return co_await on_strand(read_external(core_));
  }

  void close() override { core_->close(); }

 private:
  static asio::awaitable<std::optional<ip::address_v4>> read_external(std::shared_ptr<Core> core) {
    co_return core->external_ipv4();
  }

  template <class T>
  asio::awaitable<T> on_strand(asio::awaitable<T> work) {
    // The core stays alive for the work even if this handle goes meanwhile.
    auto keep = core_;
    co_return co_await asio::co_spawn(keep->strand(), std::move(work), asio::use_awaitable);
  }

  // Turns an error reply, which query() delivers as a success, into a failure with the node's code
  // and text, then parses the body of a response.
  static Result<NodeReply> as_node_reply(Result<KrpcMessage> reply) {
    if (!reply) return fail(std::move(reply.error()));
    if (reply->kind == KrpcMessage::Kind::Error) {
      return fail(
          NativeError::network("DHT node refused: " + std::to_string(reply->error_code) + " " + reply->error_text));
    }
    return read_node_reply(reply->body);
  }

  std::shared_ptr<Core> core_;
};

}  // namespace

std::vector<BootstrapNode> default_bootstrap_nodes() {
  return {{"router.bittorrent.com", 6881}, {"dht.transmissionbt.com", 6881}, {"router.utorrent.com", 6881}};
}

// True for addresses not reachable as a single host on the public internet: private, loopback,
// link-local, shared, multicast and reserved ranges. An IPv4 address mapped into IPv6 is judged by
// its IPv4 form, so the mapping does not get it past the check.
bool is_local_address(const ip::address& address) {
  if (address.is_v6()) {
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return is_local_address(ip::make_address_v4(ip::v4_mapped, v6));
    const auto bytes = v6.to_bytes();
    // The mask ignores the lowest bit, so first bytes 0xfc and 0xfd both match: the unique local
    // range.
    return v6.is_loopback() || v6.is_unspecified() || v6.is_link_local() || v6.is_multicast() ||
           (bytes[0] & 0xfe) == 0xfc;
  }
  const auto b = address.to_v4().to_bytes();
  // The masks test ranges of the second byte: after 172, 16 to 31 match (20 & 0xf0 is 16, 32 &
  // 0xf0 is 32); after 100, 64 to 127 match.
  return b[0] == 0 || b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) ||
         (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) || (b[0] == 100 && (b[1] & 0xc0) == 64) ||
         b[0] >= 224;
}

// The order matters: until start() no coroutine holds the Core, so a failed bind releases it
// together with any socket already opened. The Client is made last, and from then on its
// destructor closes the Core.
Result<std::shared_ptr<DhtClient>> DhtClient::create(asio::any_io_executor executor, DhtClientOptions options) {
  NodeId id{};
  if (auto drawn = crypto::random_bytes(id); !drawn) return fail(std::move(drawn.error()));
  auto core = std::make_shared<Core>(std::move(executor), std::move(options), id);
  if (auto bound = core->bind(); !bound) return fail(std::move(bound.error()));
  core->start();
  return std::make_shared<Client>(std::move(core));
}

}  // namespace ruded::data_plane::dht
