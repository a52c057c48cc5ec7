// The server side of one data-protocol exchange, and the single-flight loading of verified
// blobs that it and content registration share.
//
// handle_data_request reads one request frame, reserves its response budget, answers a chunk
// of a registered, verified blob or a key probe, writes one response frame and finishes.
// Every failed request is answered with the same Error sentence, kDataRequestFailed; what
// failed never reaches the peer. It has no time-out of its own: it may be dropped at any
// co_await (the stream task's deadline), and then every permit, lock and load guard it held
// is returned and both stream halves are dropped (reset or stopped).
#pragma once

#include <cstdint>
#include <string_view>

#include "native/async/awaitable.hpp"
#include "native/content/page_blob_limit.hpp"
#include "native/data_plane/transport/data_protocol.hpp"
#include "native/data_plane/transport/data_server_context.hpp"
#include "native/data_plane/transport/data_stream.hpp"
#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"

namespace ruded::data_plane {

inline constexpr std::string_view kDataRequestFailed = "The data request failed.";
inline constexpr std::uint64_t kBlobCacheBytes = 134'217'728;
// A load holds the permits of the largest blob.
inline constexpr std::uint64_t kBlobLoadPermits = content::kMaxPageBlobBytes;

[[nodiscard]] async::awaitable<void> handle_data_request(DataStream stream, DataServerContext context);
// Its two steps, for a caller that bounds the reading of the request on its own: the request
// frame as read and decoded, then the answer to it (or to its failure).
[[nodiscard]] async::awaitable<Result<Request>> read_data_request(RecvStream& recv);
[[nodiscard]] async::awaitable<void> answer_data_request(DataStream stream, Result<Request> request,
                                                         DataServerContext context);

// "content root must not be zero".
[[nodiscard]] Result<void> check_content_root(const Bytes32& root);
// "<label> must not be zero".
[[nodiscard]] Result<void> check_nonzero_id(const Bytes32& id, std::string_view label);

// The blob's bytes, of length size_bytes and hashing to blob_id: from the cache, or read once
// from the store for all concurrent requesters of the same (blob, size) and then cached.
[[nodiscard]] async::awaitable<Result<storage::SharedBlob>> load_verified_blob(DataServerContext context,
                                                                               Bytes32 blob_id,
                                                                               std::uint64_t size_bytes);

}  // namespace ruded::data_plane
