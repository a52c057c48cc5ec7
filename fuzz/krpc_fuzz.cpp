// Any datagram through the DHT client's strict bencode and KRPC readers. No crash and no
// undefined behaviour; a decoded value re-encodes to bytes that decode to the same value.
#include <cstdint>
#include <cstdlib>

#include "native/data_plane/dht/krpc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ruded::data_plane::dht;
  const ruded::ByteView input(data, size);
  if (const auto value = decode_bencode(input)) {
    const auto again = decode_bencode(ruded::as_bytes(encode_bencode(*value)));
    if (!again || *again != *value) std::abort();
  }
  if (const auto message = decode_krpc(input)) {
    if (message->kind == KrpcMessage::Kind::Response) (void)read_node_reply(message->body);
  }
  return 0;
}
