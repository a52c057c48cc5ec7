// The DHT client against real nodes on loopback: a swarm of libtorrent nodes, and a few
// PyNaCl-checked nodes that accept signed-peer announcements.
#include "native/data_plane/dht/dht_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "native/async/deadline.hpp"
#include "native/async/runtime.hpp"
#include "native/crypto/random.hpp"
#include "native/data_plane/dht/dht_peers.hpp"
#include "native/encoding/hex.hpp"
#include "support/async_run.hpp"
#include "support/process.hpp"

namespace ruded::data_plane::dht {
namespace {

namespace ip = boost::asio::ip;
using ruded::testing::ChildProcess;
using ruded::testing::run_sync;

constexpr std::size_t kSwarmSize = 50;

using test::ready_ports;
using test::script;

ip::udp::endpoint loopback(std::uint16_t port) { return {ip::make_address_v4("127.0.0.1"), port}; }

NodeId random_id() {
  NodeId id{};
  EXPECT_TRUE(crypto::random_bytes(id));
  return id;
}

std::shared_ptr<const crypto::Ed25519SigningKey> random_signer() {
  auto secret = crypto::random_bytes32();
  return std::make_shared<const crypto::Ed25519SigningKey>(*secret);
}

class DhtSwarmTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    swarm_ = new ChildProcess({"/usr/bin/python3", script("libtorrent_swarm.py"), std::to_string(kSwarmSize)});
    ports_ = ready_ports(*swarm_, std::chrono::seconds(60));
    ASSERT_EQ(ports_.size(), kSwarmSize);
  }
  static void TearDownTestSuite() {
    delete swarm_;
    swarm_ = nullptr;
  }

  // A client on loopback that bootstraps from the first swarm nodes (and `extra`).
  std::shared_ptr<DhtClient> client(std::vector<std::uint16_t> extra = {}) {
    DhtClientOptions options;
    options.bootstrap.clear();
    for (std::size_t i = 0; i < 4; ++i) options.bootstrap.push_back({"127.0.0.1", ports_[i]});
    for (const auto port : extra) options.bootstrap.push_back({"127.0.0.1", port});
    options.ipv4 = loopback(0);
    options.ipv6.reset();
    options.allow_local_nodes = true;
    auto created = DhtClient::create(runtime_.executor(), options);
    EXPECT_TRUE(created) << created.error().display();
    auto made = *created;
    run_sync(runtime_, made->bootstrapped());
    return made;
  }

  // Every swarm node's ID, asked by ping.
  std::vector<NodeInfo> swarm_nodes(DhtClient& dht) {
    std::vector<NodeInfo> nodes;
    for (const auto port : ports_) {
      auto id = run_sync(runtime_, dht.ping(loopback(port)));
      EXPECT_TRUE(id) << id.error().display();
      if (id) nodes.push_back({*id, loopback(port)});
    }
    return nodes;
  }

  async::Runtime runtime_;
  static inline ChildProcess* swarm_ = nullptr;
  static inline std::vector<std::uint16_t> ports_;
};

TEST_F(DhtSwarmTest, PingFindNodeAndGetPeersReachALibtorrentNode) {
  auto dht = client();
  const auto target = random_id();
  auto id = run_sync(runtime_, dht->ping(loopback(ports_[5])));
  ASSERT_TRUE(id) << id.error().display();
  auto found = run_sync(runtime_, dht->find_node(loopback(ports_[5]), target));
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(found->id, *id);
  EXPECT_GE(found->nodes.size(), kBucketSize);
  auto peers = run_sync(runtime_, dht->get_peers(loopback(ports_[5]), target));
  ASSERT_TRUE(peers) << peers.error().display();
  EXPECT_TRUE(peers->token && !peers->token->empty());
  // A port with no node: the query times out after its second.
  auto silent = run_sync(runtime_, dht->ping(loopback(1)));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().display(), "network error: DHT node did not answer");
}

// A larger swarm whose nodes are each told of 8 others at random and of the 16 nearest their
// own ID (as in a long-lived DHT), so that no table holds the whole swarm: a lookup has to
// learn the closest nodes from the replies of others.
class DhtSparseSwarmTest : public DhtSwarmTest {
 protected:
  static constexpr std::size_t kSparseSize = 384;
  static void SetUpTestSuite() {
    swarm_ = new ChildProcess({"/usr/bin/python3", script("libtorrent_swarm.py"), std::to_string(kSparseSize),
                               "--seeds", "8", "--neighbours", "16"});
    ports_ = ready_ports(*swarm_, std::chrono::seconds(60));
    ASSERT_EQ(ports_.size(), kSparseSize);
  }
};

