// The data plane's QUIC endpoint against a requester that never finishes its streams and
// ignores STOP_SENDING (so it never resets them): eight connections of one endpoint, 128
// streams each, every stream given 128 KiB to send. What the server holds of those bytes
// must stay within the bound quic_endpoint.hpp states, and a compliant requester on one of
// the loaded connections' neighbours is still answered. Then the other direction: a
// requester that asks for chunks and never reads the answers.
#include "native/data_plane/transport/quic_endpoint.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "native/async/runtime.hpp"
#include "native/crypto/sha256.hpp"
#include "native/data_plane/map_blob_store.hpp"
#include "native/data_plane/transport/data_protocol.hpp"
#include "native/data_plane/transport/data_protocol_router.hpp"
#include "native/data_plane/transport/data_server.hpp"
#include "support/async_run.hpp"

namespace ruded::data_plane {
namespace quic_hostile_requester_itest {

using boost::asio::ip::udp;
using namespace std::chrono_literals;

constexpr int kConnections = 8;
constexpr int kStreamsPerConnection = 128;
constexpr std::size_t kBytesPerStream = 128 * 1024;

crypto::SecretKey32 secret_of(std::uint8_t fill) {
  Bytes32 bytes{};
  bytes.fill(fill);
  return crypto::SecretKey32(bytes);
}

double status_mib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stod(line.substr(field.size())) / 1024.0;
  }
  return 0;
}

// What each hostile stream sends: a frame header claiming the largest request, then filler.
SharedBytes hostile_bytes() {
  Bytes bytes(kBytesPerStream, 0x42);
  bytes[0] = 0;
  bytes[1] = 1;
  bytes[2] = 0;
  bytes[3] = 0;
  return std::make_shared<const Bytes>(std::move(bytes));
}

