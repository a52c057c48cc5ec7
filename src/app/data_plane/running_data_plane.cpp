/*
 * Builds one run of the data plane and supplies the signalling it uses: a one-place wakeup, the
 * bounded root queue, the stop signal and the error table. Content registration offers roots
 * through the sender half, and the holder task takes them through the receiver half; a refused
 * offer ends up in the error table. Shared state sits behind a plain mutex or an atomic, and
 * waiting is done outside the mutex on the wakeup. A wake is only a hint, so waiters check the
 * state again after it.
 */
#include "app/data_plane/running_data_plane.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "app/data_plane/diagnostic_line.hpp"
#include "native/crypto/ed25519.hpp"
#include "native/data_plane/provider_records.hpp"

namespace ruded::app {

async::awaitable<void> Wakeup::wait() {
  // With as_tuple a failed receive comes back as a value, and whatever its code was, the caller
  // sees operation_aborted.
  auto [error] = co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (error) throw boost::system::system_error(boost::asio::error::operation_aborted);
}

// Closed is tested before Full, so a full queue whose receiver has gone reports Closed. Duplicates
// are not filtered: the same root offered twice takes two places. With a capacity of 256, the
// 257th waiting root is refused.
AnnouncementQueue::Offer AnnouncementQueue::offer(const Bytes32& root) {
  {
    std::lock_guard lock(mutex_);
    if (!receiver_open_ || !sender_open_) return Offer::Closed;
    if (items_.size() >= capacity_) return Offer::Full;
    items_.push_back(root);
  }
  // Signalled after the mutex is released, so the woken side does not run straight into it. The
  // channel keeps one wake at most, so several offers may share one.
  ready_.signal();
  return Offer::Queued;
}

// Items are looked at before the closed flag, so roots queued before the sender went are still
// delivered. The loop absorbs stale wakes: after two offers, two calls take both roots without
// touching the stored wake, and a third call consumes it, finds nothing and waits again.
async::awaitable<std::optional<Bytes32>> AnnouncementQueue::next() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!items_.empty()) {
        const Bytes32 root = items_.front();
        items_.pop_front();
        co_return root;
      }
      if (!sender_open_) co_return std::nullopt;
    }
    co_await ready_.wait();
  }
}

std::optional<Bytes32> AnnouncementQueue::try_next() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  const Bytes32 root = items_.front();
  items_.pop_front();
  return root;
}

// May also complete on a wake left over from a root already taken, so the caller has to follow it
// with try_next and accept an empty answer.
async::awaitable<void> AnnouncementQueue::wait_for_item() {
  {
    std::lock_guard lock(mutex_);
    if (!items_.empty() || !sender_open_) co_return;
  }
  co_await ready_.wait();
}

bool AnnouncementQueue::drained() const {
  std::lock_guard lock(mutex_);
  return items_.empty() && !sender_open_;
}

void AnnouncementQueue::close_sender() {
  {
    std::lock_guard lock(mutex_);
    sender_open_ = false;
  }
  // Without this wake a receiver already waiting on an empty queue would never learn that the
  // sender has gone.
  ready_.signal();
}

// Drops the roots still waiting and makes later offers return Closed. It gives no wake, as the
// waiting is done by the side that is closing.
void AnnouncementQueue::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_open_ = false;
  items_.clear();
}

std::size_t AnnouncementQueue::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

// The flag is set before the wake, so a woken waiter finds it true. Firing again changes nothing,
// and a wait begun after the stop returns without needing a wake.
void StopSignal::fire() {
  fired_.store(true);
  wakeup_.signal();
}

async::awaitable<void> StopSignal::wait() {
  while (!fired_.load()) co_await wakeup_.wait();
}

// A failure that repeats with the same text is printed once. After clear the stored text is gone,
// so the same failure is printed again.
void AnnouncementErrors::record(const Bytes32& root, std::string text) {
  std::lock_guard lock(mutex_);
  auto it = by_root_.find(root);
  if (it != by_root_.end() && it->second == text) return;
  write_diagnostic_line("data-plane Mainline announcement failed: " + text);
  by_root_[root] = std::move(text);
}

void AnnouncementErrors::clear(const Bytes32& root) {
  std::lock_guard lock(mutex_);
  by_root_.erase(root);
}

std::optional<std::string> AnnouncementErrors::lowest() const {
  std::lock_guard lock(mutex_);
  if (by_root_.empty()) return std::nullopt;
  // The map is ordered by root, so its first entry belongs to the lowest one.
  return by_root_.begin()->second;
}

std::optional<std::string> AnnouncementErrors::of(const Bytes32& root) const {
  std::lock_guard lock(mutex_);
  auto it = by_root_.find(root);
  if (it == by_root_.end()) return std::nullopt;
  return it->second;
}

PeerConnector new_peer_connector(std::shared_ptr<data_plane::QuicEndpoint> endpoint) {
  PeerConnector connector;
  connector.endpoint = std::move(endpoint);
  connector.connections = std::make_shared<
      async::AsyncMutexCell<std::map<Bytes32, std::shared_ptr<data_plane::QuicRequesterConnection>>>>();
  connector.counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  return connector;
}

// The inputs end with this call, and when they hold the last reference to the receiver its
// destructor closes the queue; later offers are then answered Closed.
void NoHolderTask::start(async::TaskSet&, HolderTaskInputs) {}

