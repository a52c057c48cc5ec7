// The author service's listener behind the onion stream gate: nothing is accepted while
// the gate is closed; once open, at most 128 streams are served at once and the others wait
// for a permit until permits come back; every stream is counted and labelled against the run
// open when it is taken, and a stream that outlives the connection deadline or whose request
// is refused leaves its label's text in the run's error slot. Streams that only wait for a
// request are closed after the head bounds; a silent one never holds a permit and trickling
// ones give theirs to newcomers before the bound, so idle or trickling streams cannot keep a
// reader out.
#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <optional>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "native/async/runtime.hpp"
#include "native/author_service/author_http_server.hpp"
#include "support/async_run.hpp"
#include "support/sandbox.hpp"

namespace ruded::author_service {
namespace {

using namespace std::chrono_literals;
using Socket = boost::asio::local::stream_protocol::socket;

RequestHandler no_content() {
  return [](const AuthorRequest&) -> async::awaitable<AuthorResponse> { co_return AuthorResponse::status_only(204); };
}

// Answers the catalogue, and nothing else.
RequestHandler catalogue_only() {
  return [](const AuthorRequest& request) -> async::awaitable<AuthorResponse> {
    co_return AuthorResponse::status_only(request.target == "/v1/catalog" ? 200 : 404);
  };
}

// The listener behind `gate`, with the service's connection deadline unless one is given.
Result<std::unique_ptr<AuthorHttpServer>> start_behind(async::Runtime& runtime, const ruded::testing::TempDir& dir,
                                                       std::shared_ptr<OnionStreamGate> gate, RequestHandler handler,
                                                       std::chrono::steady_clock::duration deadline = 60s,
                                                       AuthorHttpServerOptions options = {}) {
  options.runtime_dir = dir.path();
  options.app_identifier = "gate-test";
  options.onion_gate = std::move(gate);
  options.connection_deadline = deadline;
  return AuthorHttpServer::start(runtime.executor(), handler, options);
}

TEST(OnionStreamGateTest, ServesAtMostTheStreamPermitsAndCountsEveryStream) {
  async::Runtime runtime;
  ruded::testing::TempDir dir;
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto answering = std::make_shared<std::atomic<std::size_t>>(0);  // requests being answered now
  RequestHandler handler = [release, answering](const AuthorRequest&) -> async::awaitable<AuthorResponse> {
    answering->fetch_add(1);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!release->load()) {
      timer.expires_after(5ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    answering->fetch_sub(1);
    co_return AuthorResponse::status_only(204);
  };
  auto gate = std::make_shared<OnionStreamGate>();
  auto server = start_behind(runtime, dir, gate, handler);
  ASSERT_TRUE(server.has_value()) << server.error().display();

  constexpr std::size_t kStreams = 200;
  boost::asio::io_context io;
  std::vector<Socket> readers;
  const std::string request = "GET /v1/catalog HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (std::size_t i = 0; i < kStreams; ++i) {
    Socket socket(io);
    socket.connect(boost::asio::local::stream_protocol::endpoint((*server)->socket_path().string()));
    boost::asio::write(socket, boost::asio::buffer(request));
    readers.push_back(std::move(socket));
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ((*server)->connection_count(), 0u);  // the gate is closed

  auto stats = std::make_shared<OnionRequestStats>();
  gate->open(stats);
  for (int i = 0; i < 1000 && answering->load() < kOnionStreamPermits; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(answering->load(), kOnionStreamPermits);
  // The streams without a permit are taken and counted while they wait for one.
  EXPECT_EQ((*server)->connection_count(), kStreams);
  EXPECT_EQ(stats->stream_requests.load(), kStreams);

  release->store(true);
  for (Socket& socket : readers) {
    std::string answer(12, '\0');
    boost::system::error_code ec;
    boost::asio::read(socket, boost::asio::buffer(answer), ec);
    EXPECT_EQ(answer, "HTTP/1.1 204") << ec.message();
  }
  EXPECT_EQ(stats->stream_requests.load(), kStreams);
  EXPECT_EQ(stats->errors.read(), std::nullopt);
  ruded::testing::run_sync(runtime, (*server)->stop());
}

TEST(OnionStreamGateTest, AStreamPastTheDeadlineRecordsItsLabel) {
  async::Runtime runtime;
  ruded::testing::TempDir dir;
  auto gate = std::make_shared<OnionStreamGate>();
  auto stats = std::make_shared<OnionRequestStats>();
  gate->open(stats);
  auto server = start_behind(runtime, dir, gate, no_content(), 100ms);
  ASSERT_TRUE(server.has_value()) << server.error().display();
  boost::asio::io_context io;
  Socket first(io);
  first.connect(boost::asio::local::stream_protocol::endpoint((*server)->socket_path().string()));
  Socket silent(io);
  silent.connect(boost::asio::local::stream_protocol::endpoint((*server)->socket_path().string()));
  first.close();
  for (int i = 0; i < 400 && !stats->errors.read(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(stats->errors.read(), "onion stream 2: HTTP connection timed out");
  ruded::testing::run_sync(runtime, (*server)->stop());
}

// A stream belongs to the run open when it is taken, also when tor was rebuilt while the
// listener waited; a refused request records why, after its stream's label.
TEST(OnionStreamGateTest, AStreamCountsForTheRunThatTookItAndARefusedRequestRecordsItsFailure) {
  async::Runtime runtime;
  ruded::testing::TempDir dir;
  auto gate = std::make_shared<OnionStreamGate>();
  auto first_run = std::make_shared<OnionRequestStats>();
  gate->open(first_run);
  auto server = start_behind(runtime, dir, gate, no_content());
  ASSERT_TRUE(server.has_value()) << server.error().display();
  std::this_thread::sleep_for(100ms);  // the listener waits in its accept, under the first run
  gate->close();
  auto second_run = std::make_shared<OnionRequestStats>();
  gate->open(second_run);

  boost::asio::io_context io;
  const auto endpoint = boost::asio::local::stream_protocol::endpoint((*server)->socket_path().string());
  const auto exchange = [&](const std::string& request) {
    Socket socket(io);
    socket.connect(endpoint);
    boost::asio::write(socket, boost::asio::buffer(request));
    std::string answer;
    boost::system::error_code ec;
    boost::asio::read(socket, boost::asio::dynamic_buffer(answer), ec);
    return answer;
  };
  EXPECT_TRUE(exchange("GET /v1/catalog HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").starts_with("HTTP/1.1 204"));
  EXPECT_TRUE(exchange("GET /v1/catalog HTTP/1.1\r\nHost x\r\n\r\n").starts_with("HTTP/1.1 400"));
  for (int i = 0; i < 400 && !second_run->errors.read(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(first_run->stream_requests.load(), 0u);
  EXPECT_EQ(second_run->stream_requests.load(), 2u);
  EXPECT_EQ(second_run->errors.read(), "onion stream 2: HTTP service failed: invalid HTTP request: bad field");
  EXPECT_EQ(first_run->errors.read(), std::nullopt);
  ruded::testing::run_sync(runtime, (*server)->stop());
}

// Reads the answer's status line, waiting at most `within` for its first byte; empty when none came.
std::string status_line_within(Socket& socket, std::chrono::milliseconds within) {
  pollfd ready{socket.native_handle(), POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(within.count())) != 1) return {};
  std::string line(15, '\0');
  boost::system::error_code ec;
  const std::size_t n = boost::asio::read(socket, boost::asio::buffer(line), ec);
  line.resize(n);
  return line;
}

// 140 streams wait without a complete request (silent, or a head trickled and left
// unfinished): the silent ones hold no permit, so a reader's catalogue request is answered
// at once; the trickling ones hold every permit, and once they have waited the give-way age
// newcomers take their permits, so the reader is answered within the first-head bound and
// the streams given way record why.
TEST(OnionStreamGateTest, StreamsWithoutARequestCannotKeepAReaderOut) {
  struct Case {
    const char* name;
    std::string sent;
    bool hold_permits;
  };
  const std::vector<Case> cases = {{"silent", "", false},
                                   {"unfinished head", "GET /v1/catalog HTTP/1.1\r\nHost: x\r\nX-A: ", true}};
  for (const Case& c : cases) {
    async::Runtime runtime;
    ruded::testing::TempDir dir;
    auto gate = std::make_shared<OnionStreamGate>();
    auto stats = std::make_shared<OnionRequestStats>();
    gate->open(stats);
    const RequestHandler catalogue = catalogue_only();
    auto server = start_behind(runtime, dir, gate, catalogue);
    ASSERT_TRUE(server.has_value()) << server.error().display();
    const auto endpoint = boost::asio::local::stream_protocol::endpoint((*server)->socket_path().string());
    boost::asio::io_context io;
    std::vector<Socket> idle;
    for (int i = 0; i < 140; ++i) {
      Socket socket(io);
      socket.connect(endpoint);
      if (!c.sent.empty()) boost::asio::write(socket, boost::asio::buffer(c.sent));
      idle.push_back(std::move(socket));
    }
    // A stream that has waited less than the give-way age keeps its permit: its request may
    // still be on its way.
    for (int i = 0; i < 1000 && stats->stream_requests.load() < 140; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(stats->stream_requests.load(), 140u) << c.name;
    EXPECT_EQ(stats->errors.read(), std::nullopt) << c.name;

    Socket reader(io);
    reader.connect(endpoint);
    boost::asio::write(reader, boost::asio::buffer(std::string("GET /v1/catalog HTTP/1.1\r\nHost: x\r\n\r\n")));
    const AuthorHttpServerOptions defaults;
    const auto bound = c.hold_permits ? std::chrono::duration_cast<std::chrono::milliseconds>(defaults.head_timeout) + 1s
                                      : std::chrono::milliseconds(1s);
    EXPECT_EQ(status_line_within(reader, bound), "HTTP/1.1 200 OK") << c.name;
    if (!c.hold_permits) {
      // Not one of them was closed for the reader.
      EXPECT_EQ(stats->errors.read(), std::nullopt) << c.name;
      ruded::testing::run_sync(runtime, (*server)->stop());
      continue;
    }
    for (int i = 0; i < 400 && (*server)->connection_count() > kOnionStreamPermits; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_LE((*server)->connection_count(), kOnionStreamPermits) << c.name;
    const std::string recorded = stats->errors.read().value_or("");
    EXPECT_TRUE(recorded.starts_with("onion stream ") &&
                recorded.ends_with(": HTTP service failed: closed while waiting for a request, to serve a newer stream"))
        << c.name << ": " << stats->errors.read().value_or("(none)");
    ruded::testing::run_sync(runtime, (*server)->stop());
  }
}

// Streams that never send a byte, each opened again as soon as the server closes it (140,
// more than the permits), or more of them than may wait at once (300): a reader's
// catalogue requests, each on a stream of its own, are each answered within a second
// throughout, past the first-head bound at which the silent ones are closed.
TEST(OnionStreamGateTest, SilentStreamsCannotDelayAReader) {
  struct Case {
    const char* name;
    int silent;
    bool renewed;
  };
  const std::vector<Case> cases = {{"140 renewed", 140, true}, {"300", 300, false}};
  for (const Case& c : cases) {
    async::Runtime runtime;
    ruded::testing::TempDir dir;
    auto gate = std::make_shared<OnionStreamGate>();
    auto stats = std::make_shared<OnionRequestStats>();
    gate->open(stats);
    const RequestHandler catalogue = catalogue_only();
    AuthorHttpServerOptions options;
    options.head_timeout = 2s;  // the silent ones are closed, and renewed, within the run
    auto server = start_behind(runtime, dir, gate, catalogue, 60s, options);
    ASSERT_TRUE(server.has_value()) << server.error().display();
    const auto endpoint = boost::asio::local::stream_protocol::endpoint((*server)->socket_path().string());

    std::atomic<bool> done{false};
    std::atomic<int> renewals{0};
    std::thread attacker([&] {
      boost::asio::io_context io;
      std::vector<Socket> silent;
      for (int i = 0; i < c.silent; ++i) {
        silent.emplace_back(io);
        silent.back().connect(endpoint);
      }
      while (!done.load()) {
        std::vector<pollfd> ready;
        for (Socket& socket : silent) ready.push_back({socket.native_handle(), POLLIN, 0});
        if (::poll(ready.data(), ready.size(), 20) <= 0) continue;
        for (std::size_t i = 0; i < ready.size(); ++i) {
          if (ready[i].revents == 0 || !c.renewed) continue;
          silent[i].close();
          silent[i] = Socket(io);
          boost::system::error_code ec;
          silent[i].connect(endpoint, ec);
          renewals.fetch_add(1);
        }
      }
    });
    for (int i = 0; i < 1000 && stats->stream_requests.load() < static_cast<std::uint64_t>(c.silent); ++i) {
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(300ms);

    boost::asio::io_context io;
    int answered = 0;
    const auto until = std::chrono::steady_clock::now() + options.head_timeout + 2s;
    while (std::chrono::steady_clock::now() < until) {
      Socket reader(io);
      reader.connect(endpoint);
      boost::asio::write(reader, boost::asio::buffer(std::string("GET /v1/catalog HTTP/1.1\r\nHost: x\r\n\r\n")));
      const auto asked = std::chrono::steady_clock::now();
      const std::string status = status_line_within(reader, 1s);
      if (status != "HTTP/1.1 200 OK") {
        ADD_FAILURE() << c.name << ": request " << answered + 1 << " answered '" << status << "' after "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked)
                             .count()
                      << " ms";
        break;
      }
      ++answered;
    }
    done.store(true);
    attacker.join();
    EXPECT_GT(answered, 10) << c.name;
    if (c.renewed) {
      EXPECT_GE(renewals.load(), c.silent) << c.name;
    }
    EXPECT_LE((*server)->connection_count(), kOnionStreamPermits + kOnionStreamsWaiting) << c.name;
    ruded::testing::run_sync(runtime, (*server)->stop());
  }
}

// The head bounds: a stream whose first head is not whole in time is closed and records it;
// a reader answered and then idle past the keep-alive bound is closed quietly.
TEST(OnionStreamGateTest, AStreamWaitingPastTheHeadBoundsIsClosed) {
  struct Case {
    const char* name;
    std::string sent;
    std::string answer;  // the start of what the stream reads before its end
    std::optional<std::string> recorded;
  };
  const std::vector<Case> cases = {
      {"silent", "", "", "onion stream 1: HTTP service failed: no complete request head within 300 ms"},
      {"unfinished head", "GET /v1/catalog HTTP/1.1\r\nHost: x\r\n", "",
       "onion stream 1: HTTP service failed: no complete request head within 300 ms"},
      {"answered, then idle", "GET /v1/catalog HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 204", std::nullopt},
      {"answered, then an unfinished head", "GET /v1/catalog HTTP/1.1\r\nHost: x\r\n\r\nGET /",
       "HTTP/1.1 204", "onion stream 1: HTTP service failed: no complete request head within 200 ms"},
  };
  for (const Case& c : cases) {
    async::Runtime runtime;
    ruded::testing::TempDir dir;
    auto gate = std::make_shared<OnionStreamGate>();
    auto stats = std::make_shared<OnionRequestStats>();
    gate->open(stats);
    AuthorHttpServerOptions options;
    options.head_timeout = 300ms;
    options.keep_alive_idle = 200ms;
    auto server = start_behind(runtime, dir, gate, no_content(), 60s, options);
    ASSERT_TRUE(server.has_value()) << server.error().display();
    boost::asio::io_context io;
    Socket socket(io);
    socket.connect(boost::asio::local::stream_protocol::endpoint((*server)->socket_path().string()));
    if (!c.sent.empty()) boost::asio::write(socket, boost::asio::buffer(c.sent));
    pollfd ready{socket.native_handle(), POLLIN, 0};
    std::string read;
    // Until the server ends the stream; well before the connection deadline.
    while (::poll(&ready, 1, 5000) == 1) {
      std::array<char, 512> chunk{};
      boost::system::error_code ec;
      const std::size_t n = socket.read_some(boost::asio::buffer(chunk), ec);
      if (n == 0 || ec) break;
      read.append(chunk.data(), n);
    }
    EXPECT_TRUE(read.starts_with(c.answer)) << c.name << ": " << read;
    EXPECT_EQ(read.empty(), c.answer.empty()) << c.name;
    for (int i = 0; i < 400 && (*server)->connection_count() > 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ((*server)->connection_count(), 0u) << c.name;
    EXPECT_EQ(stats->errors.read(), c.recorded) << c.name;
    ruded::testing::run_sync(runtime, (*server)->stop());
  }
}

}  // namespace
}  // namespace ruded::author_service
