#include "native/data_plane/dht/detail/routing_table.hpp"

#include <algorithm>
#include <bit>

#include "native/data_plane/dht/dht_client.hpp"

namespace ruded::data_plane::dht::detail {

namespace {

constexpr std::size_t kFailuresBeforeEviction = 2;

// The `width` bits of `id` that follow its first `from` bits, as a number.
std::size_t bits_after(const NodeId& id, std::size_t from, std::size_t width) {
  std::size_t value = 0;
  for (std::size_t bit = from; bit < from + width; ++bit) {
    const bool set = bit < id.size() * 8 && (id[bit / 8] & (0x80U >> (bit % 8))) != 0;
    value = value << 1U | (set ? 1U : 0U);
  }
  return value;
}

}  // namespace

std::size_t shared_prefix(const NodeId& a, const NodeId& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<std::uint8_t>(a[i] ^ b[i]);
    if (x != 0) return i * 8 + static_cast<std::size_t>(std::countl_zero(x));
  }
  return a.size() * 8;
}

NodeId in_bucket(const NodeId& own, NodeId random, std::size_t prefix) {
  for (std::size_t bit = 0; bit <= prefix && bit < own.size() * 8; ++bit) {
    const auto mask = static_cast<std::uint8_t>(0x80U >> (bit % 8));
    const bool set = ((own[bit / 8] & mask) != 0) != (bit == prefix);
    random[bit / 8] = static_cast<std::uint8_t>(set ? random[bit / 8] | mask : random[bit / 8] & ~mask);
  }
  return random;
}

std::size_t RoutingTable::bucket_capacity(std::size_t prefix) {
  return prefix < 4 ? (std::size_t{128} >> prefix) : kBucketSize;
}

void RoutingTable::seen(const NodeInfo& node) {
  if (node.id == own_) return;
  // Whoever named this address gave it another ID: that entry was wrong.
  for (auto& other : buckets_) {
    std::erase_if(other, [&](const Entry& e) { return !e.confirmed && e.node.endpoint == node.endpoint && e.node.id != node.id; });
  }
  const std::size_t prefix = shared_prefix(own_, node.id);
  auto& bucket = buckets_[prefix];
  for (auto& entry : bucket) {
    if (entry.node.id == node.id) {
      entry.node.endpoint = node.endpoint;
      entry.failures = 0;
      entry.confirmed = true;
      return;
    }
  }
  const std::size_t capacity = bucket_capacity(prefix);
  if (bucket.size() < capacity) {
    bucket.push_back({node, 0});
    return;
  }
  // The part of the bucket's range: the bits after the first one that differs from ours.
  const auto width = static_cast<std::size_t>(std::countr_zero(capacity));
  const auto part = [&](const NodeId& id) { return bits_after(id, prefix + 1, width); };
  std::vector<std::size_t> members(capacity, 0);
  for (const auto& entry : bucket) ++members[part(entry.node.id)];
  if (members[part(node.id)] != 0) {
    // A covered part: the newcomer answered, so it replaces a member there only heard of.
    const auto unconfirmed = std::ranges::find_if(
        bucket, [&](const Entry& entry) { return !entry.confirmed && part(entry.node.id) == part(node.id); });
    if (unconfirmed != bucket.end()) *unconfirmed = {node, 0};
    return;
  }
  // Of the most shared part, the member that failed last time it was asked, if one did.
  const auto crowded = static_cast<std::size_t>(std::ranges::max_element(members) - members.begin());
  auto replaced = bucket.end();
  for (auto it = bucket.begin(); it != bucket.end(); ++it) {
    if (part(it->node.id) == crowded && (replaced == bucket.end() || it->failures > replaced->failures)) replaced = it;
  }
  *replaced = {node, 0};
}

void RoutingTable::heard(const NodeInfo& node) {
  if (node.id == own_) return;
  auto& bucket = buckets_[shared_prefix(own_, node.id)];
  if (bucket.size() >= bucket_capacity(shared_prefix(own_, node.id))) return;
  for (const auto& other : buckets_) {
    for (const auto& entry : other) {
      if (entry.node.id == node.id || entry.node.endpoint == node.endpoint) return;
    }
  }
  // One failure short of eviction: the first query it leaves unanswered removes it.
  bucket.push_back({node, kFailuresBeforeEviction - 1, false});
}

void RoutingTable::failed(const boost::asio::ip::udp::endpoint& endpoint) {
  for (auto& bucket : buckets_) {
    for (auto it = bucket.begin(); it != bucket.end(); ++it) {
      if (it->node.endpoint == endpoint && ++it->failures >= kFailuresBeforeEviction) {
        bucket.erase(it);
        return;
      }
    }
  }
}

std::vector<NodeInfo> RoutingTable::closest(const NodeId& target, std::size_t count) const {
  std::vector<NodeInfo> all;
  for (const auto& bucket : buckets_) {
    for (const auto& entry : bucket) all.push_back(entry.node);
  }
  std::ranges::sort(all, {}, [&](const NodeInfo& n) { return distance(n.id, target); });
  if (all.size() > count) all.resize(count);
  return all;
}

std::size_t RoutingTable::size() const {
  std::size_t total = 0;
  for (const auto& bucket : buckets_) total += bucket.size();
  return total;
}

}  // namespace ruded::data_plane::dht::detail
