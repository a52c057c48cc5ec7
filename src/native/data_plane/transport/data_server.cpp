#include "native/data_plane/transport/data_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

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

// The connection's hold on its peer's entry: counted on taking, and on leaving uncounted and
// removed once the count is 0 and the entry is still this same PeerState.
async::awaitable<std::shared_ptr<PeerState>> enter_peer(const DataServerContext& context, const Bytes32& peer) {
  auto peers = co_await context.peer_connections->lock();
  auto& slot = (*peers)[peer];
  if (!slot) slot = std::make_shared<PeerState>(kMaxPeerStreams);
  if (slot->connections.load() >= kMaxPeerConnections) co_return nullptr;
  slot->connections.fetch_add(1);
  co_return slot;
}

async::awaitable<void> leave_peer(DataServerContext context, Bytes32 peer, std::shared_ptr<PeerState> state) {
  auto peers = co_await context.peer_connections->lock();
  auto it = peers->find(peer);
  if (state->connections.fetch_sub(1) == 1 && it != peers->end() && it->second == state) peers->erase(it);
}

// Leaves the peer's entry however the connection's serving ends, cancellation included;
// a destructor cannot await the lock, so the leaving runs as its own short task.
class PeerHold {
 public:
  PeerHold(boost::asio::any_io_executor executor, DataServerContext context, Bytes32 peer,
           std::shared_ptr<PeerState> state)
      : executor_(std::move(executor)), context_(std::move(context)), peer_(peer), state_(std::move(state)) {}
  PeerHold(const PeerHold&) = delete;
  PeerHold& operator=(const PeerHold&) = delete;
  ~PeerHold() { boost::asio::co_spawn(executor_, leave_peer(context_, peer_, state_), boost::asio::detached); }
  [[nodiscard]] PeerState& state() const { return *state_; }

 private:
  boost::asio::any_io_executor executor_;
  DataServerContext context_;
  Bytes32 peer_;
  std::shared_ptr<PeerState> state_;
};

// A refused stream ends with no response frame: an empty FIN and STOP_SENDING(0).
void refuse(DataStream& stream) {
  stream.send->finish_now();
  stream.recv->stop(0);
}

struct TaskFailures {
  std::atomic<bool> failed{false};
};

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
  context.peer_connections = std::make_shared<async::AsyncMutexCell<std::map<Bytes32, std::shared_ptr<PeerState>>>>();
  return context;
}

DataServerContext with_key_capability(DataServerContext context, std::shared_ptr<KeyCapabilitySource> source) {
  context.key_capability = std::move(source);
  return context;
}

async::awaitable<void> run_data_stream_task(DataServerContext context, DataStream stream,
                                            [[maybe_unused]] StreamPermits permits,
                                            std::chrono::steady_clock::duration deadline) {
  try {
    (void)co_await async::with_deadline(handle_data_request(std::move(stream), context), deadline);
  } catch (const boost::system::system_error&) {
    // Cancelled with its connection: the permits go back below all the same.
  }
}

async::awaitable<Result<void>> serve_data_connection(DataServerContext context,
                                                     std::shared_ptr<DataConnection> connection,
                                                     ServeTimeouts timeouts) {
  auto connection_permit = context.connection_admission->try_acquire(1);
  if (!connection_permit) co_return Result<void>{};  // not served, told nothing
  const Bytes32 peer = connection->remote_endpoint_id();
  auto entered = co_await enter_peer(context, peer);
  if (!entered) co_return Result<void>{};
  const PeerHold peer_hold(co_await boost::asio::this_coro::executor, context, peer, std::move(entered));

  auto failures = std::make_shared<TaskFailures>();
  Result<void> result;
  {
    async::TaskSet tasks(co_await boost::asio::this_coro::executor);
    async::AsyncSemaphore connection_streams(kMaxConnectionStreams);
    for (;;) {
      auto next = co_await async::with_deadline(connection->accept_stream(), timeouts.stream_accept);
      if (!next || !*next) break;  // idle, or the connection is gone
      DataStream stream = std::move(**next);
      StreamPermits permits;
      auto server = context.stream_admission->try_acquire(1);
      auto own = server ? connection_streams.try_acquire(1) : std::unexpected(async::SemaphoreError::NoPermits);
      auto of_peer =
          own ? peer_hold.state().stream_slots.try_acquire(1) : std::unexpected(async::SemaphoreError::NoPermits);
      if (!of_peer) {
        refuse(stream);
        continue;
      }
      permits.server = std::move(*server);
      permits.connection = std::move(*own);
      permits.peer = std::move(*of_peer);
      auto task = run_data_stream_task(context, std::move(stream), std::move(permits), timeouts.stream_exchange);
      tasks.spawn(guarded(std::move(task), failures));
    }
    co_await tasks.wait_all();
  }
  if (failures->failed.load()) result = std::unexpected(NativeError::network("a data stream task failed"));
  co_return result;
}

std::expected<crypto::SecretKey32, std::string> decode_endpoint_key(std::string_view text) {
  auto decoded = encoding::base64_decode(text);
  if (!decoded || decoded->size() != crypto::SecretKey32::size()) {
    if (decoded) crypto::wipe_bytes(*decoded);
    return std::unexpected(std::string(kInvalidEndpointKey));
  }
  crypto::SecretKey32 key(std::span<const std::uint8_t, 32>(decoded->data(), 32));
  crypto::wipe_bytes(*decoded);
  return key;
}

std::uint64_t unix_seconds_or_zero() {
  auto now = clock::current_unix_seconds();
  return now ? *now : 0;
}

}  // namespace ruded::data_plane
