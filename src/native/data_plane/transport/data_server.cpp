/*
 * Admits connections and their streams against shared limits and runs one task per admitted
 * stream. The connection loop accepts a stream, collects its permits and spawns the task, which
 * reads the request, settles its place among the pending streams and hands the request to the
 * handler. The context carries the registries and semaphores that all connections share, while
 * small holder objects give places back on every exit. A connection returns only after its stream
 * tasks have ended. Building the context, decoding the endpoint key and reading the clock are
 * separate helpers.
 */
#include "native/data_plane/transport/data_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <utility>

#include "native/async/deadline.hpp"
#include "native/async/task_set.hpp"
#include "native/clock/unix_clock.hpp"
#include "native/data_plane/transport/request_handler.hpp"
#include "native/encoding/base64.hpp"

namespace ruded::data_plane {

namespace {

constexpr std::string_view kInvalidEndpointKey = "Invalid data-plane endpoint key.";

// Gives the connection's place back however its serving ends, cancellation included.
class PlaceHold {
 public:
  PlaceHold(std::shared_ptr<ServedConnections> registry, std::shared_ptr<ServedConnection> served)
      : registry_(std::move(registry)), served_(std::move(served)) {}
  // A copy would make the same connection leave the registry twice.
  PlaceHold(const PlaceHold&) = delete;
  PlaceHold& operator=(const PlaceHold&) = delete;
  ~PlaceHold() { registry_->leave(served_); }

 private:
  std::shared_ptr<ServedConnections> registry_;
  std::shared_ptr<ServedConnection> served_;
};

// A stream's place among the pending ones, settled however its task ends.
class PendingHold {
 public:
  PendingHold(std::shared_ptr<PendingStreams> registry, std::shared_ptr<PendingStream> pending)
      : registry_(std::move(registry)), pending_(std::move(pending)) {}
  PendingHold(const PendingHold&) = delete;
  PendingHold& operator=(const PendingHold&) = delete;
  ~PendingHold() {
    // Null after settle() or when no pending stream was given, so the registry is settled at most
    // once; a permit it returns here is dropped.
    if (pending_) (void)registry_->settle(pending_);
  }
  [[nodiscard]] const std::shared_ptr<PendingStream>& pending() const { return pending_; }
  // The permit back once the request is read; nullopt when the stream gave way meanwhile.
  std::optional<async::AsyncSemaphore::Permit> settle() {
    // Needs a non-null pending stream. Clearing the pointer afterwards turns the destructor into a
    // no-op.
    auto permit = registry_->settle(pending_);
    pending_.reset();
    return permit;
  }

