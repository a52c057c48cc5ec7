// Any bytes as one connection to the author service's HTTP/1.1 server, over a connected
// socket pair, with a handler that echoes the body: no crash, no undefined behaviour, the
// connection always ends, and whatever the server sends is a sequence of whole responses.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "native/author_service/author_http_connection.hpp"

using namespace ruded;
using namespace ruded::author_service;
namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

asio::awaitable<void> send_all(Socket& client, std::string input) {
  auto [error, written] = co_await asio::async_write(client, asio::buffer(input), asio::as_tuple(asio::use_awaitable));
  (void)written;
  boost::system::error_code ignored;
  if (!error) client.shutdown(Socket::shutdown_send, ignored);
}

asio::awaitable<void> receive_all(Socket& client, std::string& output) {
  std::array<char, 65'536> buffer{};
  while (true) {
    auto [error, n] = co_await client.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    output.append(buffer.data(), n);
    if (error) break;
  }
}

// Every response is a status line, lower-case headers with a content-length, and exactly
// that many bytes of body.
void check_responses(std::string_view output) {
  while (!output.empty()) {
    if (output.starts_with("HTTP/1.1 100 Continue\r\n\r\n")) {
      output.remove_prefix(25);
      continue;
    }
    check(output.starts_with("HTTP/1.1 "));
    const auto end = output.find("\r\n\r\n");
    check(end != std::string_view::npos);
    const std::string_view head = output.substr(0, end);
    const auto field = head.find("\r\ncontent-length: ");
    check(field != std::string_view::npos);
    const std::uint64_t length = std::strtoull(std::string(head.substr(field + 18)).c_str(), nullptr, 10);
    check(output.size() >= end + 4 + length);
    output.remove_prefix(end + 4 + length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  Socket server(io);
  Socket client(io);
  asio::local::connect_pair(server, client);
  // Echoes the body, except to HEAD: its answer declares a length it does not send, which
  // check_responses could not tell from a short body.
  const RequestHandler handler = [](const AuthorRequest& request) -> asio::awaitable<AuthorResponse> {
    AuthorResponse response;
    response.content_type = "application/octet-stream";
    response.body = std::make_shared<const Bytes>(request.method == Method::Head ? Bytes{} : request.body);
    co_return response;
  };
  ConnectionControl control;
  std::string output;
  asio::co_spawn(io, serve_author_connection(server, handler, control), asio::detached);
  asio::co_spawn(io, send_all(client, std::string(reinterpret_cast<const char*>(data), size)), asio::detached);
  asio::co_spawn(io, receive_all(client, output), asio::detached);
  io.run();
  check(!server.is_open());
  check_responses(output);
  return 0;
}
