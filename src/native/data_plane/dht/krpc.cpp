/*
 * Turns received datagrams into checked structures and builds the byte strings and dictionaries
 * the client sends or signs. Inbound data passes two stages: decode_krpc checks the envelope and
 * sorts it into query, response or error, then read_node_reply takes a response's body apart with
 * the compact decoders. Outbound, a caller fills an argument dictionary, which encode_query wraps
 * into a datagram. The functions share no state, so they can be called in any order, and malformed
 * input comes back as a failed result or an empty optional.
 */
#include "native/data_plane/dht/krpc.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace ruded::data_plane::dht {
namespace {

namespace ip = boost::asio::ip;

// The 20-byte ID, the address of 4 or 16 bytes, then a 2-byte port: 20 + 4 + 2 = 26 and 20 + 16 +
// 2 = 38.
constexpr std::size_t kCompactNode4 = 26;
constexpr std::size_t kCompactNode6 = 38;

// Needs at least two bytes, high byte first: 0x1a 0xe1 gives 0x1a00 | 0xe1 = 6881. Without the
// casts to unsigned, a signed char of 0x80 or more would extend its sign over the high byte.
std::uint16_t read_port(std::string_view bytes) {
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(bytes[0]) << 8) | static_cast<std::uint8_t>(bytes[1]));
}

}  // namespace

std::string node_id_bytes(const NodeId& id) { return {reinterpret_cast<const char*>(id.data()), id.size()}; }

std::string compact_endpoint(const ip::udp::endpoint& endpoint) {
  std::string out;
  if (endpoint.address().is_v4()) {
    const auto octets = endpoint.address().to_v4().to_bytes();
    out.assign(reinterpret_cast<const char*>(octets.data()), octets.size());
  } else {
    const auto octets = endpoint.address().to_v6().to_bytes();
    out.assign(reinterpret_cast<const char*>(octets.data()), octets.size());
  }
  out += static_cast<char>(endpoint.port() >> 8);
  out += static_cast<char>(endpoint.port() & 0xff);
  return out;
}

std::optional<ip::udp::endpoint> decode_compact_endpoint(std::string_view bytes) {
  // The length alone tells the family: 4 + 2 bytes for IPv4, 16 + 2 for IPv6. Other lengths, the
  // empty string included, give nullopt.
  if (bytes.size() == 6) {
    ip::address_v4::bytes_type octets{};
    std::copy_n(bytes.begin(), 4, octets.begin());
    return ip::udp::endpoint(ip::address_v4(octets), read_port(bytes.substr(4)));
  }
  if (bytes.size() == 18) {
    ip::address_v6::bytes_type octets{};
    std::copy_n(bytes.begin(), 16, octets.begin());
    return ip::udp::endpoint(ip::address_v6(octets), read_port(bytes.substr(16)));
  }
  return std::nullopt;
}

Result<std::vector<NodeInfo>> decode_compact_nodes(std::string_view bytes, bool ipv6) {
  const std::size_t entry = ipv6 ? kCompactNode6 : kCompactNode4;
  // An empty string passes and gives an empty list. The check also keeps every substr in the loop
  // a whole entry long.
  if (bytes.size() % entry != 0) return fail_protocol("KRPC compact node list has a partial entry");
  std::vector<NodeInfo> nodes;
  for (std::size_t at = 0; at < bytes.size(); at += entry) {
    NodeInfo node;
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), node.id.size(), node.id.begin());
    // The optional always holds a value here, since 26 - 20 = 6 and 38 - 20 = 18 are the two
    // lengths the decoder takes.
    node.endpoint = *decode_compact_endpoint(bytes.substr(at + node.id.size(), entry - node.id.size()));
    nodes.push_back(node);
  }
  return nodes;
}

Result<KrpcMessage> decode_krpc(ByteView datagram) {
  if (datagram.size() > kMaxDatagramBytes) return fail_protocol("KRPC datagram is too large");
  auto decoded = decode_bencode(datagram);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  const BValue& root = *decoded;
  if (root.dict() == nullptr) return fail_protocol("KRPC message is not a dictionary");
  const auto* transaction = root.find_bytes("t");
  const auto* type = root.find_bytes("y");
  if (transaction == nullptr || type == nullptr) return fail_protocol("KRPC message lacks its transaction or type");
  KrpcMessage message;
  message.transaction = *transaction;
  // The reported address is optional: one of a wrong length leaves the field empty and does not
  // fail the message.
  if (const auto* address = root.find_bytes("ip")) message.reported_address = decode_compact_endpoint(*address);
  if (*type == "q") {
    const auto* method = root.find_bytes("q");
    const auto* arguments = root.find("a");
    if (method == nullptr || arguments == nullptr || arguments->dict() == nullptr) {
      return fail_protocol("KRPC query lacks its method or arguments");
    }
    message.kind = KrpcMessage::Kind::Query;
    message.method = *method;
    message.body = *arguments;
  } else if (*type == "r") {
    const auto* response = root.find("r");
    if (response == nullptr || response->dict() == nullptr) return fail_protocol("KRPC response lacks its body");
    message.kind = KrpcMessage::Kind::Response;
    message.body = *response;
  } else if (*type == "e") {
    const auto* error = root.find("e");
    const auto* parts = error == nullptr ? nullptr : error->list();
    // The size is tested before the elements are indexed; an error must be exactly an integer code
    // followed by a string.
    if (parts == nullptr || parts->size() != 2 || (*parts)[0].integer() == nullptr || (*parts)[1].bytes() == nullptr) {
      return fail_protocol("KRPC error is malformed");
    }
    message.kind = KrpcMessage::Kind::Error;
    message.error_code = *(*parts)[0].integer();
    message.error_text = *(*parts)[1].bytes();
  } else {
    return fail_protocol("KRPC message has an unknown type");
  }
  return message;
}

