// The DHT client's core, which its source files share: the sockets and the queries in flight
// (dht_client.cpp), the lookups built on them and the bootstrap (dht_lookups.cpp), and the
// routing table, tokens and votes they keep. What the class marks as running on the strand
// is called there only (the handle, DhtClient, sends those calls to it); the members above
// that mark may be called from any thread. Private to src/native/data_plane/dht/.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "native/data_plane/dht/bencode.hpp"
#include "native/data_plane/dht/detail/routing_table.hpp"
#include "native/data_plane/dht/dht_client.hpp"
#include "native/data_plane/dht/krpc.hpp"

namespace ruded::data_plane::dht::detail {

namespace asio = boost::asio;
namespace ip = asio::ip;
using udp = ip::udp;
using Strand = asio::strand<asio::any_io_executor>;

// What one lookup asks each node: BEP 5 find_node/get_peers or BEP 44 get.
struct LookupKind {
  std::string method;
  std::string target_key;
  std::optional<Bytes32> item_key;  // get: the public key the item must be signed by
};

struct TokenCacheEntry {
  std::chrono::steady_clock::time_point fetched;
  std::vector<LookupNode> nodes;
};

// One query's end, for the task that waits on several.
struct Completion {
  std::size_t index = 0;
  Result<KrpcMessage> reply = fail_protocol("");
};

// A set of completions and the timer their waiter sleeps on; everything on the strand.
struct CompletionQueue {
  explicit CompletionQueue(const Strand& strand) : wake(strand, std::chrono::steady_clock::time_point::max()) {}
  asio::steady_timer wake;
  std::deque<Completion> done;

  void push(Completion completion) {
    done.push_back(std::move(completion));
    wake.cancel();
  }
  // Waits until a completion is there; rethrows the waiter's own cancellation.
  asio::awaitable<Completion> next() {
    while (done.empty()) {
      wake.expires_at(std::chrono::steady_clock::time_point::max());
      boost::system::error_code ignored;
      co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
      }
    }
    Completion completion = std::move(done.front());
    done.pop_front();
    co_return completion;
  }
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(asio::any_io_executor executor, DhtClientOptions options, const NodeId& id);

  // Binds a socket per family that has an address; fails when one cannot be bound or none is.
  Result<void> bind();
  // Starts receiving and the bootstrap.
  void start();
  // Closes the sockets and ends every wait, on the strand; later queries fail.
  void close();

  [[nodiscard]] const NodeId& id() const { return id_; }
  [[nodiscard]] const Strand& strand() const { return strand_; }

  [[nodiscard]] std::size_t queries_sent() const { return queries_sent_.load(std::memory_order_relaxed); }

  std::vector<udp::endpoint> local_endpoints() const;

  // Everything below runs on the strand.

  asio::awaitable<void> wait_bootstrapped();

  // One query and its answer (a response or an error reply) from the node it went to.
  asio::awaitable<Result<KrpcMessage>> query(udp::endpoint to, std::string method, BDict arguments);

  // Several queries at once; their results in the order given.
  asio::awaitable<std::vector<Result<KrpcMessage>>> query_all(
      std::vector<std::tuple<udp::endpoint, std::string, BDict>> queries);

  // One query in the background; its end is pushed to `completions` with `index`.
  void spawn_query(const std::shared_ptr<CompletionQueue>& completions, std::size_t index,
                   std::tuple<udp::endpoint, std::string, BDict> query_parts);

  // The iterative lookup of `target` (dht_client.hpp); fails only when no node answered.
  asio::awaitable<Result<LookupResult>> iterate(NodeId target, LookupKind kind);
  // get_peers; the tokens of the closest nodes are kept for kTokenLifetime.
  asio::awaitable<Result<LookupResult>> lookup(NodeId target);
  // To the closest nodes, with the kept tokens or those of a new lookup; succeeds when one
  // node accepts.
  asio::awaitable<Result<void>> announce_signed_peer(NodeId target,
                                                     std::shared_ptr<const crypto::Ed25519SigningKey> signer);
  // DhtClient::put_address_record.
  asio::awaitable<Result<void>> put_address_record(AddressRecord record,
                                                   std::shared_ptr<const crypto::Ed25519SigningKey> signer);

  // The IPv4 address most nodes reported, if any.
  std::optional<ip::address_v4> external_ipv4() const;

 private:
  struct Pending {
    Pending(udp::endpoint to_node, const Strand& strand) : to(std::move(to_node)), timer(strand) {}
    udp::endpoint to;
    asio::steady_timer timer;
    std::optional<KrpcMessage> reply;
  };

  // A node a reply names may be asked: it has a port, and a global address unless local
  // nodes are allowed.
  bool acceptable(const udp::endpoint& endpoint) const;

  // A verified BEP 44 item of `key` in a get response: keeps the highest seq.
  static void read_item(const BValue& body, const Bytes32& key, LookupResult& result);

  static asio::awaitable<void> receive_loop(std::shared_ptr<Core> self, udp::socket* socket);
  // One datagram: the reply to a query in flight from the node it went to, or nothing.
  void handle(ByteView datagram, const udp::endpoint& from);
  // One node's report of our external IPv4 address (BEP 42).
  void vote(const ip::address_v4& address);

  // Resolves the bootstrap nodes, looks up our own ID, then refreshes the buckets.
  static asio::awaitable<void> run_bootstrap(std::shared_ptr<Core> self);
  // Kademlia's join, after the lookup of our own ID: a lookup of a random ID in each of the
  // four wide buckets farther than our nearest neighbour (`depth` shared bits), all at once,
  // so that a lookup of any target starts from nodes near it instead of from our own
  // neighbourhood; the nodes these lookups hear of fill the nearer buckets.
  static asio::awaitable<void> refresh_buckets(std::shared_ptr<Core> self, std::size_t depth);

  Strand strand_;
  DhtClientOptions options_;
  NodeId id_;
  RoutingTable table_;
  std::unique_ptr<udp::socket> v4_;
  std::unique_ptr<udp::socket> v6_;
  std::unordered_map<std::string, std::shared_ptr<Pending>> pending_;
  std::map<NodeId, TokenCacheEntry> tokens_;
  std::map<ip::address_v4, std::size_t> votes_;
  std::vector<udp::endpoint> bootstrap_endpoints_;
  std::int64_t last_seq_ = -1;
  std::atomic<std::size_t> queries_sent_{0};  // read from any thread
  bool bootstrapped_ = false;
  bool closed_ = false;
  asio::steady_timer bootstrap_done_;
};

}  // namespace ruded::data_plane::dht::detail