void MainlineDhtFactory::start_run_tasks(async::TaskSet&, const std::shared_ptr<data_plane::MainlineDhtClient>&,
                                         std::shared_ptr<const crypto::Ed25519SigningKey>,
                                         std::shared_ptr<data_plane::QuicEndpoint>) {}

// A queued root leaves an earlier error text under that root in place; accepting the offer does
// not yet mean the announcement succeeded.
void queue_mainline_announcement(RunningDataPlane& running, const Bytes32& root) {
  if (!running.announcement_queue) return;
  switch (running.announcement_queue->offer(root)) {
    case AnnouncementQueue::Offer::Queued:
      return;
    case AnnouncementQueue::Offer::Full:
      running.announcement_errors->record(root, std::string(kAnnouncementQueueFull));
      return;
    case AnnouncementQueue::Offer::Closed:
      running.announcement_errors->record(root, std::string(kAnnouncementQueueClosed));
      return;
  }
}

namespace {

Result<void> check_endpoint_id(const Bytes32& endpoint_id) {
  if (is_all_zero(endpoint_id)) {
    return fail_protocol("endpoint ID must not be zero");
  }
  return {};
}

// The transport's failures reach the caller as network errors with the transport's text.
NativeError as_network_error(const NativeError& error) {
  // An error that is already of the network kind passes unchanged, so its text is not wrapped a
  // second time.
  if (error.kind() == NativeError::Kind::Network) return error;
  return NativeError::network(error.display());
}

}  // namespace

async::awaitable<Result<std::shared_ptr<RunningDataPlane>>> bind_data_endpoint(
    storage::BlobStorePtr blob_store, std::shared_ptr<data_plane::KeyCapabilitySource> key_capability,
    const crypto::SecretKey32& endpoint_key, data_plane::ProviderRecordStore provider_records,
    DataEndpointServices services) {
  const auto executor = co_await boost::asio::this_coro::executor;
  // The records are checked as handed in, before pruning and the endpoint removals below change
  // them.
  if (auto valid = data_plane::validate_provider_store(provider_records); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  data_plane::prune_provider_store(provider_records, data_plane::unix_seconds_or_zero());
  // The client is made before the endpoint is bound, so a failure here has no socket to give back.
  auto dht = services.dht->create();
  if (!dht) co_return std::unexpected(NativeError::network(std::move(dht.error())));

  auto endpoint = data_plane::QuicEndpoint::bind(executor, endpoint_key, services.endpoint_options);
  if (!endpoint) co_return std::unexpected(as_network_error(endpoint.error()));
  const Bytes32 endpoint_id = (*endpoint)->endpoint_id();
  if (auto ok = check_endpoint_id(endpoint_id); !ok) co_return std::unexpected(std::move(ok.error()));
  // The endpoint never counts as a provider or verified holder of its own content.
  if (auto ok = data_plane::remove_endpoint_records(provider_records, endpoint_id); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = data_plane::remove_endpoint_holders(provider_records, endpoint_id); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  // Made from the same secret key as the endpoint, which is what lets the signer match endpoint_id
  // in the check that follows.
  auto signer = std::make_shared<const crypto::Ed25519SigningKey>(endpoint_key.view());
  auto provider_state =
      data_plane::new_provider_state(std::move(*dht), endpoint_id, std::move(signer), std::move(provider_records));
  if (!provider_state) co_return std::unexpected(std::move(provider_state.error()));

  auto running = std::make_shared<RunningDataPlane>();
  running->endpoint = *endpoint;
  running->endpoint_id = endpoint_id;
  running->server =
      data_plane::with_key_capability(data_plane::data_plane_limits(std::move(blob_store)), std::move(key_capability));
  running->provider_state = std::move(*provider_state);
  // From here on incoming connections are served.
  running->router = data_plane::register_data_protocol(executor, running->endpoint, running->server, services.timeouts);
  running->peer_connector = new_peer_connector(running->endpoint);
  auto registration = data_plane::new_registration_state();
  running->registered_roots = std::move(registration.registered_roots);
  running->registration_canceled = std::move(registration.registration_canceled);
  running->announcement_errors = std::make_shared<AnnouncementErrors>();
  // The run gets the sending half and the holder task the receiving half of this one queue. Each
  // half closes its side when destroyed, so either end can tell that the other has gone.
  auto queue = std::make_shared<AnnouncementQueue>(executor, kAnnouncementQueueCapacity);
  running->announcement_queue.emplace(queue);
  auto stop = std::make_shared<StopSignal>(executor);
  running->stop_signal.emplace(stop);
  running->holder_task = std::make_shared<async::TaskSet>(executor);

  HolderTaskInputs inputs;
  inputs.provider_state = running->provider_state;
  inputs.registered_roots = running->registered_roots;
  inputs.announcement_errors = running->announcement_errors;
  inputs.queue = std::make_shared<AnnouncementReceiver>(std::move(queue));
  inputs.stop = std::move(stop);
  services.holder_task->start(*running->holder_task, std::move(inputs));
  // Goes into the same task set as the holder task, so cancelling that one set reaches both.
  services.dht->start_run_tasks(*running->holder_task, running->provider_state.dht, running->provider_state.signer,
                                running->endpoint);
  co_return running;
}

}  // namespace ruded::app
