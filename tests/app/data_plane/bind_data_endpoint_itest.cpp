// One run of the data plane bound on loopback: what the binding cleans, builds and starts,
// what a failed binding leaves behind, and a real requester's key probe.
#include "app/data_plane/running_data_plane.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <atomic>
#include <cstring>
#include <string>

#include "native/async/runtime.hpp"
#include "native/crypto/ed25519.hpp"
#include "native/data_plane/map_blob_store.hpp"
#include "native/data_plane/provider_records.hpp"
#include "native/data_plane/transport/data_protocol.hpp"
#include "support/async_run.hpp"

namespace ruded::app {
namespace {

using boost::asio::ip::udp;

Bytes32 filled(std::uint8_t value) {
  Bytes32 id{};
  id.fill(value);
  return id;
}

// A fixed fill gives the same key, and so the same endpoint ID, each time: 7 is the endpoint under
// test, 9 the requester that probes it.
crypto::SecretKey32 secret_of(std::uint8_t fill) { return crypto::SecretKey32(filled(fill)); }

// Accepts an announcement at once without touching the network, so a run can be bound with no DHT
// behind it.
class NoDht final : public data_plane::MainlineDhtClient {
 public:
  async::awaitable<Result<void>> announce_signed_peer(data_plane::DhtTarget,
                                                      std::shared_ptr<const crypto::Ed25519SigningKey>) override {
    co_return Result<void>{};
  }
};

// Counts a call before it looks at the failure, so refused creations count too. A count of zero
// therefore proves that the binding gave up before it asked for a client.
class FakeDhtFactory final : public MainlineDhtFactory {
 public:
  std::expected<std::shared_ptr<data_plane::MainlineDhtClient>, std::string> create() override {
    ++created;
    if (failure) return std::unexpected(*failure);
    return std::make_shared<NoDht>();
  }
  // When set, create() returns this text as its error. It is changed between bindings, while none
  // is in progress.
  std::optional<std::string> failure;
  std::atomic<int> created{0};
};

// Keeps what the task was given and runs one task until the stop signal.
class RecordingHolderTask final : public HolderTaskStarter {
 public:
  void start(async::TaskSet& tasks, HolderTaskInputs inputs) override {
    ++started;
    // A copy, since inputs.stop is still read below. It also keeps the queue's receiver alive, so
    // the queue stays open until a test resets given.queue. Nothing reads from it, so offered
    // roots pile up.
    given = inputs;
    auto stop = inputs.stop;
    // The signal is passed as a parameter and so lives in the coroutine frame after start() has
    // returned. The task gives wait_all something real to wait for: it ends when the stop comes
    // and not before.
    tasks.spawn([](std::shared_ptr<StopSignal> signal) -> async::awaitable<void> { co_await signal->wait(); }(stop));
  }
  std::atomic<int> started{0};
  HolderTaskInputs given;
};

// A port no socket holds just now.
std::uint16_t free_udp_port() {
  boost::asio::io_context io;
  // Port 0 lets the system choose. The socket closes on return, so the port is free afterwards but
  // not reserved.
  udp::socket socket(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return socket.local_endpoint().port();
}

// Tries the port with a socket of its own, which closes again on return. The overload with an
// error code turns a port in use into false instead of an exception.
bool can_bind(std::uint16_t port) {
  boost::asio::io_context io;
  udp::socket socket(io, udp::v4());
  boost::system::error_code ec;
  socket.bind(udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

class BindDataEndpointTest : public ::testing::Test {
 protected:
  // Loopback with a port chosen by the system and no IPv6 socket is the default here. Tests that
  // need something else change services_ before they call bind.
  BindDataEndpointTest() {
    services_.dht = dht_;
    services_.holder_task = holder_;
    services_.endpoint_options.ipv4 = udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    services_.endpoint_options.ipv6.reset();
  }

  // Blocks until the binding has finished. The records come in by value, so a caller's store stays
  // as it was and can serve as the baseline for what the binding removed.
  Result<std::shared_ptr<RunningDataPlane>> bind(records::ProviderRecordStore records) {
    return ruded::testing::run_sync(
        runtime_, bind_data_endpoint(store_, std::make_shared<data_plane::NoKeyCapability>(), key_, std::move(records),
                                     services_));
  }

  // What the shutdown does with a run: everything stopped and awaited.
  void dismantle(RunningDataPlane& running) {
    // Registrations are canceled and both senders dropped before anything is awaited. Without the
    // dropped stop sender the holder task would never end and the first wait below would hang. The
    // endpoint is closed last, after the task and the router that depend on the run.
    running.registration_canceled->store(true);
    running.announcement_queue.reset();
    running.stop_signal.reset();
    // Passing the run by reference is sound because run_sync returns after the coroutine has
    // ended.
    ruded::testing::run_sync(runtime_, [](RunningDataPlane& run) -> async::awaitable<void> {
      co_await run.holder_task->wait_all();
      (void)co_await run.router->shutdown();
      co_await run.endpoint->close();
    }(running));
  }

  // The time is read at the call, so two records for the same pair can differ by a second. The
  // checks on the cleaned store therefore look at keys and sizes, not at whole records.
  records::ProviderRecord record(const Bytes32& root, const Bytes32& endpoint) {
    return data_plane::new_provider_record(root, endpoint, 1, data_plane::unix_seconds_or_zero(), 3600).value();
  }

  async::Runtime runtime_;
  std::shared_ptr<data_plane::testing::MapBlobStore> store_ = std::make_shared<data_plane::testing::MapBlobStore>();
  crypto::SecretKey32 key_ = secret_of(7);
  // Derived from key_, which has to be declared above it because members are initialised in order
  // of declaration.
  Bytes32 own_id_ = crypto::ed25519_public_key(key_.view());
  // Shared with services_, so a test can set a failure or read the counts after the binding has
  // received it.
  std::shared_ptr<FakeDhtFactory> dht_ = std::make_shared<FakeDhtFactory>();
  std::shared_ptr<RecordingHolderTask> holder_ = std::make_shared<RecordingHolderTask>();
  DataEndpointServices services_;
};

TEST_F(BindDataEndpointTest, BuildsTheRunAndServesKeyProbes) {
  const Bytes32 only_own = filled(0x01);
  const Bytes32 shared = filled(0x02);
  const Bytes32 other = filled(0x33);
  records::ProviderRecordStore stored;
  // Two shapes matter: a root with nothing but the endpoint's own record, which must vanish, and a
  // root shared with another endpoint, which must keep that other record.
  stored.records[only_own][own_id_] = record(only_own, own_id_);
  stored.records[shared][own_id_] = record(shared, own_id_);
  stored.records[shared][other] = record(shared, other);
  const auto now = data_plane::unix_seconds_or_zero();
  // The evidence follows the same pattern: the first root is vouched for by the endpoint itself,
  // the second by the other one.
  ASSERT_TRUE(data_plane::record_verified_holder(stored, only_own, own_id_, now, now));
  ASSERT_TRUE(data_plane::record_verified_holder(stored, shared, other, now, now));

  auto bound = bind(stored);
  ASSERT_TRUE(bound) << bound.error().display();
  RunningDataPlane& running = **bound;
  EXPECT_EQ(running.endpoint_id, own_id_);
  EXPECT_EQ(running.endpoint->endpoint_id(), own_id_);
  EXPECT_EQ(dht_->created.load(), 1);
  EXPECT_EQ(holder_->started.load(), 1);

  // Its own entries are gone; a root left empty disappears.
  auto cleaned =
      ruded::testing::run_sync(runtime_, [](RunningDataPlane& run) -> async::awaitable<records::ProviderRecordStore> {
        // Copies the store while the lock is held, so the checks work on one consistent state.
        auto store = co_await run.provider_state.provider_store->lock();
        co_return *store;
      }(running));
  records::ProviderRecordStore expected;
  expected.records[shared][other] = record(shared, other);
  expected.verified_holders = stored.verified_holders;
  // The expected evidence is the original with the endpoint's holders taken out. The assertion
  // makes sure that there was something to remove, so the comparison below cannot pass by
  // accident.
  ASSERT_TRUE(data_plane::remove_endpoint_holders(expected, own_id_));
  EXPECT_EQ(cleaned.records.size(), 1U);
  EXPECT_TRUE(cleaned.records.contains(shared));
  EXPECT_EQ(cleaned.records.at(shared).size(), 1U);
  EXPECT_EQ(cleaned.verified_holders, expected.verified_holders);
  EXPECT_FALSE(cleaned.verified_holders.contains(only_own));

  // The holder task shares the run's parts; the connector holds the endpoint and nothing else.
  EXPECT_EQ(holder_->given.registered_roots, running.registered_roots);
  EXPECT_EQ(holder_->given.announcement_errors, running.announcement_errors);
  EXPECT_EQ(holder_->given.provider_state.provider_store, running.provider_state.provider_store);
  EXPECT_EQ(holder_->given.provider_state.endpoint_id, own_id_);
  EXPECT_EQ(running.peer_connector.endpoint, running.endpoint);
  EXPECT_EQ(running.peer_connector.counter->load(), 0U);
  EXPECT_FALSE(running.registration_canceled->load());

  // A real requester's key probe, answered through NoKeyCapability.
  auto answer = ruded::testing::run_sync(runtime_, [](RunningDataPlane& run) -> async::awaitable<Result<Bytes>> {
    auto connection =
        co_await data_plane::connect_requester(secret_of(9), run.endpoint->local_endpoints().front(), run.endpoint_id);
    if (!connection) co_return std::unexpected(connection.error());
    auto stream = co_await (*connection)->open_stream();
    if (!stream) co_return std::unexpected(stream.error());
    auto request =
        data_plane::frame(
            data_plane::encode_data_request(data_plane::Request{records::ProbeKey{filled(1), filled(2)}}).value())
            .value();
    (void)co_await stream->send->write(std::make_shared<const Bytes>(std::move(request)));
    // Ends the sending side, which marks the request as complete while the answer can still come
    // in.
    stream->send->finish_now();
    Bytes bytes;
    std::array<std::uint8_t, 4096> buffer{};
    for (;;) {
      // One read may return just part of the answer. The loop appends the n bytes received and not
      // the whole buffer, until a length of zero marks the end of the stream.
      auto n = co_await stream->recv->read_some(buffer);
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) break;
      bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    co_await (*connection)->close();
    co_return bytes;
  }(running));
  ASSERT_TRUE(answer) << answer.error().display();
  // Compares the framed bytes, so the framing and the encoding are checked along with the negative
  // answer.
  EXPECT_EQ(*answer,
            data_plane::frame(
                data_plane::encode_data_response(data_plane::DataResponse{records::KeyCapability{false}}).value())
                .value());
  dismantle(running);
}

TEST_F(BindDataEndpointTest, TheQueueRefusesThe257thRootAndAClosedReceiver) {
  auto bound = bind({});
  ASSERT_TRUE(bound) << bound.error().display();
  RunningDataPlane& running = **bound;
  for (std::uint32_t i = 0; i < kAnnouncementQueueCapacity; ++i) {
    Bytes32 root = filled(0x10);
    // Writes the counter over the first four bytes, which makes the roots distinct while the rest
    // keep the fill value.
    std::memcpy(root.data(), &i, sizeof i);
    queue_mainline_announcement(running, root);
  }
  // The recording task takes nothing out, so the queue is now exactly full, and no offer so far
  // has been refused.
  EXPECT_FALSE(running.announcement_errors->lowest());
  const Bytes32 late = filled(0xf0);
  // One past the capacity: the offer does not wait for room, and the refusal is stored under the
  // root concerned.
  queue_mainline_announcement(running, late);
  EXPECT_EQ(running.announcement_errors->of(late), "Mainline announcement queue is full.");

  // The task's receiver gone: the next offer is refused as closed.
  holder_->given.queue.reset();
  const Bytes32 after = filled(0xf1);
  queue_mainline_announcement(running, after);
  EXPECT_EQ(running.announcement_errors->of(after), "Mainline announcement queue is closed.");
  // Without a sender (taken by a shutdown) nothing is recorded.
  running.announcement_queue.reset();
  queue_mainline_announcement(running, filled(0xf2));
  EXPECT_FALSE(running.announcement_errors->of(filled(0xf2)));
  dismantle(running);
}

TEST_F(BindDataEndpointTest, FailuresComeBeforeServingAndLeaveNothing) {
  // 4,097 records: refused before the DHT client or a socket exists.
  records::ProviderRecordStore too_many;
  // The bound is inclusive, which makes one record more than the limit.
  for (std::uint32_t i = 0; i <= data_plane::kMaxEntries; ++i) {
    Bytes32 root = filled(0x40);
    // Splits the counter into 64 endpoints per root: 4,095 becomes root 63 with endpoint 63, and
    // 4,096 becomes root 64 with endpoint 0. The pairs stay distinct and the values fit a byte.
    root[0] = static_cast<std::uint8_t>(i / 64);
    Bytes32 endpoint = filled(0x50);
    endpoint[0] = static_cast<std::uint8_t>(i % 64);
    too_many.records[root][endpoint] = record(root, endpoint);
  }
  auto refused = bind(too_many);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "invalid protocol object: provider record store has too many records");
  EXPECT_EQ(dht_->created.load(), 0);

  // A known port instead of 0, so that can_bind can ask about that same port after a failure.
  const std::uint16_t port = free_udp_port();
  services_.endpoint_options.ipv4 = udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
  dht_->failure = "no route to the bootstrap nodes";
  auto no_dht = bind({});
  ASSERT_FALSE(no_dht);
  EXPECT_EQ(no_dht.error().display(), "network error: no route to the bootstrap nodes");
  EXPECT_TRUE(can_bind(port));

  // The IPv4 socket binds, the IPv6 one cannot: the first is released with the error.
  dht_->failure.reset();
  boost::asio::io_context io;
  // Stays open during the binding below, which asks for exactly this address and port and so must
  // collide with it.
  udp::socket taken(io, udp::endpoint(boost::asio::ip::make_address("::1"), 0));
  services_.endpoint_options.ipv6 = taken.local_endpoint();
  auto no_socket = bind({});
  ASSERT_FALSE(no_socket);
  // The system's own error text follows the colon and varies, so just the start is compared.
  EXPECT_TRUE(no_socket.error().display().starts_with("network error: cannot bind the data-plane endpoint: "))
      << no_socket.error().display();
  EXPECT_TRUE(can_bind(port));
  // Covers the three failed bindings together: the holder task comes after the steps that can fail
  // here.
  EXPECT_EQ(holder_->started.load(), 0);
}

}  // namespace
}  // namespace ruded::app
