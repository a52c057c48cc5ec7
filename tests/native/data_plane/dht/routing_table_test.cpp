// The routing table's nodes heard of but never asked: kept only where there is room, gone at
// their first unanswered query, and giving way to nodes that answered.
#include "native/data_plane/dht/detail/routing_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "native/data_plane/dht/dht_client.hpp"

namespace ruded::data_plane::dht::detail {
namespace routing_table_test {

namespace ip = boost::asio::ip;

// Our ID is all zero; node `n` of bucket 4 (8 places in parts of bits 5 to 7): bit 4 set, its
// part in bits 5 to 7, `n` in the last byte.
NodeInfo in_bucket_4(std::uint8_t part, std::uint8_t n) {
  NodeId id{};
  id[0] = static_cast<std::uint8_t>(0x08U | (part & 0x07U));
  id.back() = n;
  return {id, ip::udp::endpoint(ip::make_address_v4("10.0.0.1"), static_cast<std::uint16_t>(1000 + part * 32 + n))};
}

bool holds(const RoutingTable& table, const NodeInfo& node) {
  const auto all = table.closest(NodeId{}, 1000);
  return std::ranges::find(all, node) != all.end();
}

TEST(RoutingTableTest, AHeardNodeLeavesAtItsFirstFailureAnAnsweringOneAtItsSecond) {
  RoutingTable table(NodeId{});
  const NodeInfo heard = in_bucket_4(0, 1);
  const NodeInfo answered = in_bucket_4(1, 1);
  table.heard(heard);
  table.seen(answered);
  ASSERT_TRUE(holds(table, heard));
  table.failed(heard.endpoint);
  table.failed(answered.endpoint);
  EXPECT_FALSE(holds(table, heard));
  EXPECT_TRUE(holds(table, answered));
  table.failed(answered.endpoint);
  EXPECT_FALSE(holds(table, answered));

  // Once it answers, a node heard of counts as answered.
  table.heard(heard);
  table.seen(heard);
  table.failed(heard.endpoint);
  EXPECT_TRUE(holds(table, heard));
}

TEST(RoutingTableTest, AHeardNodeTakesNoOnesPlace) {
  RoutingTable table(NodeId{});
  for (std::uint8_t part = 0; part < 8; ++part) table.seen(in_bucket_4(part, 1));
  const NodeInfo late = in_bucket_4(3, 2);
  table.heard(late);
  EXPECT_FALSE(holds(table, late));
  EXPECT_EQ(table.size(), 8U);

  // Nor is a second entry made for an ID or an address already held.
  RoutingTable other(NodeId{});
  const NodeInfo first = in_bucket_4(0, 1);
  other.seen(first);
  NodeInfo same_address = in_bucket_4(2, 1);
  same_address.endpoint = first.endpoint;
  NodeInfo same_id = in_bucket_4(0, 1);
  same_id.endpoint.port(9);
  other.heard(same_address);
  other.heard(same_id);
  EXPECT_EQ(other.closest(NodeId{}, 10), std::vector<NodeInfo>{first});
}

TEST(RoutingTableTest, ANodeThatAnswersDisplacesOneOnlyHeardOf) {
  RoutingTable table(NodeId{});
  for (std::uint8_t part = 0; part < 8; ++part) table.heard(in_bucket_4(part, 1));
  // A full bucket, every part covered: an answering node of part 5 takes the heard one's place.
  const NodeInfo answered = in_bucket_4(5, 2);
  table.seen(answered);
  EXPECT_TRUE(holds(table, answered));
  EXPECT_FALSE(holds(table, in_bucket_4(5, 1)));
  EXPECT_EQ(table.size(), 8U);

  // An address named with an ID that its node does not answer with: the named entry goes.
  RoutingTable named(NodeId{});
  const NodeInfo claimed = in_bucket_4(0, 1);
  named.heard(claimed);
  const NodeInfo real{in_bucket_4(6, 1).id, claimed.endpoint};
  named.seen(real);
  EXPECT_EQ(named.closest(NodeId{}, 10), std::vector<NodeInfo>{real});
}

}  // namespace routing_table_test
}  // namespace ruded::data_plane::dht::detail