 private:
  std::shared_ptr<PendingStreams> registry_;
  std::shared_ptr<PendingStream> pending_;
};

// The optional gives the parallel group an empty value to hold when the read ends without a
// result.
async::awaitable<std::optional<Result<Request>>> read_optional(RecvStream& recv) {
  co_return co_await read_data_request(recv);
}

// The request, or nullopt when the stream gave way to a newcomer before it was read.
async::awaitable<std::optional<Result<Request>>> read_unless_given_way(RecvStream& recv,
                                                                       std::shared_ptr<PendingStream> pending) {
  // Without a pending entry nothing can ask the stream to give way, so a plain read is enough.
  if (!pending) co_return co_await read_data_request(recv);
  auto executor = co_await boost::asio::this_coro::executor;
  // The first of the two to finish cancels the other, and the group completes only when both have
  // ended, so recv is no longer in use after this await.
  auto [order, read_error, request, wait_error] =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(executor, read_optional(recv), boost::asio::deferred),
          boost::asio::co_spawn(executor, pending->given_way(), boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  (void)wait_error;
  // Cancelling this task also ends both operations, and their order then means nothing. Throwing
  // passes the cancellation on instead of reporting that the stream gave way.
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  // Index 1 is the given_way() wait. If it finished first, the stream has lost its place, even if
  // a request arrived right behind it.
  if (order[0] == 1) co_return std::nullopt;
  if (read_error) std::rethrow_exception(read_error);
  co_return std::move(request);
}

// A refused stream ends with no response frame: an empty FIN and STOP_SENDING(0).
void refuse(DataStream& stream) {
  stream.send->finish_now();
  stream.recv->stop(0);
}

struct TaskFailures {
  std::atomic<bool> failed{false};
};

// Keeps an exception of one stream from leaving its task and records it for the connection's
// result. System errors are already absorbed in run_data_stream_task, so other exceptions are what
// reach this point.
async::awaitable<void> guarded(async::awaitable<void> task, std::shared_ptr<TaskFailures> failures) {
  try {
    co_await std::move(task);
  } catch (...) {
    failures->failed.store(true);
  }
}

}  // namespace

DataServerContext data_plane_limits(storage::BlobStorePtr blob_store) {
  DataServerContext context;
  context.blob_store = std::move(blob_store);
  context.key_capability = std::make_shared<NoKeyCapability>();
  context.authorized_blobs = std::make_shared<async::AsyncMutexCell<std::map<Bytes32, std::set<Bytes32>>>>();
  context.blob_cache = std::make_shared<async::AsyncMutexCell<std::map<Bytes32, storage::SharedBlob>>>();
  context.blob_loads = std::make_shared<async::AsyncMutexCell<std::map<BlobLoadKey, std::shared_ptr<BlobLoad>>>>();
  context.blob_admission = std::make_shared<async::AsyncSemaphore>(kBlobAdmissionPermits);
  context.response_admission = std::make_shared<async::AsyncSemaphore>(kResponseAdmissionPermits);
  context.stream_admission = std::make_shared<async::AsyncSemaphore>(kMaxServedStreams);
  context.connection_admission = std::make_shared<async::AsyncSemaphore>(kMaxServedConnections);
  context.pending_streams = std::make_shared<PendingStreams>();
  // Must come after connection_admission is set, because the registry receives that same
  // semaphore. The peer stream limit spans connections: 8 connections could hold 8 * 64 = 512
  // streams by their own limits, but one peer gets 64.
  context.peer_connections = std::make_shared<ServedConnections>(
      context.connection_admission, kMaxPeerStreams,
      ServedLimits{kMaxServedConnections, kMaxPeerConnections, kMaxSourceConnections});
  return context;
}

DataServerContext with_key_capability(DataServerContext context, std::shared_ptr<KeyCapabilitySource> source) {
  // Only this handle changes; the other members still point to the shared state. Copies made
  // earlier keep their old source, so this belongs before serving starts.
  context.key_capability = std::move(source);
  return context;
}

async::awaitable<void> run_data_stream_task(DataServerContext context, DataStream stream,
                                            [[maybe_unused]] StreamPermits permits, ServeTimeouts timeouts,
                                            std::shared_ptr<ServedConnection> served) {
  using Clock = std::chrono::steady_clock;
  // One fixed end for reading and answering together: with the 30 s default, a request read in 4 s
  // leaves 26 s for the answer.
  const auto deadline = Clock::now() + timeouts.stream_exchange;
  PendingHold hold(context.pending_streams, std::move(permits.pending));
  try {
    // The smaller limit applies, so an exchange time shorter than request_read also bounds the
    // read. With the defaults this is 5 s.
    auto read = co_await async::with_deadline(read_unless_given_way(*stream.recv, hold.pending()),
                                              std::min(timeouts.request_read, timeouts.stream_exchange));
    // No whole request in time, or the stream gave way: both halves are dropped, the stream reset.
    if (!read || !*read) co_return;
    if (hold.pending()) {
      // A newcomer can still take the place between the end of the read and this call. Without the
      // permit the stream must not be answered. Once settled, the permit stays with this task
      // until it ends.
      auto permit = hold.settle();
      if (!permit) co_return;
      permits.server = std::move(*permit);
    }
    Result<Request> request = std::move(**read);
    // A request that failed to decode is still passed on to be answered, but it does not extend
    // the connection's time.
    if (request && served) served->request_completed();
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) co_return;
    (void)co_await async::with_deadline(answer_data_request(std::move(stream), std::move(request), context), left);
  } catch (const boost::system::system_error&) {
    // Cancelled with its connection: the permits go back below all the same.
  }
}

async::awaitable<Result<void>> serve_data_connection(DataServerContext context,
                                                     std::shared_ptr<DataConnection> connection,
                                                     ServeTimeouts timeouts) {
  using Clock = std::chrono::steady_clock;
  auto served = context.peer_connections->admit(connection);
  if (!served) co_return Result<void>{};  // not served, told nothing
  // Declared outside the block that owns the stream tasks, so the place is given back only after
  // that block is left.
  const PlaceHold place(context.peer_connections, served);

  auto failures = std::make_shared<TaskFailures>();
  Result<void> result;
  {
    async::TaskSet tasks(co_await boost::asio::this_coro::executor);
    async::AsyncSemaphore connection_streams(kMaxConnectionStreams);
    for (;;) {
      // Streams that never deliver a request do not keep the connection: only a completed
      // request moves the end of the wait.
      const auto now = Clock::now();
      // Worked out anew in each round. A connection admitted at 0 s whose last request completed
      // at 20 s is served until 50 s; a silent stream accepted at 40 s leaves it 10 s.
      const auto until = served->last_activity() + timeouts.stream_accept;
      if (served->gave_way() || now >= until) break;
      auto next = co_await async::with_deadline(connection->accept_stream(), until - now);
      // A request may have completed during the wait: a wait set to end at 30 s becomes 42 s if
      // one completed at 12 s. If none did, the check above ends the loop.
      if (!next) continue;  // see whether a request came in meanwhile
      if (!*next) break;    // the connection is gone
      DataStream stream = std::move(**next);
      StreamPermits permits;
      // Permits are tried from the narrowest limit to the widest, each only if the one before was
      // granted. A connection or peer at its own limit therefore cannot push out another's pending
      // stream. Permits already taken are released when the stream is refused.
      auto own = connection_streams.try_acquire(1);
      auto of_peer =
          own ? served->peer_state().stream_slots.try_acquire(1) : std::unexpected(async::SemaphoreError::NoPermits);
      std::optional<async::AsyncSemaphore::Permit> server;
      if (of_peer) {
        if (auto free = context.stream_admission->try_acquire(1)) {
          // Only a full semaphore leads to taking the oldest pending stream's permit; a closed one
          // does not. When no permit can be taken over, server stays empty and the newcomer is
          // refused.
          server = std::move(*free);
        } else if (!context.stream_admission->closed()) {
          server = context.pending_streams->take_oldest();
        }
      }
      if (!server) {
        refuse(stream);
        continue;
      }
      permits.connection = std::move(*own);
      permits.peer = std::move(*of_peer);
      // The server permit goes to the pending registry, not into permits.server, so that a later
      // stream can claim it until the request has been read.
      permits.pending = context.pending_streams->add(co_await boost::asio::this_coro::executor, std::move(*server));
      auto task = run_data_stream_task(context, std::move(stream), std::move(permits), timeouts, served);
      tasks.spawn(guarded(std::move(task), failures));
    }
    // A connection that made room for another is closed: its streams have nothing to finish.
    if (served->gave_way()) tasks.cancel_all();
    // The failure flag is final only after this wait, since any stream task may still set it. One
    // failed stream does not stop the others.
    co_await tasks.wait_all();
  }
  if (failures->failed.load()) result = std::unexpected(NativeError::network("a data stream task failed"));
  co_return result;
}

std::expected<crypto::SecretKey32, std::string> decode_endpoint_key(std::string_view text) {
  auto decoded = encoding::base64_decode(text);
  // The size check also makes the fixed 32-byte span below valid. Bytes that decoded to a wrong
  // length may still be key material, so they are wiped before the error returns.
  if (!decoded || decoded->size() != crypto::SecretKey32::size()) {
    if (decoded) crypto::wipe_bytes(*decoded);
    return std::unexpected(std::string(kInvalidEndpointKey));
  }
  crypto::SecretKey32 key(std::span<const std::uint8_t, 32>(decoded->data(), 32));
  // The temporary buffer is wiped as soon as the key is built, leaving no copy of the secret in
  // it.
  crypto::wipe_bytes(*decoded);
  return key;
}

std::uint64_t unix_seconds_or_zero() {
  auto now = clock::current_unix_seconds();
  // A clock error becomes 0, so callers cannot tell it from a reading of exactly the epoch.
  return now ? *now : 0;
}

}  // namespace ruded::data_plane
