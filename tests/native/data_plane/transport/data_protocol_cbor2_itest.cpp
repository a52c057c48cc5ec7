// The data protocol's messages as python3-cbor2 (Debian's, an independent decoder) reads them.
#include <gtest/gtest.h>

#include <string>

#include "native/data_plane/transport/data_protocol.hpp"
#include "native/encoding/hex.hpp"
#include "support/process.hpp"

namespace ruded::data_plane {
namespace {

// cbor2's reading of hex-encoded items, one per argument, as Python's repr.
std::string cbor2_reads(const std::vector<Bytes>& items) {
  // The script goes in as a single argument after -c, and sys.argv[1:] then holds just the items,
  // so the output has one line for each item in the order given.
  std::vector<std::string> argv = {"/usr/bin/python3", "-c",
                                   "import cbor2, sys\n"
                                   "for h in sys.argv[1:]: print(repr(cbor2.loads(bytes.fromhex(h))))\n"};
  // Hex, because a program argument can't carry the zero bytes that occur in the messages.
  for (const Bytes& item : items) argv.push_back(encoding::hex_encode(item));
  auto result = ruded::testing::run_process(argv);
  // A failed run doesn't stop the helper: it reports what python3 wrote to stderr, and the
  // caller's comparison then fails as well.
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out;
}

Bytes32 filled(std::uint8_t value) {
  Bytes32 id{};
  id.fill(value);
  return id;
}

TEST(DataProtocolCbor2Test, Cbor2ReadsTheExamplesAsTheirFields) {
  // An id travels as an array of 32 integers, so cbor2 gives a list and not a bytes object. The
  // separators follow Python's repr.
  const auto ids = [](int value) {
    std::string list = "[";
    for (int i = 0; i < 32; ++i) list += (i ? ", " : "") + std::to_string(value);
    return list + "]";
  };
  const std::vector<Bytes> items = {
      encode_data_request(Request{records::ProbeKey{filled(1), filled(2)}}).value(),
      encode_data_request(Request{records::FetchChunk{filled(0xaa), filled(1), 1000, {0, {0, 1000}}}}).value(),
      encode_data_response(DataResponse{records::KeyCapability{false}}).value(),
      encode_data_response(DataResponse{records::ChunkBytes{{'a', 'b', 'c'}}}).value(),
      encode_data_response(DataResponse{records::DataError{"The data request failed."}}).value(),
  };
  // A Python dict keeps the order in which its keys were read, so this text also pins the order on
  // the wire: blob_id comes first, content_root last, and end before start. 170 is 0xaa in
  // decimal.
  const std::string want = "{'ProbeKey': {'chapter_id': " + ids(1) + ", 'key_commitment': " + ids(2) + "}}\n" +
                           "{'FetchChunk': {'blob_id': " + ids(1) +
                           ", 'request': {'index': 0, 'range': {'end': 1000, 'start': 0}}, 'size_bytes': 1000, "
                           "'content_root': " +
                           ids(170) + "}}\n" + "{'KeyCapability': False}\n{'Chunk': b'abc'}\n" +
                           "{'Error': 'The data request failed.'}\n";
  EXPECT_EQ(cbor2_reads(items), want);
}

}  // namespace
}  // namespace ruded::data_plane
