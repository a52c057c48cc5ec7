// Any bytes as tor's SOCKS listener's answers to a stream request (the method choice, the
// username check, the reply and its bound address), served on a Unix socket to the SOCKS
// client: no crash, no undefined behaviour, the exchange always ends, and a stream is opened
// only after answers that grant it; what follows the reply is the stream's first bytes.
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "native/network/tor_socks_client.hpp"

using namespace ruded;
using namespace ruded::network;
namespace asio = boost::asio;
using asio::local::stream_protocol;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

void check(bool condition) {
  if (!condition) std::abort();
}

struct Listener {
  Listener() : acceptor(io) {
    std::string pattern = (std::filesystem::temp_directory_path() / "ruded-socks-fuzz-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr);
    directory = pattern;
    path = (directory / "socks.sock").string();
    const stream_protocol::endpoint endpoint(path);
    acceptor.open(endpoint.protocol());
    acceptor.bind(endpoint);
    acceptor.listen();
  }
  ~Listener() {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
  asio::io_context io;
  stream_protocol::acceptor acceptor;
  std::filesystem::path directory;
  std::string path;
};

Listener& listener() {
  static Listener instance;
  return instance;
}

// Sends the answers at once and reads what the client sends until it is gone.
asio::awaitable<void> serve(stream_protocol::acceptor& acceptor, std::string answers) {
  auto [error, socket] = co_await acceptor.async_accept(kUse);
  if (error) co_return;
  auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(answers), kUse);
  (void)written;
  boost::system::error_code ignored;
  if (!write_error) socket.shutdown(stream_protocol::socket::shutdown_send, ignored);
  std::array<char, 4096> sink{};
  for (;;) {
    auto [read_error, n] = co_await socket.async_read_some(asio::buffer(sink), kUse);
    (void)n;
    if (read_error) break;
  }
}

asio::awaitable<void> open_stream(std::string path, std::string_view answers, std::optional<bool>& opened) {
  TorSocksClient client(co_await asio::this_coro::executor, path);
  auto stream = co_await client.connect("abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrstuv.onion", 80);
  opened = stream.has_value();
  if (!stream) {
    check(stream.error().message().starts_with("tor SOCKS: "));
    co_return;
  }
  // Granted: method 2, username accepted, reply 0 with a known address type.
  check(answers.size() >= 10 && answers[0] == 5 && answers[1] == 2 && answers[3] == 0 && answers[4] == 5 &&
        answers[5] == 0);
  std::array<std::uint8_t, 256> first{};
  auto n = co_await (*stream)->read_some(first);
  (void)n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Listener& l = listener();
  const std::string answers(reinterpret_cast<const char*>(data), size);
  std::optional<bool> opened;
  l.io.restart();
  asio::co_spawn(l.io, serve(l.acceptor, answers), asio::detached);
  asio::co_spawn(l.io, open_stream(l.path, answers, opened), asio::detached);
  l.io.run();
  check(opened.has_value());
  return 0;
}
