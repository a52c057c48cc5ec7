// RunningDataPlane: everything that belongs to one run of the data plane, built by
// bind_data_endpoint and kept in DataPlaneState::running until a shutdown takes it out.
//
//   endpoint               the bound QUIC endpoint; closed by the shutdown
//   endpoint_id            its Ed25519 public key
//   server                 the data server's shared state (serving, content registration)
//   provider_state         the Mainline side: DHT client, provider records, key providers, signer
//   router                 serves "ruded/data/1"; shut down by the shutdown
//   registered_roots       content roots registered on this run, at most 32 (the holder registry)
//   registration_canceled  set once by the shutdown, never cleared
//   announcement_errors    last holder-announcement failure per content root
//   announcement_queue     sending side of the 256-place queue of content roots; taken by the shutdown
//   stop_signal            fired by the shutdown; ends the holder task
//   holder_task            the holder-announcement task and the DHT client's own (the address
//                          record); cancelled and awaited by the shutdown
//   peer_connector         the endpoint, an empty connection table and a counter; unused here
//
// A run is never reused: a new start binds a new one. The Mainline DHT client and the
// holder-announcement task come from outside (MainlineDhtFactory, HolderTaskStarter).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "native/async/async_mutex.hpp"
#include "native/async/awaitable.hpp"
#include "native/async/task_set.hpp"
#include "native/crypto/secure_buffer.hpp"
#include "native/data_plane/transport/data_protocol_router.hpp"
#include "native/data_plane/transport/data_server.hpp"
#include "native/data_plane/transport/provider_state.hpp"
#include "native/data_plane/transport/quic_endpoint.hpp"
#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"

namespace ruded::app {

inline constexpr std::size_t kAnnouncementQueueCapacity = 256;
inline constexpr std::string_view kAnnouncementQueueFull = "Mainline announcement queue is full.";
inline constexpr std::string_view kAnnouncementQueueClosed = "Mainline announcement queue is closed.";

// Wakes one waiter; a wake given before the wait is kept.
class Wakeup {
 public:
  explicit Wakeup(const boost::asio::any_io_executor& executor) : channel_(executor, 1) {}
  void signal() { (void)channel_.try_send(boost::system::error_code{}); }
  // Cancellable (throws operation_aborted).
  [[nodiscard]] async::awaitable<void> wait();

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

// The bounded queue of content roots from content registration to the holder task; items
// leave in arrival order. Offering never waits.
class AnnouncementQueue {
 public:
  AnnouncementQueue(const boost::asio::any_io_executor& executor, std::size_t capacity)
      : capacity_(capacity), ready_(executor) {}
  enum class Offer { Queued, Full, Closed };
  [[nodiscard]] Offer offer(const Bytes32& root);
  // The next root; nullopt once the sender is gone and every queued root was taken.
  [[nodiscard]] async::awaitable<std::optional<Bytes32>> next();
  // The next root if one waits, without waiting.
  [[nodiscard]] std::optional<Bytes32> try_next();
  // Completes once a root may wait or the sender went; takes nothing, so cancelling it loses
  // no root. Cancellable.
  [[nodiscard]] async::awaitable<void> wait_for_item();
  // The sender is gone and no root waits: the queue yields nothing more.
  [[nodiscard]] bool drained() const;
  void close_sender();
  void close_receiver();
  [[nodiscard]] std::size_t size() const;

 private:
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<Bytes32> items_;
  bool sender_open_ = true;
  bool receiver_open_ = true;
  Wakeup ready_;
};

// The two halves own their side of the queue: dropping one closes it.
class AnnouncementSender {
 public:
  explicit AnnouncementSender(std::shared_ptr<AnnouncementQueue> queue) : queue_(std::move(queue)) {}
  AnnouncementSender(AnnouncementSender&&) noexcept = default;
  AnnouncementSender& operator=(AnnouncementSender&&) noexcept = default;
  ~AnnouncementSender() {
    if (queue_) queue_->close_sender();
  }
  [[nodiscard]] AnnouncementQueue::Offer offer(const Bytes32& root) const { return queue_->offer(root); }

 private:
  std::shared_ptr<AnnouncementQueue> queue_;
};

class AnnouncementReceiver {
 public:
  explicit AnnouncementReceiver(std::shared_ptr<AnnouncementQueue> queue) : queue_(std::move(queue)) {}
  AnnouncementReceiver(AnnouncementReceiver&&) noexcept = default;
  AnnouncementReceiver& operator=(AnnouncementReceiver&&) noexcept = default;
  ~AnnouncementReceiver() {
    if (queue_) queue_->close_receiver();
  }
  [[nodiscard]] async::awaitable<std::optional<Bytes32>> next() { return queue_->next(); }
  [[nodiscard]] std::optional<Bytes32> try_next() { return queue_->try_next(); }
  [[nodiscard]] async::awaitable<void> wait_for_item() { return queue_->wait_for_item(); }
  [[nodiscard]] bool drained() const { return queue_->drained(); }
  [[nodiscard]] std::size_t size() const { return queue_->size(); }

 private:
  std::shared_ptr<AnnouncementQueue> queue_;
};

// A one-shot stop: fired by the sender, or by the sender's end.
class StopSignal {
 public:
  explicit StopSignal(const boost::asio::any_io_executor& executor) : wakeup_(executor) {}
  void fire();
  [[nodiscard]] bool fired() const { return fired_.load(); }
  // Completes once fired. Cancellable.
  [[nodiscard]] async::awaitable<void> wait();

