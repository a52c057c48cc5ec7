// The SOCKS5 client against a scripted SOCKS server on a Unix socket: the host name is
// handed over unresolved, each isolated handle has a username of its own (tor isolates
// circuits by it) that its every stream repeats, bytes flow after a success, and a refusal
// carries the meaning of tor's reply code.
#include "native/network/tor_socks_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "native/async/runtime.hpp"
#include "support/async_run.hpp"
#include "support/sandbox.hpp"

namespace ruded::network {
namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;

// One CONNECT as the server read it. The password is consumed but not kept, since the tests
// compare user names only.
struct Request {
  std::string username;
  std::string host;
  std::uint16_t port = 0;
};

// Answers every request with reply code `code`; after a success echoes one read back.
class FakeSocks {
 public:
  // The strand is shared by the acceptor, the accept loop and the close posted by the destructor,
  // so these do not touch the acceptor at the same time.
  FakeSocks(asio::any_io_executor executor, const std::filesystem::path& path, std::uint8_t code)
      : strand_(asio::make_strand(executor)),
        acceptor_(strand_, stream_protocol::endpoint(path.string())),
        code_(code) {
    // Spawned in the body, not in the initialiser list: mutex_ and requests_ are declared after
    // done_ and must exist before the loop can use them.
    done_ = asio::co_spawn(strand_, accept_loop(), asio::use_future);
  }
  // The accept loop runs on the runtime and uses this object: it ends before the object does.
  ~FakeSocks() {
    // Closing the acceptor makes the pending accept complete with an error, which ends the loop.
    // The runtime must still be running for this, so a test declares its Runtime before its
    // FakeSocks.
    asio::post(strand_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
    });
    // wait() and not get(): an exception that ended the loop is not rethrown out of the
    // destructor.
    done_.wait();
  }
  FakeSocks(const FakeSocks&) = delete;
  FakeSocks& operator=(const FakeSocks&) = delete;
  std::vector<Request> requests() {
    // The loop appends on the runtime while the test reads from its own thread, hence the lock and
    // the returned copy.
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Connections are served one after another, so requests_ keeps the order in which they were
      // accepted.
      co_await serve(std::move(socket));
    }
  }
  asio::awaitable<void> serve(stream_protocol::socket socket) {
    constexpr auto use = asio::as_tuple(asio::use_awaitable);
    // Completes with exactly n bytes, or with an empty string when the connection fails first.
    auto read = [&socket, use](std::size_t n) -> asio::awaitable<std::string> {
      std::string out(n, '\0');
      auto [ec, got] = co_await asio::async_read(socket, asio::buffer(out), use);
      if (ec) out.clear();
      co_return out;
    };
    // Version 5, one method offered, method 2 (user name and password). A client that offers
    // anything else as well is dropped here.
    const std::string greeting = co_await read(3);
    if (greeting != std::string("\x05\x01\x02", 3)) co_return;
    std::string method("\x05\x02", 2);
    co_await asio::async_write(socket, asio::buffer(method), use);
    Request request;
    // Version byte and user name length. The cast to unsigned char keeps a length above 127 from
    // turning negative and then into a huge size.
    const std::string head = co_await read(2);
    request.username = co_await read(static_cast<unsigned char>(head[1]));
    const std::string password_length = co_await read(1);
    (void)co_await read(static_cast<unsigned char>(password_length[0]));
    // The explicit length keeps the zero byte, at which a plain literal would end.
    std::string auth_ok("\x01\x00", 2);
    co_await asio::async_write(socket, asio::buffer(auth_ok), use);
    // Version, command, reserved, address type, and the first byte of the address, which for a
    // domain name is its length: 62 for the onion host used below.
    const std::string connect = co_await read(5);
    request.host = co_await read(static_cast<unsigned char>(connect[4]));
    const std::string port = co_await read(2);
    // The port comes high byte first: 0x00 0x50 gives (0 << 8) | 80 = 80.
    request.port =
        static_cast<std::uint16_t>((static_cast<unsigned char>(port[0]) << 8) | static_cast<unsigned char>(port[1]));
    {
      // Recorded before the reply goes out, so a test whose connect has returned finds its request
      // here. The scope releases the lock before the next co_await.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    // Ten bytes: version, reply code, reserved, address type 1 (IPv4), four address bytes and two
    // port bytes. Only the code differs between tests.
    std::string reply("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    reply[1] = static_cast<char>(code_);
    co_await asio::async_write(socket, asio::buffer(reply), use);
    if (code_ != 0) co_return;
    // Four bytes, the length of the "ping" that fetch_echo sends.
    std::string echo(4, '\0');
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(echo), use);
    if (!ec) co_await asio::async_write(socket, asio::buffer(echo), use);
  }

  asio::strand<asio::any_io_executor> strand_;
  stream_protocol::acceptor acceptor_;
  std::uint8_t code_;
  std::future<void> done_;
  std::mutex mutex_;
  std::vector<Request> requests_;
};

