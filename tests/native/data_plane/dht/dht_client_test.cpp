// The client's guards against what a node sends, and its lookup over a long path, with
// scripted nodes on loopback.
#include "native/data_plane/dht/dht_client.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <thread>

#include "native/async/runtime.hpp"
#include "support/async_run.hpp"

namespace ruded::data_plane::dht {
namespace {

namespace ip = boost::asio::ip;
using ruded::testing::run_sync;

// Answers every query with its ID, a token and `nodes`; from a second socket when `spoof`.
class ScriptedNode {
 public:
  ScriptedNode(std::string nodes, bool spoof)
      : socket_(io_, ip::udp::endpoint(ip::make_address_v4("127.0.0.1"), 0)),
        other_(io_, ip::udp::endpoint(ip::make_address_v4("127.0.0.1"), 0)),
        nodes_(std::move(nodes)),
        spoof_(spoof) {
    socket_.non_blocking(true);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedNode() {
    stop_ = true;
    thread_.join();
  }
  [[nodiscard]] ip::udp::endpoint endpoint() const { return socket_.local_endpoint(); }
  [[nodiscard]] int queries() const { return queries_; }

 private:
  void serve() {
    std::array<std::uint8_t, 4096> buffer{};
    while (!stop_) {
      ip::udp::endpoint from;
      boost::system::error_code ec;
      const auto size = socket_.receive_from(boost::asio::buffer(buffer), from, 0, ec);
      if (ec) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      auto query = decode_krpc(ByteView(buffer.data(), size));
      if (!query) continue;
      ++queries_;
      BDict body;
      body.emplace("id", std::string(20, 'f'));
      body.emplace("nodes", nodes_);
      body.emplace("token", "tk");
      BDict reply;
      reply.emplace("r", std::move(body));
      reply.emplace("t", query->transaction);
      reply.emplace("y", "r");
      const auto datagram = encode_bencode(BValue(std::move(reply)));
      (spoof_ ? other_ : socket_).send_to(boost::asio::buffer(datagram), from, 0, ec);
    }
  }

  boost::asio::io_context io_;
  ip::udp::socket socket_;
  ip::udp::socket other_;
  std::string nodes_;
  bool spoof_;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

std::string compact_node(char id, const char* address) {
  return std::string(20, id) + compact_endpoint(ip::udp::endpoint(ip::make_address(address), 6881));
}

// A client on loopback bootstrapped from `port`; `allow_local_nodes` lets it follow the other
// loopback nodes it hears of.
std::shared_ptr<DhtClient> client_on_loopback(async::Runtime& runtime, std::uint16_t port,
                                              bool allow_local_nodes = false) {
  DhtClientOptions options;
  options.bootstrap = {{"127.0.0.1", port}};
  options.ipv4 = ip::udp::endpoint(ip::make_address_v4("127.0.0.1"), 0);
  options.ipv6.reset();
  options.allow_local_nodes = allow_local_nodes;
  auto created = DhtClient::create(runtime.executor(), options);
  EXPECT_TRUE(created);
  return *created;
}

std::shared_ptr<DhtClient> client_of(async::Runtime& runtime, const ScriptedNode& node) {
  return client_on_loopback(runtime, node.endpoint().port());
}

TEST(DhtClientTest, AReplyFromAnotherAddressThanTheQueriedIsIgnored) {
  async::Runtime runtime;
  ScriptedNode node("", true);
  auto dht = client_of(runtime, node);
  run_sync(runtime, dht->bootstrapped());
  auto ping = run_sync(runtime, dht->ping(node.endpoint()));
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().display(), "network error: DHT node did not answer");
}

TEST(DhtClientTest, PrivateLoopbackAndLinkLocalNodesAreNotFollowed) {
  async::Runtime runtime;
  ScriptedNode node(compact_node('a', "10.0.0.1") + compact_node('b', "127.0.0.2") + compact_node('c', "169.254.0.9") +
                        compact_node('d', "192.168.1.1"),
                    false);
  auto dht = client_of(runtime, node);
  run_sync(runtime, dht->bootstrapped());
  NodeId target{};
  auto result = run_sync(runtime, dht->lookup(target));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->queries, 1U);
  ASSERT_EQ(result->closest.size(), 1U);
  EXPECT_EQ(result->closest[0].node.endpoint, node.endpoint());
}

// Answers every query that reaches one of `sockets` until `stop`, from a thread of the test:
// `nodes_for(j, query)` gives the "nodes" that socket j names, `id_of(j)` its ID.
template <typename IdOf, typename NodesFor>
void serve_queries(std::vector<ip::udp::socket>& sockets, const std::atomic<bool>& stop, IdOf id_of,
                   NodesFor nodes_for) {
  std::vector<pollfd> fds;
  for (auto& socket : sockets) fds.push_back({socket.native_handle(), POLLIN, 0});
  std::array<std::uint8_t, 4096> buffer{};
  while (!stop) {
    if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
    for (std::size_t j = 0; j < fds.size(); ++j) {
      if ((fds[j].revents & POLLIN) == 0) continue;
      ip::udp::endpoint from;
      boost::system::error_code ec;
      const auto size = sockets[j].receive_from(boost::asio::buffer(buffer), from, 0, ec);
      if (ec) continue;
      auto query = decode_krpc(ByteView(buffer.data(), size));
      if (!query || query->kind != KrpcMessage::Kind::Query) continue;
      BDict body;
      body.emplace("id", node_id_bytes(id_of(j)));
      body.emplace("nodes", nodes_for(j, *query));
      body.emplace("token", "tk");
      BDict reply;
      reply.emplace("r", std::move(body));
      reply.emplace("t", query->transaction);
      reply.emplace("y", "r");
      const auto datagram = encode_bencode(BValue(std::move(reply)));
      sockets[j].send_to(boost::asio::buffer(datagram), from, 0, ec);
    }
  }
}

// A path of nodes towards the all-zero ID, each one bit nearer than the one before it: node j
// has bit j set and nothing above it. Asked get_peers, node j names node j + 1 and, from node
// 8 on, 15 farther nodes that no one serves; find_node (a bootstrap) finds no one.
class ScriptedPath {
 public:
  static constexpr std::size_t kLength = 32;
  static constexpr std::size_t kFarPerReply = 15;

