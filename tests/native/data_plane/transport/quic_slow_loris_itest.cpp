// The data plane's QUIC endpoint under a slow-loris: 32 endpoint IDs × 8 connections, each
// connection opening a new stream every 200 ms and sending one byte on each of its streams
// every 300 ms, never a whole request, and reconnecting whenever a connection ends. The
// server's bounds are shortened ten times with them (a stream's request within 500 ms, a
// connection's wait for its next completed request 3 s). Beside it a fresh requester makes
// eight chunk requests, each on a new connection, and each must be answered within 2 s.
//
// Once with the attacker and the requester on one address, where the requester gets in by
// the give-way rule (the attacker fills its address's share), once on two (127.0.0.2 and
// 127.0.0.3), where the share leaves the requester's address free.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "native/async/deadline.hpp"
#include "native/async/runtime.hpp"
#include "native/async/task_set.hpp"
#include "native/crypto/sha256.hpp"
#include "native/data_plane/map_blob_store.hpp"
#include "native/data_plane/transport/data_protocol.hpp"
#include "native/data_plane/transport/data_protocol_router.hpp"
#include "native/data_plane/transport/data_server.hpp"
#include "native/data_plane/transport/quic_endpoint.hpp"
#include "support/async_run.hpp"

namespace ruded::data_plane {
namespace quic_slow_loris_itest {

using boost::asio::ip::udp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kIdentities = 32;
constexpr int kConnectionsPerIdentity = 8;
constexpr auto kNewStreamEvery = 200ms;
constexpr auto kByteEvery = 300ms;
// Each slot waits 0.5 to 1.5 s before it connects again, on its own clock, as independent
// attacking hosts would.
constexpr auto kReconnectAfter = 500ms;
constexpr int kRequests = 8;
constexpr auto kRequestBound = 2s;
constexpr std::uint64_t kChunk = 64 * 1024;

crypto::SecretKey32 secret_of(std::uint32_t n) {
  Bytes32 bytes{};
  bytes.fill(0x33);
  bytes[0] = static_cast<std::uint8_t>(n);
  bytes[1] = static_cast<std::uint8_t>(n >> 8);
  return crypto::SecretKey32(bytes);
}

async::awaitable<void> sleep_for(Clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// What the trickling streams send, a byte at a time: a frame header claiming 256 bytes, then
// filler; never enough to complete it at this pace.
std::uint8_t loris_byte(std::size_t position) {
  constexpr std::array<std::uint8_t, 4> kHeader{0, 0, 1, 0};
  return position < kHeader.size() ? kHeader[position] : std::uint8_t{0x42};
}

struct Trickle {
  DataStream stream;
  std::size_t sent = 0;
};

struct Attack {
  udp::endpoint server;
  Bytes32 server_id;
  boost::asio::ip::address from;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> connections{0};  // handshakes completed
};

// One of the attacker's connection slots: connect, trickle, and start again when it ends.
async::awaitable<void> loris(Attack& attack, std::uint32_t slot) {
  const std::uint32_t identity = slot / kConnectionsPerIdentity;
  QuicRequesterOptions options;
  options.local_address = attack.from;
  const crypto::SecretKey32 secret = secret_of(identity);
  std::minstd_rand jitter(slot + 1);
  while (!attack.stop.load()) {
    auto connection = co_await connect_requester(secret, attack.server, attack.server_id, options);
    if (!connection) {
      co_await sleep_for(kReconnectAfter + std::chrono::milliseconds(jitter() % 1000));
      continue;
    }
    attack.connections.fetch_add(1);
    std::vector<Trickle> streams;
    auto next_stream = Clock::now();
    auto next_byte = Clock::now() + kByteEvery;
    bool alive = true;
    while (alive && !attack.stop.load()) {
      if (Clock::now() >= next_stream) {
        next_stream += kNewStreamEvery;
        auto opened = co_await async::with_deadline((*connection)->open_stream(), 100ms);
        if (opened && !*opened) alive = false;  // the connection is gone
        if (opened && *opened) streams.push_back(Trickle{std::move(**opened), 0});
      }
      if (Clock::now() >= next_byte) {
        next_byte += kByteEvery;
        std::vector<Trickle> still;
        for (auto& t : streams) {
          auto one = std::make_shared<const Bytes>(Bytes{loris_byte(t.sent)});
          if (co_await t.stream.send->write(one)) {
            ++t.sent;
            still.push_back(std::move(t));
          }
        }
        streams = std::move(still);
      }
      co_await sleep_for(std::min(next_stream, next_byte) - Clock::now());
    }
    streams.clear();
    co_await (*connection)->close();
    connection->reset();
    co_await sleep_for(kReconnectAfter + std::chrono::milliseconds(jitter() % 1000));
  }
}

struct Fixture {
  Fixture() {
    blob.resize(4 * kChunk);
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 31 + 7);
    blob_id = crypto::sha256(blob);
    root.fill(0xaa);
    auto store = std::make_shared<testing::MapBlobStore>();
    store->add(blob_id, blob);
    context = data_plane_limits(store);
  }
  Bytes blob;
  Bytes32 blob_id{};
  Bytes32 root{};
  DataServerContext context;
};

// One chunk request on a new connection; true when the chunk came back whole.
async::awaitable<bool> fetch_chunk(const Fixture& f, udp::endpoint server, Bytes32 server_id,
                                   boost::asio::ip::address from, std::uint64_t index) {
  QuicRequesterOptions options;
  options.local_address = from;
  auto connection = co_await connect_requester(secret_of(1000), server, server_id, options);
  if (!connection) {
    std::printf("connect failed: %s\n", connection.error().display().c_str());
    co_return false;
  }
  const std::uint64_t start = (index % 4) * kChunk;
  const records::FetchChunk fetch{
      f.root, f.blob_id, f.blob.size(), {static_cast<std::uint32_t>(index % 4), {start, start + kChunk}}};
  bool ok = false;
  auto stream = co_await (*connection)->open_stream();
  if (!stream) std::printf("open failed: %s\n", stream.error().display().c_str());
  if (stream) {
    auto request = std::make_shared<const Bytes>(frame(encode_data_request(Request{fetch}).value()).value());
    if (co_await stream->send->write(request)) {
      stream->send->finish_now();
      Bytes answer;
      std::array<std::uint8_t, 16384> buffer{};
      for (;;) {
        auto n = co_await stream->recv->read_some(buffer);
        if (!n || *n == 0) break;
        answer.insert(answer.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      const Bytes want = chunk_response_frame(ByteView(f.blob).subspan(static_cast<std::size_t>(start), kChunk));
      ok = answer == want;
      if (!ok) std::printf("answer of %zu bytes\n", answer.size());
    }
  }
  co_await (*connection)->close();
  co_return ok;
}

void run_case(const std::string& attacker_address, const std::string& requester_address) {
  async::Runtime server_runtime;
  async::Runtime attack_runtime;
  Fixture f;
  ruded::testing::run_sync(server_runtime, [&]() -> async::awaitable<void> {
    auto authorized = co_await f.context.authorized_blobs->lock();
    (*authorized)[f.root].insert(f.blob_id);
  }());
  QuicEndpointOptions options;
  options.ipv4 = udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
  options.ipv6.reset();
  Bytes32 key{};
  key.fill(7);
  auto endpoint = QuicEndpoint::bind(server_runtime.executor(), crypto::SecretKey32(key), options);
  ASSERT_TRUE(endpoint) << endpoint.error().display();
  ServeTimeouts timeouts;
  timeouts.stream_accept = 3s;
  timeouts.stream_exchange = 5s;
  timeouts.request_read = 500ms;
  auto router = register_data_protocol(server_runtime.executor(), *endpoint, f.context, timeouts);

  Attack attack;
  attack.server = (*endpoint)->local_endpoints().front();
  attack.server_id = (*endpoint)->endpoint_id();
  attack.from = boost::asio::ip::make_address(attacker_address);
  auto attackers = std::make_unique<async::TaskSet>(attack_runtime.executor());
  for (std::uint32_t i = 0; i < kIdentities * kConnectionsPerIdentity; ++i) {
    attackers->spawn(loris(attack, i));
  }
  // The attacker holds every place its address may have.
  for (int i = 0; i < 300 && f.context.peer_connections->served() < kMaxSourceConnections; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(f.context.peer_connections->served(), kMaxSourceConnections);
  // Trickling streams on every connection, and the first wave of reconnections over.
  std::this_thread::sleep_for(3s);

  int answered = 0;
  for (int r = 0; r < kRequests; ++r) {
    const auto started = Clock::now();
    auto fetched = boost::asio::co_spawn(
        attack_runtime.executor(),
        fetch_chunk(f, attack.server, attack.server_id, boost::asio::ip::make_address(requester_address),
                    static_cast<std::uint64_t>(r)),
        boost::asio::use_future);
    const bool in_time = fetched.wait_for(kRequestBound) == std::future_status::ready;
    const bool ok = in_time && fetched.get();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    EXPECT_TRUE(ok) << "request " << r << " after " << took.count() << " ms";
    if (!in_time) fetched.wait();
    answered += ok ? 1 : 0;
    std::this_thread::sleep_for(250ms);
  }
  std::printf(
      "%d of %d answered; attacker handshakes %llu, connections that gave way %llu, streams that gave way %llu, "
      "served now %zu\n",
      answered, kRequests, static_cast<unsigned long long>(attack.connections.load()),
      static_cast<unsigned long long>(f.context.peer_connections->gave_way()),
      static_cast<unsigned long long>(f.context.pending_streams->gave_way()), f.context.peer_connections->served());

  attack.stop.store(true);
  attackers->cancel_all();
  ruded::testing::run_sync(attack_runtime, attackers->wait_all());
  attackers.reset();
  EXPECT_TRUE(ruded::testing::run_sync(server_runtime, router->shutdown()));
  ruded::testing::run_sync(server_runtime, (*endpoint)->close());
}

TEST(QuicSlowLorisTest, AFreshRequesterOnTheAttackersAddressIsAnsweredWithinTwoSecondsEachTime) {
  run_case("127.0.0.1", "127.0.0.1");
}

TEST(QuicSlowLorisTest, AFreshRequesterOnAnotherAddressIsAnsweredWithinTwoSecondsEachTime) {
  run_case("127.0.0.2", "127.0.0.3");
}

}  // namespace quic_slow_loris_itest
}  // namespace ruded::data_plane
