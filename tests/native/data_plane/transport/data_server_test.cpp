/*
 * Drives serve_data_connection with in-memory connections and checks its admission limits, its
 * deadlines and which connection or stream gives way when a limit is full. A test builds streams
 * with memory_stream, hands them to a connection object and starts it with serve, which runs on
 * the fixture's runtime while the test thread watches. What the server did to a stream is read
 * from the StreamLog that was returned beside it. Connections of one test share a single
 * DataServerContext, so filling a limit with some of them affects the next. Since two threads are
 * involved, tests poll for a state, within a bound, before they assert on it. The closing test
 * needs none of this and checks the text form of an endpoint key.
 */
#include "native/data_plane/transport/data_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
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

// Bytes 2 to 31 stay 9, so even peer_id(0, 0) is not all zero. Two IDs differ exactly when a or b
// differs, which the tests use to spread connections over many peers or to pile them onto one.
Bytes32 peer_id(std::uint8_t a, std::uint8_t b = 0) {
  Bytes32 id{};
  id.fill(9);
  id[0] = a;
  id[1] = b;
  return id;
}

// The tests expect KeyCapability{false} as the answer to this request, so a served stream can be
// compared byte for byte. A failed encoding would throw from value() and fail the test at once.
Bytes probe_frame() {
  return frame(encode_data_request(Request{records::ProbeKey{peer_id(1), peer_id(2)}}).value()).value();
}

