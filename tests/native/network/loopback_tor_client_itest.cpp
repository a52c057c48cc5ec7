/*
 * Runs LoopbackTorClient against a real TCP listener on the loopback address. A one-shot server
 * coroutine echoes what it receives behind a prefix, while the client coroutine connects, writes,
 * flushes and reads to the end of the stream. Both share one runtime, and the server is spawned
 * before the test thread blocks on the client. Closing the listener then gives the refused case.
 */
#include "native/network/tor_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <string>

#include "native/async/runtime.hpp"
#include "support/async_run.hpp"

namespace ruded::network {
namespace {

using boost::asio::ip::tcp;

// Answers one connection: reads the request line and sends a reply, then closes.
boost::asio::awaitable<void> answer_once(tcp::acceptor& acceptor) {
  // The acceptor is held by reference, so it must outlive this coroutine. Leaving the coroutine
  // destroys peer, and that close is the end of stream the client waits for.
  tcp::socket peer = co_await acceptor.async_accept(boost::asio::use_awaitable);
  std::array<char, 64> request{};
  const std::size_t n = co_await peer.async_read_some(boost::asio::buffer(request), boost::asio::use_awaitable);
  const std::string reply = "got " + std::string(request.data(), n);
  co_await boost::asio::async_write(peer, boost::asio::buffer(reply), boost::asio::use_awaitable);
}

TEST(LoopbackTorClientTest, OpensAByteStreamToTheLoopbackPort) {
  async::Runtime runtime;
  // Port 0 lets the system pick a free port, which is read back for the client.
  tcp::acceptor acceptor(runtime.executor(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const auto port = acceptor.local_endpoint().port();
  boost::asio::co_spawn(runtime.executor(), answer_once(acceptor), boost::asio::detached);

  auto exchange = [&]() -> async::awaitable<std::string> {
    LoopbackTorClient tor(runtime.executor());
    auto handle = tor.isolated();
    auto stream = co_await handle->connect(std::string(56, 'a') + ".onion", port);
    if (!stream) co_return stream.error().display();
    if (auto written = co_await (*stream)->write_all(as_bytes("ping")); !written) co_return written.error().display();
    if (auto flushed = co_await (*stream)->flush(); !flushed) co_return flushed.error().display();
    std::string received;
    std::array<std::uint8_t, 16> buffer{};
    // "got ping" is eight bytes and may arrive in pieces. A read of 0 ends the loop, and the limit
    // of 100 stops a stream that never ends.
    for (int i = 0; i < 100; ++i) {
      auto n = co_await (*stream)->read_some(buffer);
      if (!n) co_return n.error().display();
      if (*n == 0) break;
      received.append(as_text(ByteView(buffer.data(), *n)));
    }
    co_return received;
  };
  EXPECT_EQ(testing::run_sync(runtime, exchange()), "got ping");

  // Nothing listens any more: the connection is refused with a network error.
  acceptor.close();
  auto refused = [&]() -> async::awaitable<std::string> {
    LoopbackTorClient tor(runtime.executor());
    auto stream = co_await tor.connect("localhost", port);
    // "network error: " is 15 characters; the system's own text after it is not compared.
    co_return stream ? std::string("connected") : stream.error().display().substr(0, 15);
  };
  EXPECT_EQ(testing::run_sync(runtime, refused()), "network error: ");
}

}  // namespace
}  // namespace ruded::network
