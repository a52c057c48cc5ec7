// The connections one data server serves at once, counted three ways: in all (256), per
// remote endpoint ID (8) and per source (kMaxSourceConnections). Endpoint IDs cost nothing
// to make, so the per-source share is what keeps one host from taking every place.
//
// When a newcomer finds a count full, the connections in that count that have never
// completed a request give way to it, oldest first: each is closed at once, its place and
// its permit of connection_admission go to the newcomer. A connection that has completed a
// request keeps its place. So idle or trickling connections can hold places only until a
// reader arrives, and a reader behind the same address as an attacker still gets in; the
// newcomer itself, not having completed a request yet, stays the last to go, after every
// older connection of its kind. Only when every connection in a full count has completed a
// request is the newcomer refused.
//
// Everything here is under one plain mutex held for a walk over at most 256 entries; no
// waiting happens under it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "native/async/awaitable.hpp"
#include "native/async/semaphore.hpp"
#include "native/data_plane/transport/data_stream.hpp"
#include "native/encoding/bytes.hpp"

namespace ruded::data_plane {

// One source's share of the 256 places. Sized for readers behind one NAT: a household or
// an office of readers at one connection each, or eight readers at the full eight
// connections an endpoint ID may have, fit in 64; it takes four sources to fill the server,
// and more readers behind one address (a carrier's NAT) still get in by the give-way rule.
inline constexpr std::uint32_t kMaxSourceConnections = 64;

// Where a connection is counted from: its IPv4 address (IPv4-mapped IPv6 included), or the
// /64 of its IPv6 address, the block one host or one home network is given.
using SourceKey = boost::asio::ip::address;
[[nodiscard]] SourceKey source_key(const boost::asio::ip::address& address);

struct PeerState {
  explicit PeerState(std::size_t stream_slots_count) : stream_slots(stream_slots_count) {}
  async::AsyncSemaphore stream_slots;
  std::atomic<std::uint32_t> connections{0};  // changed only under the ServedConnections lock
};

// One admitted connection, shared by its serving task and its stream tasks.
class ServedConnection {
 public:
  using Clock = std::chrono::steady_clock;
  ServedConnection(Bytes32 peer, SourceKey source, std::shared_ptr<PeerState> state,
                   std::weak_ptr<DataConnection> connection);

  [[nodiscard]] const Bytes32& peer() const { return peer_; }
  [[nodiscard]] const SourceKey& source() const { return source_; }
  [[nodiscard]] PeerState& peer_state() const { return *peer_state_; }

  // A stream of this connection delivered a whole request: the connection keeps its place
  // under pressure from now on, and its wait for the next stream starts again.
  void request_completed();
  [[nodiscard]] bool has_completed_request() const { return completed_.load(); }
  // Admission, or the last completed request.
  [[nodiscard]] Clock::time_point last_activity() const;
  // Closed to make room for a newcomer: its stream tasks are not waited for.
  [[nodiscard]] bool gave_way() const { return gave_way_.load(); }

 private:
  friend class ServedConnections;
  Bytes32 peer_;
  SourceKey source_;
  std::shared_ptr<PeerState> peer_state_;
  std::weak_ptr<DataConnection> connection_;
  async::AsyncSemaphore::Permit permit_;  // under the ServedConnections lock
  std::atomic<bool> completed_{false};
  std::atomic<bool> gave_way_{false};
  std::atomic<Clock::rep> activity_;
};

struct ServedLimits {
  std::size_t in_all = 256;
  std::uint32_t per_peer = 8;
  std::uint32_t per_source = kMaxSourceConnections;
};

class ServedConnections {
 public:
  ServedConnections(std::shared_ptr<async::AsyncSemaphore> connection_admission, std::size_t peer_stream_slots,
                    ServedLimits limits = {});

  // The connection's place, or nullptr when it is refused (every connection of a full count
  // has completed a request, or the admission is closed).
  [[nodiscard]] std::shared_ptr<ServedConnection> admit(const std::shared_ptr<DataConnection>& connection);
  // Gives the place back (nothing left to give when it gave way).
  void leave(const std::shared_ptr<ServedConnection>& served);

  [[nodiscard]] std::size_t peers() const;
  [[nodiscard]] std::size_t served() const;
  // Connections closed so far to make room for newcomers.
  [[nodiscard]] std::uint64_t gave_way() const;

 private:
  void remove_locked(const std::shared_ptr<ServedConnection>& served);

  mutable std::mutex mutex_;
  std::shared_ptr<async::AsyncSemaphore> admission_;
  std::size_t peer_stream_slots_;
  ServedLimits limits_;
  std::map<Bytes32, std::shared_ptr<PeerState>> peers_;
  std::map<SourceKey, std::uint32_t> sources_;
  std::list<std::shared_ptr<ServedConnection>> served_;  // oldest first
  std::uint64_t gave_way_ = 0;
};

// A served stream until its request has been read, holding its permit of stream_admission.
// When a newcomer finds all 256 taken, the oldest pending stream gives its permit to it and
// is reset: streams that trickle their requests can hold permits only until readers come,
// whose requests arrive with their streams and are read at once.
class PendingStream {
 public:
  explicit PendingStream(const boost::asio::any_io_executor& executor) : signal_(executor, 1) {}
  // Completes once the stream has given way. Cancellable (operation_aborted).
  [[nodiscard]] async::awaitable<void> given_way();

 private:
  friend class PendingStreams;
  async::AsyncSemaphore::Permit permit_;  // under the PendingStreams lock
  bool gave_way_ = false;                 // under the PendingStreams lock
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> signal_;
};

class PendingStreams {
 public:
  [[nodiscard]] std::shared_ptr<PendingStream> add(const boost::asio::any_io_executor& executor,
                                                   async::AsyncSemaphore::Permit permit);
  // The permit of the oldest pending stream, which gives way; nullopt when none is pending.
  [[nodiscard]] std::optional<async::AsyncSemaphore::Permit> take_oldest();
  // The stream's request was read (or failed): its permit back, or nullopt when it gave way.
  [[nodiscard]] std::optional<async::AsyncSemaphore::Permit> settle(const std::shared_ptr<PendingStream>& pending);

  [[nodiscard]] std::size_t pending() const;
  // Streams reset so far to make room for newcomers.
  [[nodiscard]] std::uint64_t gave_way() const;

 private:
  mutable std::mutex mutex_;
  std::list<std::shared_ptr<PendingStream>> pending_;  // oldest first
  std::uint64_t gave_way_ = 0;
};

}  // namespace ruded::data_plane
