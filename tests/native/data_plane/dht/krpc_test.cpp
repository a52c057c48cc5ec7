/*
 * Pins the KRPC wire format byte by byte, with no sockets or client running. Queries and address
 * records are encoded and compared with literal bencode, so a change in key order, length prefix
 * or byte order shows up as a string mismatch. In the other direction, hand-written datagrams go
 * through decode_krpc, and a response's body then through read_node_reply, which makes its own
 * checks. The last tests cover the sorting of local from public addresses and the record's size
 * limit.
 */
#include "native/data_plane/dht/krpc.hpp"

#include <gtest/gtest.h>

#include "native/data_plane/dht/dht_client.hpp"

namespace ruded::data_plane::dht {
namespace {

namespace ip = boost::asio::ip;

// Copies exactly N characters, so `text` must hold at least N; a longer one is cut without notice.
template <std::size_t N>
std::array<std::uint8_t, N> array_of(std::string_view text) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(text.begin(), N, out.begin());
  return out;
}

TEST(KrpcTest, TheDraftsSignedPeerExampleEncodesExactly) {
  const auto id = array_of<20>("abcdefghij0123456789");
  const auto target = array_of<20>("mnopqrstuvwxyz123456");
  const auto key = array_of<32>("0123456789abcdefghijklmnopqrstuv");
  const auto sig = array_of<64>("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ01");
  const auto query = encode_query("aa", "announce_signed_peer",
                                  signed_peer_arguments(id, target, "aoeusnth", key, 1729785600000000, sig), false);
  // Bencode sorts dictionary keys as raw bytes: a, q, t, y outside, and id, info_hash, k, sig, t,
  // token within the arguments. The inner t is the time as an integer, the outer one the
  // transaction "aa".
  EXPECT_EQ(query,
            "d1:ad2:id20:abcdefghij01234567899:info_hash20:mnopqrstuvwxyz1234561:k32:0123456789abcdefghijklmnopqrstuv"
            "3:sig64:0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ011:ti1729785600000000e5:token8:"
            "aoeusnthe1:q20:announce_signed_peer1:t2:aa1:y1:qe");
}

TEST(KrpcTest, TheSignedBytesAreTheTargetAndTheTimeBigEndian) {
  NodeId target{};
  target.fill(7);
  const auto message = signed_peer_message(target, 0x0102030405060708);
  // The target fills bytes 0 to 19 and the time bytes 20 to 27, so its highest byte, 1, comes
  // straight after the last 7.
  EXPECT_EQ(message[19], 7);
  EXPECT_EQ(message[20], 1);
  EXPECT_EQ(message[27], 8);
}

TEST(KrpcTest, AReadOnlyQueryCarriesRo) {
  EXPECT_EQ(encode_query("t1", "ping", {{"id", std::string(20, 'x')}}, true),
            "d1:ad2:id20:xxxxxxxxxxxxxxxxxxxxe1:q4:ping2:roi1e1:t2:t11:y1:qe");
}

TEST(KrpcTest, ResponsesErrorsAndQueriesAreTold) {
  // One compact node is 26 bytes: a 20-byte ID, four of address and two of port, here 0x1ae1 =
  // 6881. The explicit length 6 keeps the zero bytes, at which a plain literal would end.
  const std::string nodes = std::string(20, 'n') + std::string("\x7f\x00\x00\x01\x1a\xe1", 6);
  const std::string response = "d2:ip6:" + std::string("\x01\x02\x03\x04\x00\x50", 6) +
                               "1:rd2:id20:" + std::string(20, 'i') + "5:nodes26:" + nodes +
                               "5:token2:tke1:t2:aa1:y1:re";
  auto message = decode_krpc(as_bytes(response));
  ASSERT_TRUE(message) << message.error().display();
  EXPECT_EQ(message->kind, KrpcMessage::Kind::Response);
  EXPECT_EQ(message->reported_address, ip::udp::endpoint(ip::make_address("1.2.3.4"), 80));
  auto reply = read_node_reply(message->body);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->nodes.size(), 1U);
  EXPECT_EQ(reply->nodes[0].endpoint, ip::udp::endpoint(ip::make_address("127.0.0.1"), 6881));
  EXPECT_EQ(reply->token, "tk");

  auto error = decode_krpc(as_bytes("d1:eli203e4:oopse1:t2:aa1:y1:ee"));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, KrpcMessage::Kind::Error);
  EXPECT_EQ(error->error_code, 203);
  EXPECT_EQ(error->error_text, "oops");
}

TEST(KrpcTest, MalformedMessagesAreRefused) {
  // In order: a list instead of a dictionary, no transaction, an unknown kind, a response without
  // its body, an error with a code but no text, and a query without arguments.
  for (const std::string& input :
       {std::string("le"), std::string("d1:y1:re"), std::string("d1:t2:aa1:y1:xe"), std::string("d1:t2:aa1:y1:re"),
        std::string("d1:eli203ee1:t2:aa1:y1:ee"), std::string("d1:t2:aa1:y1:q1:q4:pinge")}) {
    EXPECT_FALSE(decode_krpc(as_bytes(input))) << input;
  }
  const std::string oversized =
      "d1:t2:aa1:y1:r1:rd2:id20:" + std::string(20, 'i') + "1:x4096:" + std::string(4096, 'x') + "ee";
  EXPECT_FALSE(decode_krpc(as_bytes(oversized)));
  // 25 bytes are no whole number of 26-byte nodes. The envelope still decodes, and only
  // read_node_reply refuses the list.
  auto partial = decode_krpc(
      as_bytes("d1:rd2:id20:" + std::string(20, 'i') + "5:nodes25:" + std::string(25, 'n') + "e1:t2:aa1:y1:re"));
  ASSERT_TRUE(partial);
  EXPECT_FALSE(read_node_reply(partial->body));
}

TEST(KrpcTest, LocalAddressesAreTold) {
  for (const auto* address :
       {"10.1.2.3", "127.0.0.1", "169.254.1.1", "172.16.0.1", "172.31.255.255", "192.168.1.1", "100.64.0.1", "0.0.0.0",
        "224.0.0.1", "::1", "fe80::1", "fd00::1", "::", "::ffff:10.0.0.1"}) {
    EXPECT_TRUE(is_local_address(ip::make_address(address))) << address;
  }
  for (const auto* address : {"8.8.8.8", "172.32.0.1", "100.128.0.1", "2001:db8::1", "::ffff:8.8.8.8"}) {
    EXPECT_FALSE(is_local_address(ip::make_address(address))) << address;
  }
}

TEST(KrpcTest, TheAddressRecordHoldsCompactAddressesPerFamily) {
  AddressRecord record;
  record.endpoints.emplace_back(ip::make_address("1.2.3.4"), 0x1234);
  record.endpoints.emplace_back(ip::make_address("2001:db8::1"), 1);
  EXPECT_EQ(encode_address_record(record), "d1:46:" + std::string("\x01\x02\x03\x04\x12\x34", 6) +
                                               "1:618:" + std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') +
                                               std::string("\x01\x00\x01", 3) + "e");
  // There are now 21 IPv4 endpoints, but the expected 96 bytes are 16 of 6 each: the rest are
  // dropped, while the one IPv6 entry keeps its 18.
  for (int i = 0; i < 20; ++i) record.endpoints.emplace_back(ip::make_address("1.2.3.5"), i);
  EXPECT_EQ(encode_address_record(record).size(), std::string("d1:496:1:618:e").size() + 96 + 18);
}

}  // namespace
}  // namespace ruded::data_plane::dht