  ScriptedPath() {
    for (std::size_t j = 0; j < kLength; ++j) {
      sockets_.emplace_back(io_, ip::udp::endpoint(ip::make_address_v4("127.0.0.1"), 0));
      sockets_.back().non_blocking(true);
      NodeId id{};
      id[j / 8] = static_cast<std::uint8_t>(0x80U >> (j % 8));
      id.back() |= static_cast<std::uint8_t>(j);
      ids_.push_back(id);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedPath() {
    stop_ = true;
    thread_.join();
  }
  [[nodiscard]] NodeInfo node(std::size_t j) const { return {ids_[j], sockets_[j].local_endpoint()}; }

 private:
  std::string named_by(std::size_t j) {
    std::string nodes;
    if (j + 1 < kLength) nodes += node_id_bytes(ids_[j + 1]) + compact_endpoint(node(j + 1).endpoint);
    for (std::size_t k = 0; j >= 8 && k < kFarPerReply; ++k) {
      NodeId far{};
      far.fill(static_cast<std::uint8_t>(0xc0U | j));
      far.back() = static_cast<std::uint8_t>(k);
      // Ports below 1024 that nothing here listens on: these nodes are never asked.
      const auto port = static_cast<std::uint16_t>(1 + j * kFarPerReply + k);
      nodes += node_id_bytes(far) + compact_endpoint(ip::udp::endpoint(ip::make_address_v4("127.0.0.1"), port));
    }
    return nodes;
  }

  void serve() {
    serve_queries(
        sockets_, stop_, [this](std::size_t j) { return ids_[j]; },
        [this](std::size_t j, const KrpcMessage& query) {
          return query.method == "get_peers" ? named_by(j) : std::string();
        });
  }

  boost::asio::io_context io_;
  std::vector<ip::udp::socket> sockets_;
  std::vector<NodeId> ids_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A lookup that hears of many more nodes than it keeps forgets only far ones it has not
// asked, never the nearer node the last reply named: it follows the path to its end.
TEST(DhtClientTest, ALongLookupFollowsThePathToTheEightClosest) {
  async::Runtime runtime;
  ScriptedPath path;
  auto dht = client_on_loopback(runtime, path.node(0).endpoint.port(), true);
  run_sync(runtime, dht->bootstrapped());
  auto result = run_sync(runtime, dht->lookup(NodeId{}));
  ASSERT_TRUE(result) << result.error().display();
  std::vector<NodeInfo> closest;
  for (const auto& node : result->closest) closest.push_back(node.node);
  std::vector<NodeInfo> expected;
  for (std::size_t j = ScriptedPath::kLength; expected.size() < kBucketSize; --j) expected.push_back(path.node(j - 1));
  EXPECT_EQ(closest, expected);
  EXPECT_EQ(result->rounds, ScriptedPath::kLength);
  EXPECT_EQ(result->queries, ScriptedPath::kLength);
}

// A DHT of `size` nodes with random IDs on loopback, each answering find_node and get_peers
// with the 8 nodes nearest the target among all of them, as a settled DHT does.
class ScriptedSwarm {
 public:
  explicit ScriptedSwarm(std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      sockets_.emplace_back(io_, ip::udp::endpoint(ip::make_address_v4("127.0.0.1"), 0));
      sockets_.back().non_blocking(true);
      NodeId id{};
      for (auto& byte : id) byte = static_cast<std::uint8_t>(random_());
      nodes_.push_back({id, sockets_.back().local_endpoint()});
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedSwarm() {
    stop_ = true;
    thread_.join();
  }
  [[nodiscard]] const NodeInfo& node(std::size_t i) const { return nodes_[i]; }
  [[nodiscard]] std::vector<NodeInfo> nearest(const NodeId& target) const {
    auto sorted = nodes_;
    std::ranges::sort(sorted, {}, [&](const NodeInfo& n) { return distance(n.id, target); });
    sorted.resize(kBucketSize);
    return sorted;
  }

 private:
  void serve() {
    serve_queries(
        sockets_, stop_, [this](std::size_t j) { return nodes_[j].id; },
        [this](std::size_t, const KrpcMessage& query) {
          const auto* target = query.body.find_bytes(query.method == "get_peers" ? "info_hash" : "target");
          std::string nodes;
          if (target != nullptr && target->size() == 20) {
            NodeId id{};
            std::memcpy(id.data(), target->data(), id.size());
            for (const auto& near : nearest(id)) nodes += node_id_bytes(near.id) + compact_endpoint(near.endpoint);
          }
          return nodes;
        });
  }

  std::mt19937 random_{53};
  boost::asio::io_context io_;
  std::vector<ip::udp::socket> sockets_;
  std::vector<NodeInfo> nodes_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The bootstrap asks about as many nodes as libtorrent's does (a lookup of our own ID and one
// into each of the four farthest buckets), not one lookup per 8 places of every bucket, and
// what it and the lookups hear of still leads each lookup to the true 8 closest.
TEST(DhtClientTest, TheBootstrapIsPoliteAndLookupsStillFindTheEightClosest) {
  async::Runtime runtime;
  ScriptedSwarm swarm(512);
  auto dht = client_on_loopback(runtime, swarm.node(0).endpoint.port(), true);
  run_sync(runtime, dht->bootstrapped());
  EXPECT_LE(dht->queries_sent(), 80U);
  std::mt19937 random(7);
  for (int i = 0; i < 20; ++i) {
    NodeId target{};
    for (auto& byte : target) byte = static_cast<std::uint8_t>(random());
    auto result = run_sync(runtime, dht->lookup(target));
    ASSERT_TRUE(result) << result.error().display();
    std::vector<NodeInfo> closest;
    for (const auto& node : result->closest) closest.push_back(node.node);
    EXPECT_EQ(closest, swarm.nearest(target)) << i;
    EXPECT_LE(result->rounds, 2U) << i;
  }
}

}  // namespace
}  // namespace ruded::data_plane::dht
