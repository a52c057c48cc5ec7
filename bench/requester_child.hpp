// What the data-plane benchmarks whose requesters run in a child process share: the pipes
// between the two processes, and one chunk fetch that asks again when the server refused
// its stream.
#pragma once

#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "native/async/awaitable.hpp"
#include "native/data_plane/transport/data_protocol.hpp"
#include "native/data_plane/transport/quic_endpoint.hpp"

namespace ruded::bench {

inline bool read_all(int fd, void* data, std::size_t size) {
  auto* at = static_cast<std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, at, size);
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

inline bool write_all(int fd, const void* data, std::size_t size) {
  const auto* at = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// One chunk on a new stream: the bytes of the answer frame. A stream the server refused (no
// permit free just then: it ends with no answer) is asked again, up to 100 times 10 ms apart.
inline async::awaitable<std::uint64_t> fetch_chunk(data_plane::QuicRequesterConnection& connection,
                                                   records::FetchChunk fetch) {
  std::vector<std::uint8_t> buffer(64 * 1024);
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto stream = co_await connection.open_stream();
    if (!stream) co_return 0;
    auto request = data_plane::frame(data_plane::encode_data_request(data_plane::Request{fetch}).value()).value();
    (void)co_await stream->send->write(std::make_shared<const Bytes>(std::move(request)));
    stream->send->finish_now();
    std::uint64_t received = 0;
    for (;;) {
      auto n = co_await stream->recv->read_some(buffer);
      if (!n || *n == 0) break;
      received += *n;
    }
    if (received > 0) co_return received;
    pause.expires_after(std::chrono::milliseconds(10));
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
  co_return 0;
}

}  // namespace ruded::bench
