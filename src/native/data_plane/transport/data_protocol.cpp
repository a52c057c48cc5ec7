/*
 * Encodes and decodes the CBOR items of the data protocol and puts them behind the length header
 * that travels before each one. A sender encodes a request or response and passes the bytes to the
 * framing function; a receiver reads the header, checks the length, then decodes. Chunk answers
 * take a shorter path that writes header, CBOR heads and content straight into one buffer. The
 * functions keep no state, and failures come back as results.
 */
#include "native/data_plane/transport/data_protocol.hpp"

#include <cstring>
#include <limits>

#include "native/records/canonical.hpp"

namespace ruded::data_plane {

namespace {

void put_be32(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

// The shortest CBOR head of a major type and argument.
void put_head(Bytes& out, std::uint8_t major, std::uint64_t argument) {
  const auto type = static_cast<std::uint8_t>(major << 5);
  if (argument < 24) {
    out.push_back(static_cast<std::uint8_t>(type | argument));
    return;
  }
  // CBOR stores larger arguments in 1, 2, 4 or 8 following bytes, marked 24 to 27 in the low bits.
  // A byte string of 300 bytes (major type 2) gives 0x59 0x01 0x2c.
  int bytes = argument <= 0xff ? 1 : argument <= 0xffff ? 2 : argument <= 0xffffffff ? 4 : 8;
  out.push_back(static_cast<std::uint8_t>(type | (bytes == 1 ? 24 : bytes == 2 ? 25 : bytes == 4 ? 26 : 27)));
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(argument >> (8 * i)));
}

}  // namespace

Result<Bytes> encode_data_request(const Request& request) { return records::to_canonical_cbor(request); }

Result<Bytes> encode_data_response(const DataResponse& response) { return records::to_canonical_cbor(response); }

Result<Request> decode_data_request(ByteView payload) { return records::from_canonical_cbor<Request>(payload); }

std::uint32_t frame_length(std::span<const std::uint8_t, kFrameHeaderSize> header) {
  // Each byte is widened before its shift, because a uint8_t would promote to int and a first byte
  // of 0x80 or more would not fit there after << 24.
  return (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) | (std::uint32_t{header[2]} << 8) |
         std::uint32_t{header[3]};
}

Result<void> check_request_frame_length(std::uint32_t length) {
  if (length == 0 || length > kMaxRequestFrame) return fail_protocol("request frame length is invalid");
  return {};
}

Result<Bytes> frame(ByteView payload) {
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) {
    return fail_protocol("response frame is too large");
  }
  Bytes out(kFrameHeaderSize + payload.size());
  put_be32(out.data(), static_cast<std::uint32_t>(payload.size()));
  // An empty view may carry a null pointer, which memcpy must not get even for zero bytes.
  if (!payload.empty()) std::memcpy(out.data() + kFrameHeaderSize, payload.data(), payload.size());
  return out;
}

Bytes chunk_response_frame(ByteView bytes) {
  // {"Chunk": h'…'}: a one-entry map, the five-letter key, a byte string.
  Bytes out;
  // The 16 covers the largest CBOR prefix: 1 map byte, 1 text head, 5 letters and a byte-string
  // head of up to 9.
  out.reserve(kFrameHeaderSize + 16 + bytes.size());
  out.resize(kFrameHeaderSize);
  out.push_back(0xa1);
  put_head(out, 3, 5);
  for (char c : std::string_view("Chunk")) out.push_back(static_cast<std::uint8_t>(c));
  put_head(out, 2, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());  // appended into the reserve: no zero fill first
  // The header can be filled only now that the size is known: a 3-byte chunk gives 1 + 6 + 1 + 3 =
  // 11.
  put_be32(out.data(), static_cast<std::uint32_t>(out.size() - kFrameHeaderSize));
  return out;
}

Result<std::uint32_t> chunk_range_budget(const Request& request) {
  const auto* fetch = std::get_if<records::FetchChunk>(&request);
  if (fetch == nullptr) return kResponseOverhead;
  const auto& range = fetch->request.range;
  // Checked before the subtraction, which would wrap for a reversed range.
  if (range.end <= range.start) return fail_protocol("content byte range must be non-empty and ordered");
  const std::uint64_t length = range.end - range.start;
  if (length > kMaxChunkResponse) return fail_protocol("chunk range exceeds the maximum response size");
  return static_cast<std::uint32_t>(length) + kResponseOverhead;
}

}  // namespace ruded::data_plane