// Takes the client by value so that the coroutine frame keeps it alive across suspensions. The
// echo may arrive in pieces, so it reads until four bytes are in or a read gives zero, and then
// returns what it has.
async::awaitable<Result<std::string>> fetch_echo(std::shared_ptr<TorClient> client, std::string host) {
  auto stream = co_await client->connect(std::move(host), 80);
  if (!stream) co_return fail(stream.error());
  const std::string ping = "ping";
  if (auto written = co_await (*stream)->write_all(to_bytes(ping)); !written) co_return fail(written.error());
  std::array<std::uint8_t, 4> back{};
  std::size_t got = 0;
  while (got < back.size()) {
    auto n = co_await (*stream)->read_some(std::span(back).subspan(got));
    if (!n) co_return fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  co_return std::string(back.begin(), back.begin() + static_cast<std::ptrdiff_t>(got));
}

TEST(TorSocksClientTest, EachIsolatedHandleKeepsAUsernameOfItsOwn) {
  async::Runtime runtime;
  testing::TempDir dir;
  FakeSocks socks(runtime.executor(), dir.path() / "socks.sock", 0x00);
  auto client = std::make_shared<TorSocksClient>(runtime.executor(), dir.path() / "socks.sock");
  auto first = client->isolated();
  auto second = client->isolated();
  const std::string host = "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcd.onion";
  // Three connections over two handles: the first two must share a user name, the third must
  // differ.
  for (const auto& handle : {first, first, second}) {
    auto echoed = testing::run_sync(runtime, fetch_echo(handle, host));
    ASSERT_TRUE(echoed.has_value()) << echoed.error().display();
    EXPECT_EQ(*echoed, "ping");
  }
  const auto requests = socks.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].host, host);
  EXPECT_EQ(requests[0].port, 80);
  EXPECT_EQ(requests[0].username.size(), 32u);
  EXPECT_EQ(requests[0].username, requests[1].username);
  EXPECT_NE(requests[0].username, requests[2].username);
}

TEST(TorSocksClientTest, ARefusalCarriesTheMeaningOfTorsReplyCode) {
  struct Case {
    std::uint8_t code;
    std::string text;
  };
  // The last code, 0x42, has no text of its own and is reported as a decimal number, 66.
  const std::vector<Case> cases{
      {0xF0, "network error: tor SOCKS: onion service descriptor can not be found"},
      {0xF2, "network error: tor SOCKS: onion service introduction failed"},
      {0xF7, "network error: tor SOCKS: onion service introduction timed out"},
      {0x04, "network error: tor SOCKS: host unreachable"},
      {0x42, "network error: tor SOCKS: reply code 66"},
  };
  async::Runtime runtime;
  for (const Case& c : cases) {
    testing::TempDir dir;
    // The reply code is fixed at construction, so each case gets its own server, in a fresh
    // directory where the socket path is not yet bound.
    FakeSocks socks(runtime.executor(), dir.path() / "socks.sock", c.code);
    auto client = std::make_shared<TorSocksClient>(runtime.executor(), dir.path() / "socks.sock");
    auto stream = testing::run_sync(runtime, client->connect("example.onion", 80));
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error().display(), c.text);
  }
}

}  // namespace
}  // namespace ruded::network
