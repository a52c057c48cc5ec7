// Any bytes as a data-plane request frame: the length check and the strict Request reading
// never crash; whatever is accepted encodes back to exactly the payload, and its response
// budget is computed without fault.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "native/data_plane/transport/data_protocol.hpp"

using namespace ruded;
using namespace ruded::data_plane;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  if (input.size() < kFrameHeaderSize) return 0;
  const std::uint32_t length = frame_length(input.first<kFrameHeaderSize>());
  if (!check_request_frame_length(length)) return 0;
  const ByteView payload = input.subspan(kFrameHeaderSize, std::min<std::size_t>(length, size - kFrameHeaderSize));
  auto request = decode_data_request(payload);
  if (!request) return 0;
  auto bytes = encode_data_request(*request);
  check(bytes.has_value());
  check(bytes->size() == payload.size() && std::equal(bytes->begin(), bytes->end(), payload.begin()));
  (void)chunk_range_budget(*request);
  return 0;
}
