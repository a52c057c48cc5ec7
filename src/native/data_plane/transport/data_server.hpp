// The serving side around the request handler: the data server's shared state with its
// limits, the admission of incoming connections and of their streams, and one request task
// per admitted stream under a deadline; also the two routines the endpoint's start needs
// (the stored endpoint key, the Unix clock).
//
// Admission is by try-acquire only: a connection over 256 in all, over 8 of one remote
// endpoint ID or over its source's share is dropped unserved (the handler reports success),
// unless connections that never completed a request can give way to it
// (served_connections.hpp); a stream over 256 in all, 64 on its connection or 64 of its peer
// is finished empty and stopped (STOP_SENDING 0), and the connection goes on; when the 256
// are taken, the oldest stream whose request has not been read yet is reset and gives its
// permit to the newcomer. Permits are
// held for the life of their connection or stream and returned on every path, deadline and
// cancellation included.
//
// A stream must deliver its whole request frame within request_read or it is reset, and
// only a completed request keeps a connection served: a connection ends stream_accept after
// its admission or its last completed request, however many streams it opens meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "native/async/awaitable.hpp"
#include "native/async/semaphore.hpp"
#include "native/crypto/secure_buffer.hpp"
#include "native/data_plane/transport/data_server_context.hpp"
#include "native/data_plane/transport/data_stream.hpp"
#include "native/error/native_error.hpp"

namespace ruded::data_plane {

inline constexpr std::size_t kMaxServedConnections = 256;
inline constexpr std::uint32_t kMaxPeerConnections = 8;
inline constexpr std::size_t kMaxServedStreams = 256;
inline constexpr std::size_t kMaxConnectionStreams = 64;
inline constexpr std::size_t kMaxPeerStreams = 64;
inline constexpr std::size_t kResponseAdmissionPermits = 134'217'728;
inline constexpr std::size_t kBlobAdmissionPermits = 134'217'728;

// How long a connection waits for its next stream, and how long one exchange may take.
// Members so tests can shorten them.
struct ServeTimeouts {
  std::chrono::steady_clock::duration stream_accept = std::chrono::seconds(30);
  std::chrono::steady_clock::duration stream_exchange = std::chrono::seconds(30);
  // A request frame is a few hundred bytes sent as the stream opens: 5 s leaves room for
  // a few lost packets on a slow path, and keeps what one trickling stream holds short.
  std::chrono::steady_clock::duration request_read = std::chrono::seconds(5);
};

// A context around the store with every map empty and the limits above. Cannot fail.
[[nodiscard]] DataServerContext data_plane_limits(storage::BlobStorePtr blob_store);
// The same context answering key probes from `source`.
[[nodiscard]] DataServerContext with_key_capability(DataServerContext context,
                                                    std::shared_ptr<KeyCapabilitySource> source);

// Serves one incoming connection until it has completed no request for stream_accept (since
// its admission or its last one), is closed, or gives way to a newcomer; then waits for its
// stream tasks (a connection that gave way cancels them). A failure only when a stream task
// failed.
[[nodiscard]] async::awaitable<Result<void>> serve_data_connection(DataServerContext context,
                                                                   std::shared_ptr<DataConnection> connection,
                                                                   ServeTimeouts timeouts = {});

// The permits one served stream holds.
struct StreamPermits {
  StreamPermits() = default;  // not an aggregate (awaitable.hpp)
  async::AsyncSemaphore::Permit server;
  async::AsyncSemaphore::Permit connection;
  async::AsyncSemaphore::Permit peer;
  // Holds the permit of stream_admission instead of `server` until the request is read.
  std::shared_ptr<PendingStream> pending;
};

// One stream's exchange under the exchange deadline, its request frame within request_read;
// at either deadline it is dropped with no response. A completed request is told to
// `served` (when given). Never fails.
[[nodiscard]] async::awaitable<void> run_data_stream_task(DataServerContext context, DataStream stream,
                                                          StreamPermits permits, ServeTimeouts timeouts,
                                                          std::shared_ptr<ServedConnection> served = nullptr);

// The endpoint secret stored as the base64 of 32 bytes (canonical padding, nothing else);
// "Invalid data-plane endpoint key." for anything else.
[[nodiscard]] std::expected<crypto::SecretKey32, std::string> decode_endpoint_key(std::string_view text);

// Whole seconds since the Unix epoch; 0 while the clock reads earlier.
[[nodiscard]] std::uint64_t unix_seconds_or_zero();

}  // namespace ruded::data_plane
