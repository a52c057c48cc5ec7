// The DHT client's routing table, and the arithmetic on node IDs that it and the bootstrap
// share. The table is not synchronised: the client's strand owns it. Private to
// src/native/data_plane/dht/.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <vector>

#include "native/data_plane/dht/krpc.hpp"

namespace ruded::data_plane::dht::detail {

// Leading bits `a` and `b` share; 160 when equal.
[[nodiscard]] std::size_t shared_prefix(const NodeId& a, const NodeId& b);

// `random` moved into the bucket of the IDs that share exactly `prefix` leading bits with `own`.
[[nodiscard]] NodeId in_bucket(const NodeId& own, NodeId random, std::size_t prefix);

// k-buckets by shared prefix with our own ID; a node that fails twice in a row leaves. As in
// libtorrent's extended table, the four farthest buckets hold 128, 64, 32 and 16 nodes: they
// cover most of the ID space, so lookups start nearer. A full bucket keeps its nodes spread
// over its range, as libtorrent's does: the range is cut into as many parts as the bucket has
// places, and a node of a part that no member covers takes the place of one of a part that
// several share; otherwise it takes no one new. A bucket filled by a few lookups would
// otherwise hold only the nodes near their targets, and every later lookup of a target
// elsewhere in its range would start far from it.
class RoutingTable {
 public:
  // The places of the bucket of the IDs that share `prefix` leading bits with ours.
  [[nodiscard]] static std::size_t bucket_capacity(std::size_t prefix);

  explicit RoutingTable(const NodeId& own) : own_(own), buckets_(own.size() * 8 + 1) {}

  // A node answered: added, or its address refreshed and its failures forgotten. In a full
  // bucket it takes the place of a node only heard of before one of a crowded part.
  void seen(const NodeInfo& node);
  // A node that an answering node named: kept, unconfirmed, while its bucket has room and no
  // entry has its ID or address, so that later lookups can start near their targets. It
  // never takes anyone's place and leaves at its first unanswered query.
  void heard(const NodeInfo& node);
  // A query to `endpoint` went unanswered; a node that fails twice in a row leaves.
  void failed(const boost::asio::ip::udp::endpoint& endpoint);
  // Up to `count` nodes, nearest to `target` first.
  [[nodiscard]] std::vector<NodeInfo> closest(const NodeId& target, std::size_t count) const;
  [[nodiscard]] std::size_t size() const;

 private:
  struct Entry {
    NodeInfo node;
    std::size_t failures = 0;
    bool confirmed = true;  // it answered a query
  };
  NodeId own_;
  std::vector<std::vector<Entry>> buckets_;
};

}  // namespace ruded::data_plane::dht::detail