 private:
  std::atomic<bool> fired_{false};
  Wakeup wakeup_;
};

class StopSender {
 public:
  explicit StopSender(std::shared_ptr<StopSignal> signal) : signal_(std::move(signal)) {}
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&&) noexcept = default;
  ~StopSender() {
    if (signal_) signal_->fire();
  }
  void fire() const { signal_->fire(); }

 private:
  std::shared_ptr<StopSignal> signal_;
};

// Last holder-announcement failure per content root, each use one look-up or change.
class AnnouncementErrors {
 public:
  // Stores the text under the root; a text that differs from the one stored (or none) is
  // also written to standard error as "data-plane Mainline announcement failed: <text>".
  void record(const Bytes32& root, std::string text);
  void clear(const Bytes32& root);
  // The text under the lowest root.
  [[nodiscard]] std::optional<std::string> lowest() const;
  [[nodiscard]] std::optional<std::string> of(const Bytes32& root) const;

 private:
  mutable std::mutex mutex_;
  std::map<Bytes32, std::string> by_root_;
};

// Outgoing data connections: built with the run, not used by the author build.
struct PeerConnector {
  PeerConnector() = default;  // not an aggregate (awaitable.hpp)
  std::shared_ptr<data_plane::QuicEndpoint> endpoint;
  std::shared_ptr<async::AsyncMutexCell<std::map<Bytes32, std::shared_ptr<data_plane::QuicRequesterConnection>>>>
      connections;
  std::shared_ptr<std::atomic<std::uint64_t>> counter;
};
[[nodiscard]] PeerConnector new_peer_connector(std::shared_ptr<data_plane::QuicEndpoint> endpoint);

// Creates the Mainline DHT client with its default settings; a failure carries its text.
class MainlineDhtFactory {
 public:
  virtual ~MainlineDhtFactory() = default;
  [[nodiscard]] virtual std::expected<std::shared_ptr<data_plane::MainlineDhtClient>, std::string> create() = 0;
  // Starts the client's own work for the run into the run's holder task set, which the
  // shutdown cancels and awaits (the endpoint's address record). The default starts nothing.
  virtual void start_run_tasks(async::TaskSet& tasks, const std::shared_ptr<data_plane::MainlineDhtClient>& client,
                               std::shared_ptr<const crypto::Ed25519SigningKey> signer,
                               std::shared_ptr<data_plane::QuicEndpoint> endpoint);
};

// What the holder-announcement task is given.
struct HolderTaskInputs {
  HolderTaskInputs() = default;              // not an aggregate (awaitable.hpp)
  data_plane::ProviderState provider_state;  // a copy sharing the locked parts
  std::shared_ptr<async::AsyncMutexCell<std::set<Bytes32>>> registered_roots;
  std::shared_ptr<AnnouncementErrors> announcement_errors;
  std::shared_ptr<AnnouncementReceiver> queue;
  std::shared_ptr<StopSignal> stop;
};

// Spawns the holder-announcement task into `tasks`.
class HolderTaskStarter {
 public:
  virtual ~HolderTaskStarter() = default;
  virtual void start(async::TaskSet& tasks, HolderTaskInputs inputs) = 0;
};

// Starts nothing: for a run without Mainline announcements.
class NoHolderTask final : public HolderTaskStarter {
 public:
  void start(async::TaskSet& tasks, HolderTaskInputs inputs) override;
};

}  // namespace ruded::app

namespace ruded::app {

struct RunningDataPlane {
  std::shared_ptr<data_plane::QuicEndpoint> endpoint;
  Bytes32 endpoint_id{};
  data_plane::DataServerContext server;
  data_plane::ProviderState provider_state;
  std::shared_ptr<data_plane::DataProtocolRouter> router;
  std::shared_ptr<async::AsyncMutexCell<std::set<Bytes32>>> registered_roots;
  std::shared_ptr<std::atomic<bool>> registration_canceled;
  std::shared_ptr<AnnouncementErrors> announcement_errors;
  std::optional<AnnouncementSender> announcement_queue;
  std::optional<StopSender> stop_signal;
  std::shared_ptr<async::TaskSet> holder_task;
  PeerConnector peer_connector;
};

// Offers `root` to the run's queue without waiting; a refusal is recorded under the root
// ("Mainline announcement queue is full." / "... is closed."). Without a queue (taken by a
// shutdown) it does nothing.
void queue_mainline_announcement(RunningDataPlane& running, const Bytes32& root);

// What the binding takes from outside besides its four inputs: the DHT client's maker, the
// holder-task starter, where to bind (both families, system ports, by default) and the
// serving time-outs.
struct DataEndpointServices {
  DataEndpointServices() = default;  // not an aggregate (awaitable.hpp)
  std::shared_ptr<MainlineDhtFactory> dht;  // required
  std::shared_ptr<HolderTaskStarter> holder_task = std::make_shared<NoHolderTask>();
  data_plane::QuicEndpointOptions endpoint_options;
  data_plane::ServeTimeouts timeouts;
};

// Brings one run into being on the caller's executor. Every failure comes before the router
// starts, and leaves no endpoint, router or task behind: the store's own check failure
// unchanged; "network error: " with the DHT client's or the transport's text; "endpoint ID
// must not be zero"; a signer that does not match the endpoint ID.
[[nodiscard]] async::awaitable<Result<std::shared_ptr<RunningDataPlane>>> bind_data_endpoint(
    storage::BlobStorePtr blob_store, std::shared_ptr<data_plane::KeyCapabilitySource> key_capability,
    const crypto::SecretKey32& endpoint_key, data_plane::ProviderRecordStore provider_records,
    DataEndpointServices services);

}  // namespace ruded::app
