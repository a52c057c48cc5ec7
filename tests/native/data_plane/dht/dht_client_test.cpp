// The client's guards against what a node sends, with a scripted node on loopback.
#include "native/data_plane/dht/dht_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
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

std::shared_ptr<DhtClient> client_of(async::Runtime& runtime, const ScriptedNode& node) {
  DhtClientOptions options;
  options.bootstrap = {{"127.0.0.1", node.endpoint().port()}};
  options.ipv4 = ip::udp::endpoint(ip::make_address_v4("127.0.0.1"), 0);
  options.ipv6.reset();
  auto created = DhtClient::create(runtime.executor(), options);
  EXPECT_TRUE(created);
  return *created;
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

}  // namespace
}  // namespace ruded::data_plane::dht
