/*
 * Decides which connections a server keeps and which waiting streams keep their permits.
 * Connections are counted per peer, per source and in total; when a limit is reached, the oldest
 * one in its scope without a completed request gives way to the newcomer. Waiting streams likewise
 * give their permits up oldest first. In both registries a gave-way flag, set under the mutex,
 * decides who hands the permit on, so the two sides do not both return it.
 */
#include "native/data_plane/transport/served_connections.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <utility>
#include <vector>

namespace ruded::data_plane {

SourceKey source_key(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address;
  const auto v6 = address.to_v6();
  // Mapped IPv4 addresses share the same zero upper half, so without this conversion they would
  // all count as one source.
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
  auto bytes = v6.to_bytes();
  // Keeps the first 8 of 16 bytes, so all addresses of one /64 network share a key.
  std::fill(bytes.begin() + 8, bytes.end(), std::uint8_t{0});
  return boost::asio::ip::address_v6(bytes);
}

ServedConnection::ServedConnection(Bytes32 peer, SourceKey source, std::shared_ptr<PeerState> state,
                                   std::weak_ptr<DataConnection> connection)
    : peer_(peer),
      source_(std::move(source)),
      peer_state_(std::move(state)),
      connection_(std::move(connection)),
      activity_(Clock::now().time_since_epoch().count()) {}

void ServedConnection::request_completed() {
  // From here on admit() no longer picks this connection to give way.
  completed_.store(true);
  activity_.store(Clock::now().time_since_epoch().count());
}

ServedConnection::Clock::time_point ServedConnection::last_activity() const {
  return Clock::time_point(Clock::duration(activity_.load()));
}

ServedConnections::ServedConnections(std::shared_ptr<async::AsyncSemaphore> connection_admission,
                                     std::size_t peer_stream_slots, ServedLimits limits)
    : admission_(std::move(connection_admission)), peer_stream_slots_(peer_stream_slots), limits_(limits) {}

std::shared_ptr<ServedConnection> ServedConnections::admit(const std::shared_ptr<DataConnection>& connection) {
  const Bytes32 peer = connection->remote_endpoint_id();
  const SourceKey source = source_key(connection->remote_address());
  std::vector<std::shared_ptr<DataConnection>> to_close;  // closed after the lock is left
  std::shared_ptr<ServedConnection> admitted;
  {
    const std::lock_guard lock(mutex_);
    if (admission_->closed()) return nullptr;
    std::size_t in_all = served_.size();
    std::uint32_t of_peer = 0;
    if (auto it = peers_.find(peer); it != peers_.end()) of_peer = it->second->connections.load();
    std::uint32_t of_source = 0;
    if (auto it = sources_.find(source); it != sources_.end()) of_source = it->second;

    // Choose who gives way before anyone does: a refusal changes nothing.
    std::vector<std::shared_ptr<ServedConnection>> victims;
    // Each round handles one limit still reached and recounts as if the victim had left. With the
    // peer and source limits both just reached, one victim from the same peer and source relieves
    // both; a victim from another source makes a second round necessary.
    for (;;) {
      bool (*in_scope)(const ServedConnection&, const Bytes32&, const SourceKey&) = nullptr;
      if (of_peer >= limits_.per_peer) {
        in_scope = [](const ServedConnection& s, const Bytes32& p, const SourceKey&) { return s.peer() == p; };
      } else if (of_source >= limits_.per_source) {
        in_scope = [](const ServedConnection& s, const Bytes32&, const SourceKey& a) { return s.source() == a; };
      } else if (in_all >= limits_.in_all) {
        in_scope = [](const ServedConnection&, const Bytes32&, const SourceKey&) { return true; };
      } else {
        break;
      }
      auto victim = std::find_if(served_.begin(), served_.end(), [&](const std::shared_ptr<ServedConnection>& s) {
        return !s->has_completed_request() && in_scope(*s, peer, source) &&
               std::find(victims.begin(), victims.end(), s) == victims.end();
      });
      // Everyone in scope has completed a request or is already chosen, so the newcomer is refused
      // before any state changes.
      if (victim == served_.end()) return nullptr;
      victims.push_back(*victim);
      --in_all;
      if ((*victim)->peer() == peer) --of_peer;
      if ((*victim)->source() == source) --of_source;
    }
    for (const auto& victim : victims) {
      victim->gave_way_.store(true);
      // Released before try_acquire below, so the newcomer can take the place.
      victim->permit_.release();
      remove_locked(victim);
      // Only a weak reference is kept, so the connection may already be gone.
      if (auto handle = victim->connection_.lock()) to_close.push_back(std::move(handle));
      ++gave_way_;
    }
    auto permit = admission_->try_acquire(1);
    if (permit) {
      auto& state = peers_[peer];
      if (!state) state = std::make_shared<PeerState>(peer_stream_slots_);
      state->connections.fetch_add(1);
      ++sources_[source];
      admitted = std::make_shared<ServedConnection>(peer, source, state, connection);
      admitted->permit_ = std::move(*permit);
      served_.push_back(admitted);
    }
  }
  // close_now runs without the mutex, which leave() also takes.
  for (const auto& handle : to_close) handle->close_now();
  return admitted;
}

void ServedConnections::leave(const std::shared_ptr<ServedConnection>& served) {
  const std::lock_guard lock(mutex_);
  // admit() has already removed a victim and released its permit. Otherwise call this once per
  // admitted connection, as each call lowers the counts.
  if (served->gave_way()) return;
  remove_locked(served);
  served->permit_.release();
}

void ServedConnections::remove_locked(const std::shared_ptr<ServedConnection>& served) {
  served_.remove(served);
  if (auto it = sources_.find(served->source()); it != sources_.end() && --it->second == 0) sources_.erase(it);
  auto it = peers_.find(served->peer());
  // fetch_sub returns the former count, so 1 means the peer's last connection. The entry is erased
  // only if it still holds this very state.
  if (served->peer_state_->connections.fetch_sub(1) == 1 && it != peers_.end() && it->second == served->peer_state_) {
    peers_.erase(it);
  }
}

std::size_t ServedConnections::peers() const {
  const std::lock_guard lock(mutex_);
  return peers_.size();
}

std::size_t ServedConnections::served() const {
  const std::lock_guard lock(mutex_);
  return served_.size();
}

std::uint64_t ServedConnections::gave_way() const {
  const std::lock_guard lock(mutex_);
  return gave_way_;
}

async::awaitable<void> PendingStream::given_way() {
  auto [error] = co_await signal_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  // A closed or cancelled wait ends as an exception, so a normal return means that the stream gave
  // way.
  if (error) throw boost::system::system_error(boost::asio::error::operation_aborted);
}

std::shared_ptr<PendingStream> PendingStreams::add(const boost::asio::any_io_executor& executor,
                                                   async::AsyncSemaphore::Permit permit) {
  auto pending = std::make_shared<PendingStream>(executor);
  const std::lock_guard lock(mutex_);
  pending->permit_ = std::move(permit);
  pending_.push_back(pending);
  return pending;
}

std::optional<async::AsyncSemaphore::Permit> PendingStreams::take_oldest() {
  const std::lock_guard lock(mutex_);
  if (pending_.empty()) return std::nullopt;
  auto oldest = std::move(pending_.front());
  pending_.pop_front();
  // The flag makes a later settle() return nothing, and the permit goes straight to the caller
  // without passing through the semaphore, where another could take it.
  oldest->gave_way_ = true;
  ++gave_way_;
  (void)oldest->signal_.try_send(boost::system::error_code{});
  return std::move(oldest->permit_);
}

std::optional<async::AsyncSemaphore::Permit> PendingStreams::settle(const std::shared_ptr<PendingStream>& pending) {
  const std::lock_guard lock(mutex_);
  // Whichever of settle() and take_oldest() locks first gets the permit; a stream that gets
  // nullopt has lost its place.
  if (pending->gave_way_) return std::nullopt;
  pending_.remove(pending);
  return std::move(pending->permit_);
}

std::size_t PendingStreams::pending() const {
  const std::lock_guard lock(mutex_);
  return pending_.size();
}

std::uint64_t PendingStreams::gave_way() const {
  const std::lock_guard lock(mutex_);
  return gave_way_;
}

}  // namespace ruded::data_plane
