// The author's onion service end to end on a private Tor network on loopback
// (shared/tools/tor-testnet, one network for the suite): our tor child publishes the
// service with our key, the author service's Unix listener serves it through its stream
// gate, a second tor child of ours (a client, SOCKS on a Unix socket) fetches from it
// through the SOCKS client; 200 streams at once on four circuits against the 128 stream permits are all
// counted and served, a malformed request names its stream in the run's error slot, and
// stopping leaves no child, socket or directory.
#include "native/network/author_onion_service.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "native/async/runtime.hpp"
#include "native/author_service/author_http_server.hpp"
#include "native/network/onion_identity.hpp"
#include "native/network/tor_socks_client.hpp"
#include "support/async_run.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"
#include "support/tor_testnet.hpp"

namespace ruded::network {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

testing::SuiteTorNetwork suite_network;

class AuthorOnionServiceNetworkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { suite_network.start(); }
  static void TearDownTestSuite() { suite_network.stop(); }
  void SetUp() override {
    if (!suite_network.get()) GTEST_SKIP() << "tor-testnet is not available";
    ASSERT_EQ(suite_network.get()->error(), "");
  }

  async::Runtime runtime_;
  testing::TempDir dir_;
};

async::awaitable<Result<std::string>> http_get(std::shared_ptr<TorClient> client, std::string host,
                                               std::string request = "") {
  auto stream = co_await client->connect(host, 80);
  if (!stream) co_return fail(stream.error());
  if (request.empty()) request = "GET /hello HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  if (auto sent = co_await (*stream)->write_all(to_bytes(request)); !sent) co_return fail(sent.error());
  std::string response;
  std::array<std::uint8_t, 4096> chunk{};
  for (;;) {
    auto n = co_await (*stream)->read_some(chunk);
    if (!n) co_return fail(n.error());
    if (*n == 0) break;
    response.append(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return response;
}

TEST_F(AuthorOnionServiceNetworkTest, ReadersFetchThroughTheServiceAndStopLeavesNothing) {
  const std::string include = suite_network.get()->include_line();
  auto gate = std::make_shared<author_service::OnionStreamGate>();
  author_service::AuthorHttpServerOptions server_options;
  server_options.runtime_dir = dir_.path();
  server_options.app_identifier = "ruded-test";
  server_options.onion_gate = gate;
  // While held, every answer waits: the streams keep their permits.
  auto hold = std::make_shared<std::atomic<bool>>(false);
  auto answering = std::make_shared<std::atomic<int>>(0);  // requests being answered now
  author_service::RequestHandler handler =
      [hold, answering](const author_service::AuthorRequest&) -> async::awaitable<author_service::AuthorResponse> {
    answering->fetch_add(1);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (hold->load()) {
      timer.expires_after(10ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    answering->fetch_sub(1);
    author_service::AuthorResponse response;
    response.status = 200;
    response.content_type = "text/plain";
    response.body = std::make_shared<const Bytes>(to_bytes(std::string_view("hello from the author")));
    co_return response;
  };
  auto server = author_service::AuthorHttpServer::start(runtime_.executor(), handler, server_options);
  ASSERT_TRUE(server.has_value()) << server.error().display();

  std::array<std::uint8_t, 32> root{};
  root.fill(0x44);
  auto seed = derive_onion_service_identity(crypto::SecretKey32(root).view());
  ASSERT_TRUE(seed);
  AuthorOnionServiceOptions options;
  options.data_directory = dir_.path() / "data";
  options.service_socket = (*server)->socket_path();
  options.runtime_dir = dir_.path();
  options.extra_torrc = include;
  auto service = testing::run_sync(runtime_, RunningAuthorOnionService::start(runtime_.executor(), *seed, options));
  ASSERT_TRUE(service.has_value()) << service.error().display();
  EXPECT_EQ((*service)->address(), onion_service_address(seed->view()));
  gate->open((*service)->stats());
  const int service_pid = (*service)->process().pid();
  const fs::path service_dir = (*service)->process().directory();

  // The reader's tor: a client of the same network.
  TorProcessOptions reader_options;
  reader_options.state_dir = dir_.path() / "reader-state";
  reader_options.cache_dir = dir_.path() / "reader-cache";
  reader_options.runtime_dir = dir_.path();
  reader_options.socks = true;
  reader_options.extra_torrc = include;
  auto reader = testing::run_sync(runtime_, TorProcess::start(runtime_.executor(), reader_options));
  ASSERT_TRUE(reader.has_value()) << reader.error().display();
  ASSERT_TRUE(testing::run_sync(runtime_, wait_for_bootstrap((*reader)->control(), "Tor bootstrap timed out", 120s))
                  .has_value());

  // Published once a round of uploads has been answered.
  for (int i = 0; i < 1200; ++i) {
    if ((*service)->monitor().status().publisher.state == OnionComponentState::Running) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ((*service)->monitor().status().publisher.state, OnionComponentState::Running)
      << (*service)->monitor().describe();
  std::this_thread::sleep_for(2s);  // the first UPLOADED may be for the next period's descriptor

  auto client = std::make_shared<TorSocksClient>(runtime_.executor(), (*reader)->socks_socket());
  Result<std::string> response = fail(NativeError::network("not tried"));
  for (int attempt = 0; attempt < 10 && !response; ++attempt) {
    response = testing::run_sync(runtime_, http_get(client->isolated(), (*service)->address()));
    if (!response) std::this_thread::sleep_for(2s);
  }
  ASSERT_TRUE(response.has_value()) << response.error().display();
  EXPECT_TRUE(response->starts_with("HTTP/1.1 200")) << *response;
  EXPECT_NE(response->find("hello from the author"), std::string::npos);
  EXPECT_GE((*service)->stats()->stream_requests.load(), 1u);
  EXPECT_GE((*service)->stats()->rendezvous_requests.load(), 1u);
  testing::run_sync(runtime_, (*service)->monitor().check_presence());
  EXPECT_FALSE((*service)->monitor().broken()) << (*service)->monitor().describe();

  // 200 streams at once on four circuits (tor allows a circuit 64 at once), against 128
  // permits: all are taken and counted, 128 are served while the others wait for a permit;
  // all are answered.
  const auto& stats = *(*service)->stats();
  const std::uint64_t before = stats.stream_requests.load();
  constexpr int kStreams = 200;
  hold->store(true);
  std::vector<std::shared_ptr<TorClient>> circuits;
  for (int i = 0; i < 4; ++i) circuits.push_back(client->isolated());
  std::vector<std::future<Result<std::string>>> answers;
  for (int i = 0; i < kStreams; ++i) {
    answers.push_back(boost::asio::co_spawn(runtime_.executor(), http_get(circuits[i % 4], (*service)->address()),
                                            boost::asio::use_future));
  }
  for (int i = 0; i < 1200 && stats.stream_requests.load() < before + kStreams; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(answering->load(), static_cast<int>(author_service::kOnionStreamPermits));
  EXPECT_EQ((*server)->connection_count(), static_cast<std::size_t>(kStreams));
  EXPECT_EQ(stats.stream_requests.load(), before + kStreams);
  hold->store(false);
  int served = 0;
  for (auto& answer : answers) {
    auto got = answer.get();
    if (got && got->starts_with("HTTP/1.1 200")) ++served;
  }
  EXPECT_EQ(served, kStreams);
  EXPECT_EQ(stats.stream_requests.load(), before + kStreams);

  // A malformed request: answered 400 and recorded under its stream's label.
  auto refused = testing::run_sync(
      runtime_, http_get(client->isolated(), (*service)->address(), "GET /hello HTTP/1.1\r\nHost x\r\n\r\n"));
  ASSERT_TRUE(refused.has_value()) << refused.error().display();
  EXPECT_TRUE(refused->starts_with("HTTP/1.1 400")) << *refused;
  const std::string expected =
      "onion stream " + std::to_string(before + kStreams + 1) + ": HTTP service failed: invalid HTTP request: bad field";
  for (int i = 0; i < 100 && stats.errors.read() != expected; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(stats.errors.read(), expected);

  gate->close();
  testing::run_sync(runtime_, (*service)->stop());
  testing::run_sync(runtime_, (*reader)->stop());
  testing::run_sync(runtime_, (*server)->stop());
  EXPECT_TRUE(::kill(service_pid, 0) != 0 && errno == ESRCH);
  EXPECT_FALSE(fs::exists(service_dir));
  EXPECT_FALSE(fs::exists((*server)->socket_path()));
  // DiscardPK: tor's state holds no file of the service's key store.
  EXPECT_FALSE(fs::exists(options.data_directory / "tor-state" / "keystore"));
}

}  // namespace
}  // namespace ruded::network
