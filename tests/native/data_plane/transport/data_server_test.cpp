#include "native/data_plane/transport/data_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "native/async/runtime.hpp"
#include "native/data_plane/map_blob_store.hpp"
#include "native/data_plane/memory_stream.hpp"
#include "native/data_plane/transport/data_protocol.hpp"
#include "native/data_plane/transport/request_handler.hpp"
#include "native/encoding/base64.hpp"
#include "support/async_run.hpp"

namespace ruded::data_plane {
namespace {

using testing::memory_stream;
using testing::MemoryConnection;
using testing::StreamLog;

Bytes32 peer_id(std::uint8_t a, std::uint8_t b = 0) {
  Bytes32 id{};
  id.fill(9);
  id[0] = a;
  id[1] = b;
  return id;
}

Bytes probe_frame() {
  return frame(encode_data_request(Request{records::ProbeKey{peer_id(1), peer_id(2)}}).value()).value();
}

class DataServerTest : public ::testing::Test {
 protected:
  template <class T>
  T run(async::awaitable<T> task) {
    return ruded::testing::run_sync(runtime_, std::move(task));
  }
  std::future<Result<void>> serve(std::shared_ptr<DataConnection> connection) {
    return boost::asio::co_spawn(runtime_.executor(), serve_data_connection(context_, std::move(connection), timeouts_),
                                 boost::asio::use_future);
  }
  std::size_t peers() {
    return run([this]() -> async::awaitable<std::size_t> {
      auto peers = co_await context_.peer_connections->lock();
      co_return peers->size();
    }());
  }
  // Bounded: the peer entry is left by a short task of its own.
  void wait_until_no_peers() {
    for (int i = 0; i < 200 && peers() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  async::Runtime runtime_;
  DataServerContext context_ = data_plane_limits(std::make_shared<testing::MapBlobStore>());
  ServeTimeouts timeouts_{std::chrono::milliseconds(300), std::chrono::milliseconds(400)};
};

TEST_F(DataServerTest, ServesEveryStreamOfAConnection) {
  std::deque<DataStream> streams;
  std::vector<std::shared_ptr<StreamLog>> logs;
  for (int i = 0; i < 3; ++i) {
    auto [stream, log] = memory_stream(probe_frame());
    streams.push_back(std::move(stream));
    logs.push_back(log);
  }
  auto done = serve(std::make_shared<MemoryConnection>(peer_id(1), std::move(streams), /*closes=*/true));
  ASSERT_TRUE(done.get());
  const Bytes want = frame(encode_data_response(DataResponse{records::KeyCapability{false}}).value()).value();
  for (const auto& log : logs) EXPECT_EQ(log->written, want);
  wait_until_no_peers();
  EXPECT_EQ(peers(), 0U);
  EXPECT_EQ(context_.connection_admission->available(), kMaxServedConnections);
}

TEST_F(DataServerTest, TheSixtyFifthStreamOfAConnectionIsRefusedSilently) {
  std::deque<DataStream> streams;
  std::vector<std::shared_ptr<StreamLog>> logs;
  for (int i = 0; i < 65; ++i) {
    auto [stream, log] = memory_stream(Bytes{0, 0}, /*ends=*/false);  // stalls mid-header
    streams.push_back(std::move(stream));
    logs.push_back(log);
  }
  auto done = serve(std::make_shared<MemoryConnection>(peer_id(1), std::move(streams), /*closes=*/true));
  ASSERT_TRUE(done.get());
  const auto& refused = logs.back();
  EXPECT_TRUE(refused->written.empty());
  EXPECT_TRUE(refused->finished);
  EXPECT_TRUE(refused->stopped);
  // The 64 served ones ran into their exchange deadline: dropped with no answer.
  for (int i = 0; i < 64; ++i) {
    EXPECT_TRUE(logs[static_cast<std::size_t>(i)]->reset) << i;
    EXPECT_TRUE(logs[static_cast<std::size_t>(i)]->written.empty()) << i;
  }
  EXPECT_EQ(context_.stream_admission->available(), kMaxServedStreams);
}

TEST_F(DataServerTest, TwoConnectionsOfOnePeerShareItsSixtyFourStreams) {
  std::vector<std::shared_ptr<StreamLog>> logs;
  auto connection = [&](int count) {
    std::deque<DataStream> streams;
    for (int i = 0; i < count; ++i) {
      auto [stream, log] = memory_stream(Bytes{0}, /*ends=*/false);
      streams.push_back(std::move(stream));
      logs.push_back(log);
    }
    return std::make_shared<MemoryConnection>(peer_id(1), std::move(streams), /*closes=*/false);
  };
  auto first = serve(connection(40));
  auto second = serve(connection(40));
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  std::size_t refused = 0;
  for (const auto& log : logs) refused += log->finished && log->written.empty() ? 1 : 0;
  EXPECT_EQ(refused, 16U);
}

TEST_F(DataServerTest, ANinthConnectionOfOnePeerIsNotServed) {
  std::vector<std::future<Result<void>>> served;
  for (int i = 0; i < 8; ++i) {
    served.push_back(serve(std::make_shared<MemoryConnection>(peer_id(1), std::deque<DataStream>{}, false)));
  }
  for (int i = 0; i < 200 && context_.connection_admission->available() != kMaxServedConnections - 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto [stream, log] = memory_stream(probe_frame());
  std::deque<DataStream> streams;
  streams.push_back(std::move(stream));
  auto ninth = serve(std::make_shared<MemoryConnection>(peer_id(1), std::move(streams), true));
  ASSERT_EQ(ninth.wait_for(std::chrono::milliseconds(200)), std::future_status::ready);
  EXPECT_TRUE(ninth.get());
  EXPECT_TRUE(log->written.empty());  // never accepted
  EXPECT_EQ(peers(), 1U);
  // Another peer is served meanwhile.
  auto other = serve(std::make_shared<MemoryConnection>(peer_id(2), std::deque<DataStream>{}, true));
  EXPECT_TRUE(other.get());
  for (auto& f : served) EXPECT_TRUE(f.get());
  wait_until_no_peers();
  EXPECT_EQ(peers(), 0U);
}

TEST_F(DataServerTest, Connection257IsNotServed) {
  std::vector<std::future<Result<void>>> served;
  for (int i = 0; i < 256; ++i) {
    served.push_back(serve(std::make_shared<MemoryConnection>(
        peer_id(static_cast<std::uint8_t>(i / 8), static_cast<std::uint8_t>(i % 8)), std::deque<DataStream>{}, false)));
  }
  for (int i = 0; i < 500 && context_.connection_admission->available() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(context_.connection_admission->available(), 0U);
  auto [stream, log] = memory_stream(probe_frame());
  std::deque<DataStream> streams;
  streams.push_back(std::move(stream));
  auto refused = serve(std::make_shared<MemoryConnection>(peer_id(200), std::move(streams), true));
  EXPECT_TRUE(refused.get());
  EXPECT_TRUE(log->written.empty());
  for (auto& f : served) EXPECT_TRUE(f.get());
  EXPECT_EQ(context_.connection_admission->available(), kMaxServedConnections);
}

TEST(EndpointKeyTest, OnlyThePaddedBase64OfThirtyTwoBytes) {
  Bytes secret(32);
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(0xf0 + i);
  const std::string text = encoding::base64_encode(secret);
  ASSERT_EQ(text.size(), 44U);
  auto key = decode_endpoint_key(text);
  ASSERT_TRUE(key);
  EXPECT_EQ(Bytes(key->view().begin(), key->view().end()), secret);
  std::string url_safe = text;
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  ASSERT_NE(url_safe, text);
  const std::string refused[] = {
      text.substr(0, 43),                     // unpadded
      encoding::base64_encode(Bytes(31, 1)),  // 31 bytes
      encoding::base64_encode(Bytes(33, 1)),  // 33 bytes
      url_safe,                               // - and _
      " " + text + " ",                       // surrounding spaces
      "",                                     // empty
  };
  for (const auto& t : refused) {
    auto refused_key = decode_endpoint_key(t);
    ASSERT_FALSE(refused_key) << t;
    EXPECT_EQ(refused_key.error(), "Invalid data-plane endpoint key.") << t;
  }
}

}  // namespace
}  // namespace ruded::data_plane
