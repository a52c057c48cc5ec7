// KRPC messages of the Mainline DHT (BEP 5) as this read-only client (BEP 43) sends and
// reads them: queries out, responses and errors in; incoming queries are recognised so
// they can be ignored. Compact node and peer forms of BEP 5 and BEP 32, the external
// address of BEP 42, the signed-peer announcement of the "DHT Signed Peer Announcements"
// draft and the mutable items of BEP 44.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native/crypto/ed25519.hpp"
#include "native/data_plane/dht/bencode.hpp"

namespace ruded::data_plane::dht {

inline constexpr std::size_t kMaxDatagramBytes = 4096;

using NodeId = std::array<std::uint8_t, 20>;

struct NodeInfo {
  NodeId id{};
  boost::asio::ip::udp::endpoint endpoint;
  friend bool operator==(const NodeInfo&, const NodeInfo&) = default;
};

struct KrpcMessage {
  enum class Kind : std::uint8_t { Query, Response, Error };
  Kind kind = Kind::Response;
  std::string transaction;
  std::string method;  // a query's "q"
  BValue body;         // a query's "a" or a response's "r" (a dictionary)
  std::int64_t error_code = 0;
  std::string error_text;
  std::optional<boost::asio::ip::udp::endpoint> reported_address;  // "ip" (BEP 42)
};

// The parts of a response this client uses; fails when "id" is missing or malformed, or a
// "nodes"/"nodes6"/"values" entry has the wrong length.
struct NodeReply {
  NodeId id{};
  std::vector<NodeInfo> nodes;  // "nodes" and "nodes6"
  std::optional<std::string> token;
  std::vector<boost::asio::ip::udp::endpoint> values;
};

[[nodiscard]] Result<KrpcMessage> decode_krpc(ByteView datagram);
[[nodiscard]] Result<NodeReply> read_node_reply(const BValue& response);

// A query datagram; `read_only` adds the top-level "ro": 1 of BEP 43.
[[nodiscard]] std::string encode_query(std::string_view transaction, std::string_view method, BDict arguments,
                                       bool read_only);

[[nodiscard]] std::string node_id_bytes(const NodeId& id);
[[nodiscard]] std::string compact_endpoint(const boost::asio::ip::udp::endpoint& endpoint);
[[nodiscard]] std::optional<boost::asio::ip::udp::endpoint> decode_compact_endpoint(std::string_view bytes);
// 26-byte (IPv4) or 38-byte (IPv6) entries; fails on a length that is no multiple.
[[nodiscard]] Result<std::vector<NodeInfo>> decode_compact_nodes(std::string_view bytes, bool ipv6);

// The 28 signed bytes of a signed-peer announcement: the target, then `t` big-endian.
[[nodiscard]] std::array<std::uint8_t, 28> signed_peer_message(const NodeId& target, std::uint64_t t);
[[nodiscard]] BDict signed_peer_arguments(const NodeId& own_id, const NodeId& target, std::string_view token,
                                          const Bytes32& public_key, std::uint64_t t,
                                          const crypto::Ed25519Signature& signature);

// BEP 44: the target of a mutable item without salt, SHA-1 of the public key, and the
// bytes its signature covers.
[[nodiscard]] NodeId mutable_item_target(const Bytes32& public_key);
[[nodiscard]] std::string mutable_item_signed_bytes(std::int64_t seq, std::string_view encoded_value);

// The XOR distance of two IDs, compared bytewise.
[[nodiscard]] NodeId distance(const NodeId& a, const NodeId& b);

}  // namespace ruded::data_plane::dht