Result<NodeReply> read_node_reply(const BValue& response) {
  const auto* id = response.find_bytes("id");
  // The size check keeps the copy below within the 20 bytes of the ID.
  if (id == nullptr || id->size() != NodeId{}.size()) return fail_protocol("KRPC response lacks a node ID");
  NodeReply reply;
  std::copy(id->begin(), id->end(), reply.id.begin());
  // IPv4 nodes come before IPv6 ones in the joined list. A partial entry in either list fails the
  // whole reply, so no caller sees half of one.
  for (const auto& [key, ipv6] : {std::pair{"nodes", false}, std::pair{"nodes6", true}}) {
    if (const auto* bytes = response.find_bytes(key)) {
      auto nodes = decode_compact_nodes(*bytes, ipv6);
      if (!nodes) return std::unexpected(std::move(nodes.error()));
      reply.nodes.insert(reply.nodes.end(), nodes->begin(), nodes->end());
    }
  }
  if (const auto* token = response.find_bytes("token")) reply.token = *token;
  if (const auto* values = response.find("values")) {
    if (values->list() == nullptr) return fail_protocol("KRPC values are not a list");
    for (const auto& value : *values->list()) {
      const auto* bytes = value.bytes();
      // Peers of both families may be mixed in one list, as each entry is decoded by its own
      // length.
      auto peer = bytes == nullptr ? std::nullopt : decode_compact_endpoint(*bytes);
      if (!peer) return fail_protocol("KRPC value is no compact peer");
      reply.values.push_back(*peer);
    }
  }
  return reply;
}

std::string encode_query(std::string_view transaction, std::string_view method, BDict arguments, bool read_only) {
  BDict message;
  message.emplace("a", std::move(arguments));
  message.emplace("q", std::string(method));
  message.emplace("t", std::string(transaction));
  message.emplace("y", "q");
  if (read_only) message.emplace("ro", std::int64_t{1});
  return encode_bencode(BValue(std::move(message)));
}

std::array<std::uint8_t, 28> signed_peer_message(const NodeId& target, std::uint64_t t) {
  std::array<std::uint8_t, 28> message{};
  std::copy(target.begin(), target.end(), message.begin());
  // The first step shifts by 56 and the last by 0, so t = 0x0102 ends in bytes 26 and 27 as 01 02.
  for (std::size_t i = 0; i < 8; ++i) message[20 + i] = static_cast<std::uint8_t>(t >> (56 - 8 * i));
  return message;
}

// Only packs the fields. `signature` must already cover signed_peer_message for this same target
// and `t`, or the two will not match at the receiver.
BDict signed_peer_arguments(const NodeId& own_id, const NodeId& target, std::string_view token,
                            const Bytes32& public_key, std::uint64_t t, const crypto::Ed25519Signature& signature) {
  BDict arguments;
  arguments.emplace("id", node_id_bytes(own_id));
  arguments.emplace("info_hash", node_id_bytes(target));
  arguments.emplace("k", std::string(reinterpret_cast<const char*>(public_key.data()), public_key.size()));
  arguments.emplace("sig", std::string(reinterpret_cast<const char*>(signature.data()), signature.size()));
  arguments.emplace("t", static_cast<std::int64_t>(t));
  arguments.emplace("token", std::string(token));
  return arguments;
}

NodeId mutable_item_target(const Bytes32& public_key) {
  NodeId target{};
  unsigned int length = 0;
  // A SHA-1 digest has 20 bytes, exactly the size of a NodeId.
  EVP_Digest(public_key.data(), public_key.size(), target.data(), &length, EVP_sha1(), nullptr);
  return target;
}

// `encoded_value` must already be bencoded and match the value sent: seq 7 with "2:hi" gives
// "3:seqi7e1:v2:hi".
std::string mutable_item_signed_bytes(std::int64_t seq, std::string_view encoded_value) {
  return "3:seqi" + std::to_string(seq) + "e1:v" + std::string(encoded_value);
}

NodeId distance(const NodeId& a, const NodeId& b) {
  NodeId out{};
  // Byte 0 weighs most when two results are compared with <, which is how a lookup sorts its
  // candidates; equal IDs give all zeros, the smallest distance.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = a[i] ^ b[i];
  return out;
}

}  // namespace ruded::data_plane::dht