class DataServerTest : public ::testing::Test {
 protected:
  template <class T>
  T run(async::awaitable<T> task) {
    return ruded::testing::run_sync(runtime_, std::move(task));
  }
  // Starts serving on the runtime and returns without waiting. The future becomes ready when the
  // whole connection has been served, and get() rethrows an exception that left the coroutine.
  // Tests that need other timeouts set timeouts_ before their first call.
  std::future<Result<void>> serve(std::shared_ptr<DataConnection> connection) {
    return boost::asio::co_spawn(runtime_.executor(), serve_data_connection(context_, std::move(connection), timeouts_),
                                 boost::asio::use_future);
  }
  // Counts peers, not connections: eight connections of one endpoint ID make this 1.
  std::size_t peers() { return context_.peer_connections->peers(); }
  // Bounded: the peer entry is left by a short task of its own.
  static void wait_until_answered(const std::vector<std::shared_ptr<StreamLog>>& logs) {
    // Each log is polled up to 1000 times at 2 ms, so about two seconds. Running out is not
    // reported here; the caller's own assertions then fail.
    for (const auto& log : logs) {
      for (int i = 0; i < 1000; ++i) {
        {
          // The lock is released at the inner brace, before the sleep, so the serving side can
          // write to the log between two polls.
          std::lock_guard lock(log->mutex);
          if (log->finished) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
  }
  // Gives up after 200 polls of 5 ms, about one second. Callers assert on peers() or on the free
  // permits afterwards, because this returns in either case.
  void wait_until_no_peers() {
    for (int i = 0; i < 200 && peers() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  async::Runtime runtime_;
  // Holds the permits and counters that all connections of a test share. The store is empty, as
  // these tests only probe for a key.
  DataServerContext context_ = data_plane_limits(std::make_shared<testing::MapBlobStore>());
  // The first value is stream_accept, the 300 ms that the timing tests below count with. Tests
  // that must keep connections open raise it to 30 seconds, since otherwise the places they fill
  // would become free again during the test.
  ServeTimeouts timeouts_{std::chrono::milliseconds(300), std::chrono::milliseconds(400)};
};

TEST_F(DataServerTest, ServesEveryStreamOfAConnection) {
  std::deque<DataStream> streams;
  std::vector<std::shared_ptr<StreamLog>> logs;
  for (int i = 0; i < 3; ++i) {
    auto [stream, log] = memory_stream(probe_frame());
    // The server gets the stream, while the log stays shared with the test and remains readable
    // after the stream is gone.
    streams.push_back(std::move(stream));
    logs.push_back(log);
  }
  auto done = serve(std::make_shared<MemoryConnection>(peer_id(1), std::move(streams), /*closes=*/true));
  // The logs are read without their mutex below, which relies on the streams being finished when
  // the connection's future is ready.
  ASSERT_TRUE(done.get());
  const Bytes want = frame(encode_data_response(DataResponse{records::KeyCapability{false}}).value()).value();
  for (const auto& log : logs) EXPECT_EQ(log->written, want);
  wait_until_no_peers();
  EXPECT_EQ(peers(), 0U);
  // A permit that was not given back would lower this count for every later connection.
  EXPECT_EQ(context_.connection_admission->available(), kMaxServedConnections);
}

// A connection may have 64 streams in service. The streams are offered in order and none of the
// first 64 completes, so the one at index 64 finds no slot. Its end differs from theirs: it is
// finished and stopped, whereas they are reset at their deadline.
TEST_F(DataServerTest, TheSixtyFifthStreamOfAConnectionIsRefusedSilently) {
  std::deque<DataStream> streams;
  std::vector<std::shared_ptr<StreamLog>> logs;
  for (int i = 0; i < 65; ++i) {
    // The length prefix has four bytes and only two come, so the server keeps waiting for the rest
    // and the stream holds its slot.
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

// The limit of 64 streams belongs to the peer and not to the single connection: 40 + 40 = 80
// streams, so 80 - 64 = 16 are refused. Which of the two connections they fall on depends on how
// the two are interleaved, so the test counts over both.
TEST_F(DataServerTest, TwoConnectionsOfOnePeerShareItsSixtyFourStreams) {
  std::vector<std::shared_ptr<StreamLog>> logs;
  // Captures logs by reference, so the streams of both calls end up in one list. The connection
  // does not close by itself and is ended by the server once stream_accept has passed.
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
  // Finished with nothing written marks a refusal. An admitted stream that stalls is reset instead
  // and does not count here.
  for (const auto& log : logs) refused += log->finished && log->written.empty() ? 1 : 0;
  EXPECT_EQ(refused, 16U);
}

// A connection that has completed a request keeps its place, so with eight of them the ninth of
// the same peer has nobody to displace. Its refusal is a normal return and not an error, and its
// stream is never taken.
TEST_F(DataServerTest, ANinthConnectionOfOnePeerIsNotServedWhileTheEightHaveEachCompletedARequest) {
  // With the usual 300 ms the eight could end before the ninth arrives, and it would be served.
  timeouts_.stream_accept = std::chrono::seconds(30);
  std::vector<std::shared_ptr<MemoryConnection>> eight;
  std::vector<std::shared_ptr<StreamLog>> logs;
  std::vector<std::future<Result<void>>> served;
  for (int i = 0; i < 8; ++i) {
    auto [stream, log] = memory_stream(probe_frame());
    logs.push_back(log);
    std::deque<DataStream> streams;
    streams.push_back(std::move(stream));
    eight.push_back(std::make_shared<MemoryConnection>(peer_id(1), std::move(streams), false));
    served.push_back(serve(eight.back()));
  }
  // Needed before the ninth starts: until its request is completed, one of the eight could still
  // give way.
  wait_until_answered(logs);
  auto [stream, log] = memory_stream(probe_frame());
  std::deque<DataStream> streams;
  streams.push_back(std::move(stream));
  auto ninth = serve(std::make_shared<MemoryConnection>(peer_id(1), std::move(streams), true));
  // The short wait shows that the ninth is turned away at once and does not queue for a place.
  ASSERT_EQ(ninth.wait_for(std::chrono::milliseconds(200)), std::future_status::ready);
  EXPECT_TRUE(ninth.get());
  EXPECT_TRUE(log->written.empty());  // never accepted
  EXPECT_EQ(peers(), 1U);
  // Another peer is served meanwhile.
  auto other = serve(std::make_shared<MemoryConnection>(peer_id(2), std::deque<DataStream>{}, true));
  EXPECT_TRUE(other.get());
  // The eight would otherwise stay for their 30 seconds, and get() below would block that long.
  for (auto& connection : eight) connection->close_now();
  for (auto& f : served) EXPECT_TRUE(f.get());
  wait_until_no_peers();
  EXPECT_EQ(peers(), 0U);
}

TEST_F(DataServerTest, Connection257IsNotServedWhileTheOthersHaveEachCompletedARequest) {
  timeouts_.stream_accept = std::chrono::seconds(30);
  std::vector<std::shared_ptr<MemoryConnection>> connections;
  std::vector<std::shared_ptr<StreamLog>> logs;
  std::vector<std::future<Result<void>>> served;
  // Fills the overall limit without exceeding a smaller one. The pair (i / 8, i % 8) is different
  // for each i, from (0, 0) to (31, 7), so each peer has one connection. The address changes every
  // 64 connections, which gives four sources with 64 each.
  for (int i = 0; i < 256; ++i) {
    auto [stream, log] = memory_stream(probe_frame());
    logs.push_back(log);
    std::deque<DataStream> streams;
    streams.push_back(std::move(stream));
    connections.push_back(std::make_shared<MemoryConnection>(
        peer_id(static_cast<std::uint8_t>(i / 8), static_cast<std::uint8_t>(i % 8)), std::move(streams), false,
        boost::asio::ip::make_address("10.0.0." + std::to_string(1 + i / 64))));
    served.push_back(serve(connections.back()));
  }
  wait_until_answered(logs);
  // Makes sure the overall limit is really full, as the refusal below would prove nothing
  // otherwise.
  ASSERT_EQ(context_.connection_admission->available(), 0U);
  auto [stream, log] = memory_stream(probe_frame());
  std::deque<DataStream> streams;
  streams.push_back(std::move(stream));
  // A fresh peer from a fresh address, so only the overall count can be the reason for the
  // refusal.
  auto refused = serve(std::make_shared<MemoryConnection>(peer_id(200), std::move(streams), true,
                                                          boost::asio::ip::make_address("10.0.1.1")));
  EXPECT_TRUE(refused.get());
  EXPECT_TRUE(log->written.empty());
  for (auto& connection : connections) connection->close_now();
  for (auto& f : served) EXPECT_TRUE(f.get());
  EXPECT_EQ(context_.connection_admission->available(), kMaxServedConnections);
}

// Every count that can be full: the idle connections filling it never completed a request,
// so the oldest of them gives way and the newcomer's request is answered.
TEST_F(DataServerTest, ConnectionsThatNeverCompletedARequestGiveWayAtEveryCount) {
  timeouts_.stream_accept = std::chrono::seconds(30);
  // One row describes how to fill a limit: idle connections are made, and the two functions give
  // the endpoint ID and source address of connection i. The newcomer is chosen so that it meets
  // only the limit named by the row.
  struct Case {
    const char* name;
    int idle;
    std::function<Bytes32(int)> peer;
    std::function<std::string(int)> address;
    Bytes32 newcomer_peer;
    std::string newcomer_address;
  };
  // The total row varies both peer and address; the endpoint row keeps one peer but brings the
  // newcomer from another address; the source rows keep one source but use different peers. In the
  // IPv6 row the addresses differ only after the fourth group, so they share a /64 and count as
  // one source. The digits of i + 1 are read as hexadecimal there, which still gives a different
  // address for each i.
  const std::vector<Case> cases = {
      {"in all", 256, [](int i) { return peer_id(static_cast<std::uint8_t>(i / 8), static_cast<std::uint8_t>(i % 8)); },
       [](int i) { return "10.0.0." + std::to_string(1 + i / 64); }, peer_id(200), "10.0.1.1"},
      {"per endpoint ID", 8, [](int) { return peer_id(1); }, [](int) { return std::string("10.0.0.1"); }, peer_id(1),
       "10.0.0.2"},
      {"per source", static_cast<int>(kMaxSourceConnections),
       [](int i) { return peer_id(static_cast<std::uint8_t>(i / 8), static_cast<std::uint8_t>(i % 8)); },
       [](int) { return std::string("10.0.0.1"); }, peer_id(200), "10.0.0.1"},
      {"per source, IPv6 /64", static_cast<int>(kMaxSourceConnections),
       [](int i) { return peer_id(static_cast<std::uint8_t>(i / 8), static_cast<std::uint8_t>(i % 8)); },
       [](int i) { return "2001:db8:1:2::" + std::to_string(i + 1); }, peer_id(200), "2001:db8:1:2:ffff::9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<MemoryConnection>> idle;
    std::vector<std::future<Result<void>>> served;
    for (int i = 0; i < c.idle; ++i) {
      // No streams and no closing: the connection takes a place and never completes a request,
      // which makes it a candidate for giving way.
      idle.push_back(std::make_shared<MemoryConnection>(c.peer(i), std::deque<DataStream>{}, false,
                                                        boost::asio::ip::make_address(c.address(i))));
      served.push_back(serve(idle.back()));
      // In order, so the first is the oldest.
      for (int w = 0; w < 200 && context_.peer_connections->served() != static_cast<std::size_t>(i + 1); ++w) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    // The wait above is bounded and silent, so this is where a connection that was not admitted
    // shows.
    ASSERT_EQ(context_.peer_connections->served(), static_cast<std::size_t>(c.idle));
    auto [stream, log] = memory_stream(probe_frame());
    std::deque<DataStream> streams;
    streams.push_back(std::move(stream));
    auto newcomer = std::make_shared<MemoryConnection>(c.newcomer_peer, std::move(streams), false,
                                                       boost::asio::ip::make_address(c.newcomer_address));
    auto answered = serve(newcomer);
    wait_until_answered({log});
    EXPECT_EQ(log->written, frame(encode_data_response(DataResponse{records::KeyCapability{false}}).value()).value());
    EXPECT_TRUE(idle.front()->closed());  // the oldest gave way
    ASSERT_EQ(served.front().wait_for(std::chrono::seconds(1)), std::future_status::ready);
    EXPECT_TRUE(served.front().get());
    // Exactly one place was needed, so the other idle connections must be untouched.
    for (std::size_t i = 1; i < idle.size(); ++i) EXPECT_FALSE(idle[i]->closed()) << i;
    // One left and one came, so the number served is still the limit.
    EXPECT_EQ(context_.peer_connections->served(), static_cast<std::size_t>(c.idle));
    EXPECT_EQ(context_.peer_connections->gave_way(), 1U);
    // Once proven, the newcomer stays when the next one arrives: the next oldest idle goes.
    auto next = serve(std::make_shared<MemoryConnection>(c.newcomer_peer, std::deque<DataStream>{}, true,
                                                         boost::asio::ip::make_address(c.newcomer_address)));
    // This connection brings no streams and closes by itself, so its future becomes ready once it
    // has been let in and has ended.
    EXPECT_TRUE(next.get());
    EXPECT_FALSE(newcomer->closed());
    if (idle.size() > 1) {
      EXPECT_TRUE(idle[1]->closed());
    }
    newcomer->close_now();
    for (auto& connection : idle) connection->close_now();
    EXPECT_TRUE(answered.get());
    // Starts at 1 because the result of served.front() was already taken, and a future's get()
    // works only once.
    for (std::size_t i = 1; i < served.size(); ++i) EXPECT_TRUE(served[i].get());
    wait_until_no_peers();
    EXPECT_EQ(context_.connection_admission->available(), kMaxServedConnections);
    // Each row needs fresh counters, since gave_way() is compared with 1. The replacement comes
    // after the connections have ended and their peer entries are gone, so nothing still uses the
    // old context.
    context_ = data_plane_limits(std::make_shared<testing::MapBlobStore>());
  }
}

// One address's connections share 64 places, whatever their endpoint IDs; other addresses
// are served beside them.
TEST_F(DataServerTest, OneSourceHasSixtyFourPlaces) {
  timeouts_.stream_accept = std::chrono::seconds(30);
  std::vector<std::shared_ptr<StreamLog>> logs;
  std::vector<std::shared_ptr<MemoryConnection>> proven;
  std::vector<std::future<Result<void>>> served;
  // Each connection has its own endpoint ID, so the limit of eight per peer is never met and only
  // the shared address counts.
  for (std::uint32_t i = 0; i < kMaxSourceConnections; ++i) {
    auto [stream, log] = memory_stream(probe_frame());
    logs.push_back(log);
    std::deque<DataStream> streams;
    streams.push_back(std::move(stream));
    proven.push_back(std::make_shared<MemoryConnection>(peer_id(static_cast<std::uint8_t>(i)), std::move(streams),
                                                        false, boost::asio::ip::make_address("::ffff:10.0.0.1")));
    served.push_back(serve(proven.back()));
  }
  wait_until_answered(logs);
  // The IPv4-mapped form counts as the IPv4 address.
  auto refused = serve(std::make_shared<MemoryConnection>(peer_id(100), std::deque<DataStream>{}, false,
                                                          boost::asio::ip::make_address("10.0.0.1")));
  // All places of this address are held by connections that completed a request, so none gives way
  // and the refusal comes promptly.
  ASSERT_EQ(refused.wait_for(std::chrono::milliseconds(500)), std::future_status::ready);
  EXPECT_TRUE(refused.get());
  auto elsewhere = std::make_shared<MemoryConnection>(peer_id(100), std::deque<DataStream>{}, false,
                                                      boost::asio::ip::make_address("10.0.0.2"));
  auto other = serve(elsewhere);
  // Here the timeout is the success: a refused connection would have been ready by then.
  EXPECT_EQ(other.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);  // being served
  EXPECT_EQ(context_.peer_connections->served(), kMaxSourceConnections + 1);
  elsewhere->close_now();
  for (auto& connection : proven) connection->close_now();
  EXPECT_TRUE(other.get());
  for (auto& f : served) EXPECT_TRUE(f.get());
}

// A connection whose streams each trickle a byte and never complete a request: each stream
// is reset at the request bound, and the connection ends when stream_accept has passed
// since its admission, however often new streams come.
TEST_F(DataServerTest, TricklingStreamsDoNotKeepAConnectionServed) {
  // Offers a new stream every 40 ms without end, each with a single byte. close_now does nothing,
  // so the connection can end only through the server's own deadline.
  class Trickling final : public DataConnection {
   public:
    [[nodiscard]] Bytes32 remote_endpoint_id() const override { return peer_id(1); }
    [[nodiscard]] boost::asio::ip::address remote_address() const override {
      return boost::asio::ip::make_address("10.0.0.1");
    }
    void close_now() override {}
    async::awaitable<std::optional<DataStream>> accept_stream() override {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(40));
      co_await timer.async_wait(boost::asio::use_awaitable);
      auto [stream, log] = memory_stream(Bytes{0}, /*ends=*/false);
      // accept_stream runs on the runtime while the test thread reads logs later, so both take
      // this mutex. No co_await follows while it is held.
      std::lock_guard lock(mutex);
      logs.push_back(log);
      co_return std::optional<DataStream>(std::move(stream));
    }
    std::mutex mutex;
    std::vector<std::shared_ptr<StreamLog>> logs;
  };
  // Shorter than stream_accept, so the first streams are already reset while new ones are still
  // being accepted.
  timeouts_.request_read = std::chrono::milliseconds(100);
  auto connection = std::make_shared<Trickling>();
  const auto started = std::chrono::steady_clock::now();
  auto done = serve(connection);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_TRUE(done.get());
  // stream_accept (300 ms), then the streams still reading (at most 100 ms more).
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
  std::lock_guard lock(connection->mutex);
  // One stream per 40 ms gives about seven in 300 ms. Asking for four leaves room for slow timers
  // and still shows that streams kept coming.
  EXPECT_GE(connection->logs.size(), 4U);
  for (const auto& log : connection->logs) {
    EXPECT_TRUE(log->reset);
    EXPECT_TRUE(log->written.empty());
  }
  EXPECT_EQ(context_.stream_admission->available(), kMaxServedStreams);
}

// All 256 stream permits held by streams that trickle their requests: a newcomer's stream
// takes the permit of the oldest of them, which is reset, and is answered.
TEST_F(DataServerTest, TheOldestStreamWithoutARequestGivesWayWhenEveryStreamPermitIsTaken) {
  // Long enough for the whole test; the stalled streams are reset at the end by their bound.
  timeouts_.stream_accept = std::chrono::seconds(30);
  // Both bounds must outlast the filling and the checks, because a stalled stream that timed out
  // would free a permit and nothing would have to give way.
  timeouts_.request_read = std::chrono::milliseconds(1500);
  timeouts_.stream_exchange = std::chrono::milliseconds(1500);
  std::vector<std::shared_ptr<StreamLog>> stalled;
  std::vector<std::shared_ptr<MemoryConnection>> connections;
  std::vector<std::future<Result<void>>> served;
  // Four connections of different peers with 64 streams each make the 256 permits, and no single
  // peer goes over its own 64.
  for (int c = 0; c < 4; ++c) {
    std::deque<DataStream> streams;
    for (std::size_t i = 0; i < kMaxConnectionStreams; ++i) {
      auto [stream, log] = memory_stream(Bytes{0, 0}, /*ends=*/false);
      streams.push_back(std::move(stream));
      stalled.push_back(log);
    }
    connections.push_back(
        std::make_shared<MemoryConnection>(peer_id(static_cast<std::uint8_t>(c)), std::move(streams), false));
    served.push_back(serve(connections.back()));
    // In order, so the first connection's streams are the oldest.
    for (int i = 0; i < 500 && context_.stream_admission->available() != kMaxServedStreams - (c + 1) * 64U; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ASSERT_EQ(context_.stream_admission->available(), 0U);
  auto [stream, log] = memory_stream(probe_frame());
  std::deque<DataStream> streams;
  streams.push_back(std::move(stream));
  auto reader = std::make_shared<MemoryConnection>(peer_id(100), std::move(streams), false);
  auto answered = serve(reader);
  wait_until_answered({log});
  EXPECT_EQ(log->written, frame(encode_data_response(DataResponse{records::KeyCapability{false}}).value()).value());
  // The counter tells a stream that gave way from one that merely ran into its deadline.
  EXPECT_EQ(context_.pending_streams->gave_way(), 1U);
  {
    // The stalled connections are still being served, so the logs may be written to and must be
    // read under their mutex.
    std::lock_guard lock(stalled.front()->mutex);
    EXPECT_TRUE(stalled.front()->reset);
    EXPECT_TRUE(stalled.front()->written.empty());
  }
  {
    // The second oldest is still waiting, so only one stream was taken for the one newcomer.
    std::lock_guard lock(stalled[1]->mutex);
    EXPECT_FALSE(stalled[1]->reset);
  }
  reader->close_now();
  for (auto& connection : connections) connection->close_now();
  EXPECT_TRUE(answered.get());
  for (auto& f : served) EXPECT_TRUE(f.get());
  EXPECT_EQ(context_.stream_admission->available(), kMaxServedStreams);
  // The list of streams still waiting for a request must be empty too, or it would keep entries
  // for streams that have ended.
  EXPECT_EQ(context_.pending_streams->pending(), 0U);
}

// A request completed late in the wait starts it again.
TEST_F(DataServerTest, ACompletedRequestStartsTheWaitAgain) {
  // Offers one complete request after 250 ms and then nothing for an hour, so the end of the
  // service depends on when the server started its wait.
  class Late final : public DataConnection {
   public:
    [[nodiscard]] Bytes32 remote_endpoint_id() const override { return peer_id(1); }
    [[nodiscard]] boost::asio::ip::address remote_address() const override {
      return boost::asio::ip::make_address("10.0.0.1");
    }
    void close_now() override {}
    async::awaitable<std::optional<DataStream>> accept_stream() override {
      // exchange returns the previous value, so first is true in the first call only.
      const bool first = !offered_.exchange(true);
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                      first ? std::chrono::milliseconds(250) : std::chrono::hours(1));
      co_await timer.async_wait(boost::asio::use_awaitable);
      auto [stream, made] = memory_stream(probe_frame());
      log = made;
      co_return std::optional<DataStream>(std::move(stream));
    }
    std::atomic<bool> offered_{false};
    std::shared_ptr<StreamLog> log;
  };
  auto connection = std::make_shared<Late>();
  const auto started = std::chrono::steady_clock::now();
  // Without a new wait the service would end at 300 ms; with one it ends at about 250 + 300 = 550
  // ms. The check at 450 ms lies between the two.
  auto done = serve(connection);
  // Served until 300 ms after the request at 250 ms, not 300 ms after the admission.
  EXPECT_EQ(done.wait_until(started + std::chrono::milliseconds(450)), std::future_status::timeout);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_TRUE(done.get());
  ASSERT_TRUE(connection->log);
  EXPECT_FALSE(connection->log->written.empty());
}

// The key text must be standard base64 with padding, and must decode to exactly 32 bytes. Refused
// forms share one message, which does not tell the cause.
TEST(EndpointKeyTest, OnlyThePaddedBase64OfThirtyTwoBytes) {
  Bytes secret(32);
  // The values run from 0xf0 to 0xff and then wrap to 0x00. The second group, f3 f4 f5, contains
  // the six bits 111111, so the text has a '/' and the URL-safe form really differs.
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(0xf0 + i);
  const std::string text = encoding::base64_encode(secret);
  // 32 bytes are ten groups of three and two bytes over: 11 groups of four characters, the last
  // ending in one '='.
  ASSERT_EQ(text.size(), 44U);
  auto key = decode_endpoint_key(text);
  ASSERT_TRUE(key);
  EXPECT_EQ(Bytes(key->view().begin(), key->view().end()), secret);
  std::string url_safe = text;
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  ASSERT_NE(url_safe, text);
  // 31 and 33 bytes also encode to 44 characters, with two '=' and with none, so a check of the
  // text length alone would let them through.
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
