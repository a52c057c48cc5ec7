// Any bytes as an HTTP server's answer, served on loopback to the one HTTP client, so that
// libcurl parses them and hands its header lines and body pieces to our callbacks: the
// status and Content-Length of the head, the kept headers, the caller's verdict on the head,
// the body cap (declared and running), the collected body and the streamed one in blocks.
// No crash, no undefined behaviour, every request ends, and a body is never longer than its
// cap or, streamed in blocks, delivered in other than whole blocks and a last one.
//
// Input: one flags byte (bit 0: HEAD; bit 1: stream the body; bit 2: in blocks; bit 3: the
// head is refused), one byte for the body cap (its square, in bytes), then the answer.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "native/http/http_client.hpp"

using namespace ruded;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

void check(bool condition) {
  if (!condition) std::abort();
}

// The listener lives for the whole run; each input gets a client of its own (a pool of
// its own), so that no connection kept by one input's answer carries over to the next.
struct World {
  World() : acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/v1/thing";
  }
  asio::io_context io;
  tcp::acceptor acceptor;
  std::optional<tcp::socket> serving;  // the connection being answered
  std::string url;
};

World& world() {
  static World instance;
  return instance;
}

// Reads each request's head, answers with the input and closes, until the request is done
// (libcurl may open a second connection when it finds the first one closed).
asio::awaitable<void> serve(World& w, std::string answer, const bool& done) {
  while (!done) {
    auto [error, socket] = co_await w.acceptor.async_accept(kUse);
    if (error || done) co_return;
    w.serving.emplace(std::move(socket));
    std::string request;
    auto [read_error, n] =
        co_await asio::async_read_until(*w.serving, asio::dynamic_buffer(request, 65'536), "\r\n\r\n", kUse);
    (void)n;
    if (read_error) continue;
    auto [write_error, written] = co_await asio::async_write(*w.serving, asio::buffer(answer), kUse);
    (void)write_error;
    (void)written;
    boost::system::error_code ignored;
    w.serving->shutdown(tcp::socket::shutdown_both, ignored);
  }
}

asio::awaitable<void> fetch(World& w, const http::HttpClient& client, std::uint8_t flags, std::uint64_t cap,
                            bool& done) {
  http::HttpRequest request;
  request.method = (flags & 1) != 0 ? http::HttpMethod::Head : http::HttpMethod::Get;
  request.url = w.url;
  request.max_body_bytes = cap;
  request.keep_headers = {"content-type", "ETag", "location"};
  auto streamed = std::make_shared<std::uint64_t>(0);
  auto pieces = std::make_shared<std::vector<std::size_t>>();
  const std::size_t block = (flags & 4) != 0 ? 7 : 0;
  request.body_block_bytes = block;
  if ((flags & 2) != 0) {
    request.on_body = [streamed, pieces](ByteView chunk) -> Result<void> {
      *streamed += chunk.size();
      pieces->push_back(chunk.size());
      return {};
    };
  }
  const bool refuse = (flags & 8) != 0;
  request.on_head = [refuse](const http::HttpResponseHead& head) -> Result<void> {
    check(head.status <= 999);
    for (const auto& [name, value] : head.headers)
      check(name == "content-type" || name == "ETag" || name == "location");
    if (refuse) return fail(NativeError::network("refused"));
    return {};
  };
  auto response = co_await client.send(std::move(request));
  done = true;
  // The answer is in: the server stops, whatever connection libcurl left open.
  boost::system::error_code ignored;
  w.acceptor.cancel(ignored);
  if (w.serving) w.serving->close(ignored);
  if (!response) co_return;
  check(!refuse);
  check(response->body.size() <= cap && *streamed <= cap);
  if ((flags & 2) != 0) check(response->body.empty());
  if ((flags & 1) != 0) check(response->body.empty() && *streamed == 0);
  if (block != 0) {
    for (std::size_t i = 0; i < pieces->size(); ++i) {
      check((*pieces)[i] == block || (i + 1 == pieces->size() && (*pieces)[i] > 0 && (*pieces)[i] < block));
    }
  }
  if (response->head.content_length && (flags & 1) == 0) check(*response->head.content_length <= cap);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  World& w = world();
  const std::uint8_t flags = data[0];
  const std::uint64_t cap = static_cast<std::uint64_t>(data[1]) * data[1];
  const std::string answer(reinterpret_cast<const char*>(data + 2), size - 2);
  http::HttpClientOptions options;
  options.timeout = std::chrono::seconds(5);
  auto client = http::HttpClient::create(options);
  check(client.has_value());
  bool done = false;
  w.io.restart();
  asio::co_spawn(w.io, serve(w, answer, done), asio::detached);
  asio::co_spawn(w.io, fetch(w, *client, flags, cap, done), asio::detached);
  w.io.run();
  w.serving.reset();
  check(done);
  return 0;
}
