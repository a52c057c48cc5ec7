// Our Mainline DHT client (BEP 5, BEP 32 for IPv6), read-only (BEP 43): it never answers
// queries and asks nodes not to keep it in their tables. It carries the data plane's
// signed-peer announcements ("DHT Signed Peer Announcements" draft) and the endpoint's
// address record, a BEP 44 mutable item under the endpoint key.
//
// Creation only binds the sockets; bootstrap runs in the background: a lookup of our own ID,
// then of a random ID in each of the four farthest buckets; the nodes that answering nodes
// name fill the routing table too, unconfirmed until they answer. Lookups are iterative
// get_peers (or BEP 44 get) towards the 8 closest nodes of a target, 5 queries in flight,
// 1 s per query. The tokens of a lookup are kept 4 minutes per target so a repeated
// announcement needs no new lookup. Nodes named at private, loopback or link-local
// addresses are skipped unless `allow_local_nodes` is set (tests on loopback).
//
// All state lives on one strand; any task may call in.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native/data_plane/dht/krpc.hpp"
#include "native/data_plane/transport/provider_state.hpp"

namespace ruded::data_plane::dht {

inline constexpr std::size_t kBucketSize = 8;  // k
inline constexpr std::size_t kLookupParallelism = 5;
inline constexpr std::chrono::seconds kQueryTimeout{1};
inline constexpr std::chrono::minutes kTokenLifetime{4};

struct BootstrapNode {
  std::string host;
  std::uint16_t port = 0;
};

// The well-known routers of the public DHT.
[[nodiscard]] std::vector<BootstrapNode> default_bootstrap_nodes();

struct DhtClientOptions {
  std::vector<BootstrapNode> bootstrap = default_bootstrap_nodes();
  // Where to bind; a family without an address is not used.
  std::optional<boost::asio::ip::udp::endpoint> ipv4 =
      boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::any(), 0);
  std::optional<boost::asio::ip::udp::endpoint> ipv6 =
      boost::asio::ip::udp::endpoint(boost::asio::ip::address_v6::any(), 0);
  bool allow_local_nodes = false;
  // The wall clock, as microseconds since the Unix epoch (signed-peer `t`, BEP 44 `seq`).
  std::function<std::uint64_t()> unix_micros;
};

struct LookupNode {
  NodeInfo node;
  std::string token;      // empty when the node gave none
  std::size_t round = 0;  // 1 for a first query; else 1 + the round of the reply that named it
};

struct LookupResult {
  std::vector<LookupNode> closest;  // at most 8, nearest first, each one that answered
  std::size_t rounds = 0;           // the highest round among `closest`
  std::size_t queries = 0;
  // BEP 44 get: the highest `seq` seen for the target, and the value that came with it.
  std::optional<std::int64_t> item_seq;
  std::optional<std::string> item_value;
};

// The endpoint's reachable addresses, published as the BEP 44 value
// {"4": compact IPv4 addresses, "6": compact IPv6 addresses}, at most 16 of each.
struct AddressRecord {
  std::vector<boost::asio::ip::udp::endpoint> endpoints;
  friend bool operator==(const AddressRecord&, const AddressRecord&) = default;
};
inline constexpr std::size_t kMaxRecordAddresses = 16;
[[nodiscard]] std::string encode_address_record(const AddressRecord& record);

class DhtClient : public MainlineDhtClient {
 public:
  [[nodiscard]] static Result<std::shared_ptr<DhtClient>> create(boost::asio::any_io_executor executor,
                                                                 DhtClientOptions options = {});
  ~DhtClient() override = default;

  [[nodiscard]] virtual NodeId node_id() const = 0;
  [[nodiscard]] virtual std::vector<boost::asio::ip::udp::endpoint> local_endpoints() const = 0;
  // The queries sent since creation, of every kind, the bootstrap's included (diagnostics).
  [[nodiscard]] virtual std::size_t queries_sent() const = 0;
  // Waits until the background bootstrap has finished once (it may have found no one).
  [[nodiscard]] virtual async::awaitable<void> bootstrapped() = 0;
  // Single queries, for diagnostics and tests: the node's ID, or its reply's nodes.
  [[nodiscard]] virtual async::awaitable<Result<NodeId>> ping(boost::asio::ip::udp::endpoint node) = 0;
  [[nodiscard]] virtual async::awaitable<Result<NodeReply>> find_node(boost::asio::ip::udp::endpoint node,
                                                                      NodeId target) = 0;
  [[nodiscard]] virtual async::awaitable<Result<NodeReply>> get_peers(boost::asio::ip::udp::endpoint node,
                                                                      NodeId target) = 0;
  // The iterative get_peers lookup; fails only when no node answered.
  [[nodiscard]] virtual async::awaitable<Result<LookupResult>> lookup(NodeId target) = 0;
  // Publishes `record` under the signer's key (BEP 44, no salt) to the closest nodes; seq is
  // max(now in seconds, the highest seq seen + 1).
  [[nodiscard]] virtual async::awaitable<Result<void>> put_address_record(
      AddressRecord record, std::shared_ptr<const crypto::Ed25519SigningKey> signer) = 0;
  // The external IPv4 address that most nodes reported (BEP 42), if any.
  [[nodiscard]] virtual async::awaitable<std::optional<boost::asio::ip::address_v4>> external_ipv4() = 0;
  // Stops receiving and closes the sockets; later calls fail.
  virtual void close() = 0;

 protected:
  DhtClient() = default;
};

// Keeps the address record published: at once, every 30 minutes and whenever `addresses`
// (sampled every minute) or the external IPv4 changes. Global addresses only; the external
// IPv4 is added with the port of the first IPv4 socket. Runs until cancelled.
[[nodiscard]] async::awaitable<void> run_address_record_task(
    std::shared_ptr<DhtClient> client, std::shared_ptr<const crypto::Ed25519SigningKey> signer,
    std::function<std::vector<boost::asio::ip::udp::endpoint>()> addresses);

// True for the addresses nodes must not lead us to: private, loopback, link-local,
// unspecified, multicast (IPv4 and IPv6).
[[nodiscard]] bool is_local_address(const boost::asio::ip::address& address);

}  // namespace ruded::data_plane::dht