async::awaitable<Result<Bytes>> exchange(QuicRequesterConnection& connection, Bytes request) {
  auto stream = co_await connection.open_stream();
  if (!stream) co_return std::unexpected(stream.error());
  if (auto ok = co_await stream->send->write(std::make_shared<const Bytes>(std::move(request))); !ok) {
    co_return std::unexpected(ok.error());
  }
  stream->send->finish_now();
  Bytes answer;
  std::array<std::uint8_t, 4096> buffer{};
  for (;;) {
    auto n = co_await stream->recv->read_some(buffer);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    answer.insert(answer.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return answer;
}

TEST(QuicHostileRequesterTest, StreamsThatNeverFinishHoldNoMoreThanTheStatedBound) {
  async::Runtime runtime;
  const auto run = [&runtime]<class T>(async::awaitable<T> task) {
    return ruded::testing::run_sync(runtime, std::move(task));
  };
  DataServerContext context = data_plane_limits(std::make_shared<testing::MapBlobStore>());
  QuicEndpointOptions options;
  options.ipv4 = udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
  options.ipv6.reset();
  auto endpoint = QuicEndpoint::bind(runtime.executor(), secret_of(7), options);
  ASSERT_TRUE(endpoint) << endpoint.error().display();
  auto router = register_data_protocol(runtime.executor(), *endpoint, context);
  const udp::endpoint server = (*endpoint)->local_endpoints().front();
  const Bytes probe = frame(encode_data_request(Request{records::ProbeKey{Bytes32{1}, Bytes32{2}}}).value()).value();
  const Bytes answered = frame(encode_data_response(DataResponse{records::KeyCapability{false}}).value()).value();

  QuicRequesterOptions hostile_options;
  hostile_options.ignore_stop_sending = true;
  std::vector<std::shared_ptr<QuicRequesterConnection>> hostile;
  for (int i = 0; i < kConnections; ++i) {
    auto connection = run(connect_requester(secret_of(9), server, (*endpoint)->endpoint_id(), hostile_options));
    ASSERT_TRUE(connection) << connection.error().display();
    hostile.push_back(*connection);
  }
  auto neighbour = run(connect_requester(secret_of(10), server, (*endpoint)->endpoint_id()));
  ASSERT_TRUE(neighbour) << neighbour.error().display();
  auto warm = run(exchange(**neighbour, probe));
  ASSERT_TRUE(warm) << warm.error().display();
  for (int i = 0; i < 200 && context.connection_admission->available() != kMaxServedConnections - kConnections - 1;
       ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(context.connection_admission->available(), kMaxServedConnections - kConnections - 1);

  std::this_thread::sleep_for(100ms);
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";  // the peak resident size starts again from now
  }
  const double idle_mib = status_mib("VmRSS:");
  const std::uint64_t ignored_before = ignored_stop_sending_frames();

  const SharedBytes bytes = hostile_bytes();
  std::vector<DataStream> streams;
  for (auto& connection : hostile) {
    for (int s = 0; s < kStreamsPerConnection; ++s) {
      auto stream = run(connection->open_stream());
      ASSERT_TRUE(stream) << stream.error().display();
      ASSERT_TRUE(run(stream->send->write(bytes)));
      streams.push_back(std::move(*stream));
    }
  }
  // Every stream is refused or answered and stopped; the requester ignores each stop.
  constexpr auto kStreams = static_cast<std::uint64_t>(kConnections * kStreamsPerConnection);
  for (int i = 0; i < 400 && (ignored_stop_sending_frames() - ignored_before < kStreams ||
                              context.stream_admission->available() != kMaxServedStreams);
       ++i) {
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_GE(ignored_stop_sending_frames() - ignored_before, kStreams) << "stream permits free: " << context.stream_admission->available();
  std::this_thread::sleep_for(500ms);  // what the streams could still send has arrived
  const double held_mib = status_mib("VmHWM:") - idle_mib;

  // The compliant neighbour is served while the hostile streams stay open.
  auto answer = run(exchange(**neighbour, probe));
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(*answer, answered);

  const double bound_mib = static_cast<double>(kConnections * kQuicPeerHeldBytesPerConnection) / (1024.0 * 1024.0);
  EXPECT_LE(held_mib, bound_mib) << "the server held " << held_mib << " MiB above idle";
  std::printf("held %.1f MiB above idle (bound %.1f MiB) for %d streams\n", held_mib, bound_mib,
              kConnections * kStreamsPerConnection);

  streams.clear();
  hostile.clear();
  neighbour->reset();
  EXPECT_TRUE(run(router->shutdown()));
  run((*endpoint)->close());
}

// Two rounds of 64 streams (all that one connection is served at once), each asking for a
// 64 KiB chunk and never reading a byte of the answer, with a window of 1 KiB a stream: the
// answers wait unsent. While their exchanges run the server holds at most its stated answer
// bound; once the exchange deadline has passed it holds none of them, and the streams'
// credit is back, so the second round is served as the first was.
TEST(QuicHostileRequesterTest, AnswersThatAreNeverReadAreDroppedAtTheExchangeDeadline) {
  async::Runtime runtime;
  const auto run = [&runtime]<class T>(async::awaitable<T> task) {
    return ruded::testing::run_sync(runtime, std::move(task));
  };
  auto store = std::make_shared<testing::MapBlobStore>();
  const Bytes blob(256 * 1024, 0x5a);
  const Bytes32 blob_id = crypto::sha256(blob);
  Bytes32 root{};
  root.fill(0xaa);
  store->add(blob_id, blob);
  DataServerContext context = data_plane_limits(store);
  run([&]() -> async::awaitable<void> {
    auto authorized = co_await context.authorized_blobs->lock();
    (*authorized)[root].insert(blob_id);
  }());
  QuicEndpointOptions options;
  options.ipv4 = udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
  options.ipv6.reset();
  auto endpoint = QuicEndpoint::bind(runtime.executor(), secret_of(7), options);
  ASSERT_TRUE(endpoint) << endpoint.error().display();
  const ServeTimeouts timeouts{std::chrono::seconds(30), std::chrono::seconds(2)};
  auto router = register_data_protocol(runtime.executor(), *endpoint, context, timeouts);
  const udp::endpoint server = (*endpoint)->local_endpoints().front();

  constexpr std::uint64_t kChunk = 64 * 1024;
  constexpr int kStreams = static_cast<int>(kMaxConnectionStreams);
  QuicRequesterOptions hostile_options;
  hostile_options.ignore_stop_sending = true;
  hostile_options.stream_receive_window = 1'024;
  auto hostile = run(connect_requester(secret_of(9), server, (*endpoint)->endpoint_id(), hostile_options));
  ASSERT_TRUE(hostile) << hostile.error().display();

  std::vector<DataStream> streams;
  for (int round = 0; round < 2; ++round) {
    for (int s = 0; s < kStreams; ++s) {
      const std::uint64_t start = static_cast<std::uint64_t>(s % 4) * kChunk;
      const records::FetchChunk fetch{root, blob_id, blob.size(), {1, {start, start + kChunk}}};
      auto stream = run((*hostile)->open_stream());
      ASSERT_TRUE(stream) << stream.error().display();
      ASSERT_TRUE(run(stream->send->write(
          std::make_shared<const Bytes>(frame(encode_data_request(Request{fetch}).value()).value()))));
      stream->send->finish_now();
      streams.push_back(std::move(*stream));
    }
    // Every answer is built and waits for a window the requester never opens.
    std::uint64_t held = 0;
    for (int i = 0; i < 400 && (held < kStreams * kChunk ||
                                context.stream_admission->available() != kMaxServedStreams - kStreams);
         ++i) {
      std::this_thread::sleep_for(5ms);
      held = (*endpoint)->held_send_bytes();
    }
    EXPECT_GE(held, kStreams * kChunk) << "round " << round;
    EXPECT_LE(held, kQuicPeerAnswerBytesPerConnection) << "round " << round;
    EXPECT_EQ(context.stream_admission->available(), kMaxServedStreams - kStreams) << "round " << round;
    // The exchange deadline ends every one of them.
    for (int i = 0; i < 400 && context.stream_admission->available() != kMaxServedStreams; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(context.stream_admission->available(), kMaxServedStreams) << "round " << round;
    for (int i = 0; i < 100 && (*endpoint)->held_send_bytes() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ((*endpoint)->held_send_bytes(), 0U) << "round " << round;
  }

  streams.clear();
  hostile->reset();
  EXPECT_TRUE(run(router->shutdown()));
  run((*endpoint)->close());
}

}  // namespace quic_hostile_requester_itest
}  // namespace ruded::data_plane
