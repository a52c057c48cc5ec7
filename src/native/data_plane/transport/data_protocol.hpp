// The data protocol "ruded/data/1": one exchange per bidirectional stream, opened by the
// requester, who writes one request frame; the server answers with one response frame and
// finishes. A frame is a 4-byte big-endian length N, then N bytes of one canonical CBOR item:
// a Request (1 <= N <= 65,536) or a DataResponse (N < 2^32). Requests are read strictly:
// decoded, encoded again and compared (records/data_plane.hpp, from_canonical_cbor).
// format.md beside this file has the byte layouts. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/records/data_plane.hpp"

namespace ruded::data_plane {

using records::DataResponse;
using records::Request;

inline constexpr std::string_view kDataAlpn = "ruded/data/1";
inline constexpr std::uint32_t kMaxRequestFrame = 65'536;
inline constexpr std::size_t kFrameHeaderSize = 4;
inline constexpr std::uint64_t kMaxChunkResponse = 1'048'576;
inline constexpr std::uint32_t kResponseOverhead = 1'024;

[[nodiscard]] Result<Bytes> encode_data_request(const Request& request);
[[nodiscard]] Result<Bytes> encode_data_response(const DataResponse& response);
// from_canonical_cbor<Request>: "CBOR decoding: …" or "non-canonical CBOR".
[[nodiscard]] Result<Request> decode_data_request(ByteView payload);

// The big-endian length of a frame header.
[[nodiscard]] std::uint32_t frame_length(std::span<const std::uint8_t, kFrameHeaderSize> header);
// "request frame length is invalid" outside 1 .. 65,536.
[[nodiscard]] Result<void> check_request_frame_length(std::uint32_t length);
// The frame of a payload: header and payload in one buffer; "response frame is too large"
// from 2^32 bytes on.
[[nodiscard]] Result<Bytes> frame(ByteView payload);
// The frame of {"Chunk": bytes[start, end)}, built with one copy of the bytes; the same
// bytes as frame(encode_data_response(Chunk)).
[[nodiscard]] Bytes chunk_response_frame(ByteView bytes);

// Permits of the response budget a request holds until its answer is written: 1,024 for a
// key probe, the range's length + 1,024 for a chunk. Fails for an empty or reversed range
// and for one longer than 1 MiB.
[[nodiscard]] Result<std::uint32_t> chunk_range_budget(const Request& request);

}  // namespace ruded::data_plane