TEST_F(DhtSparseSwarmTest, LookupsFindTheTrueEightClosest) {
  auto dht = client();
  const auto everyone = swarm_nodes(*dht);
  ASSERT_EQ(everyone.size(), kSparseSize);
  std::size_t most_rounds = 0;
  for (int round = 0; round < 8; ++round) {
    const auto target = random_id();
    auto expected = everyone;
    std::ranges::sort(expected, {}, [&](const NodeInfo& n) { return distance(n.id, target); });
    expected.resize(kBucketSize);
    auto result = run_sync(runtime_, dht->lookup(target));
    ASSERT_TRUE(result) << result.error().display();
    std::vector<NodeInfo> closest;
    for (const auto& node : result->closest) {
      closest.push_back(node.node);
      EXPECT_FALSE(node.token.empty());
    }
    EXPECT_EQ(closest, expected);
    EXPECT_GE(result->rounds, 1U);
    most_rounds = std::max(most_rounds, result->rounds);
  }
  // The swarm is one where a first round does not reach the closest nodes.
  EXPECT_GE(most_rounds, 2U);
}

TEST_F(DhtSwarmTest, SignedPeerAnnouncementsAreVerifiedAndAcceptedByTheDraftsNodes) {
  const auto target = random_id();
  ChildProcess verifiers({"/usr/bin/python3", script("signed_peer_nodes.py"), encoding::hex_encode(target), "3"});
  const auto verifier_ports = ready_ports(verifiers, std::chrono::seconds(10));
  auto dht = client(verifier_ports);
  const auto signer = random_signer();
  auto announced = run_sync(runtime_, dht->announce_signed_peer(target, signer));
  ASSERT_TRUE(announced) << announced.error().display();
  // Each of the three verifiers is among the closest and accepts; libtorrent's nodes refuse
  // the unknown query, which does not fail the announcement.
  for (int i = 0; i < 3; ++i) {
    std::istringstream line(verifiers.read_line());
    std::string verdict;
    std::string announced_target;
    std::string key;
    line >> verdict >> announced_target >> key;
    EXPECT_EQ(verdict, "accepted");
    EXPECT_EQ(announced_target, encoding::hex_encode(target));
    EXPECT_EQ(key, encoding::hex_encode(signer->public_key()));
  }
  // Again within the token lifetime: the cached tokens carry it without a new lookup.
  auto again = run_sync(runtime_, dht->announce_signed_peer(target, signer));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(verifiers.read_line().substr(0, 8), "accepted");
}

TEST_F(DhtSwarmTest, AnAnnouncementNoNodeAcceptsFails) {
  auto dht = client();
  auto announced = run_sync(runtime_, dht->announce_signed_peer(random_id(), random_signer()));
  ASSERT_FALSE(announced);
  EXPECT_EQ(announced.error().display(), "network error: no DHT node accepted the signed-peer announcement");
}

TEST_F(DhtSwarmTest, LibtorrentsMutableGetReturnsOurAddressRecord) {
  auto dht = client();
  const auto signer = random_signer();
  AddressRecord record;
  record.endpoints.emplace_back(ip::make_address("203.0.113.7"), 4433);
  record.endpoints.emplace_back(ip::make_address("2001:db8::7"), 4433);
  auto put = run_sync(runtime_, dht->put_address_record(record, signer));
  ASSERT_TRUE(put) << put.error().display();
  std::vector<std::string> argv{"/usr/bin/python3", script("libtorrent_get.py"),
                                encoding::hex_encode(signer->public_key())};
  for (std::size_t i = 0; i < 8; ++i) argv.push_back(std::to_string(ports_[i * 6]));
  const auto fetched = ruded::testing::run_process(argv, {.input = {}, .env = {}, .timeout = std::chrono::seconds(60)});
  ASSERT_EQ(fetched.exit_code, 0) << fetched.err;
  std::istringstream line(fetched.out);
  std::string word;
  std::int64_t seq = 0;
  std::string signature_hex;
  line >> word >> seq >> signature_hex;
  ASSERT_EQ(word, "item") << fetched.out;
  // The signature libtorrent holds is ours over exactly this value and seq.
  auto signature = encoding::hex_decode(signature_hex);
  ASSERT_TRUE(signature);
  EXPECT_TRUE(crypto::ed25519_verify(
      signer->public_key(), as_bytes(mutable_item_signed_bytes(seq, encode_address_record(record))), *signature));
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  EXPECT_LE(std::abs(seq - now.count()), 60);
  // A second put of the same second still raises seq.
  ASSERT_TRUE(run_sync(runtime_, dht->put_address_record(record, signer)));
}

TEST_F(DhtSwarmTest, TheNodesReportOurAddress) {
  auto dht = client();
  ASSERT_TRUE(run_sync(runtime_, dht->lookup(random_id())));
  EXPECT_EQ(run_sync(runtime_, dht->external_ipv4()), ip::make_address_v4("127.0.0.1"));
}

}  // namespace
}  // namespace ruded::data_plane::dht
