// One HTTP/1.1 connection of the author service, as author_http_server.hpp describes it,
// over a connected Unix stream socket: requests are read, handed to `handler` one after
// the other and answered in order until the peer ends the connection, asks for it to be
// closed, sends what cannot be answered on it, or `control` says the server is stopping.
// The caller applies the connection's deadline. Runs on the socket's executor; returns
// when the connection is over (the socket is then closed): nothing when the peer ended it or
// asked for it to be closed, else the text of why it failed (a refused request, "connection
// error: ..." for a broken socket), which an onion stream records.
#pragma once

#include <boost/asio/local/stream_protocol.hpp>

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "native/async/awaitable.hpp"
#include "native/author_service/author_http_server.hpp"

namespace ruded::author_service {

// Shared between a connection and the server that stops it.
struct ConnectionControl {
  std::atomic<bool> stopping{false};
  // Set while the connection waits for a request's head; only then may a stopping server
  // close it without cutting a response short. Read and written on the socket's executor.
  bool awaiting_request = false;
};

[[nodiscard]] async::awaitable<std::optional<std::string>> serve_author_connection(
    boost::asio::local::stream_protocol::socket& socket, const RequestHandler& handler, ConnectionControl& control);

// The IMF-fixdate of a Date header ("Sun, 06 Nov 1994 08:49:37 GMT") for Unix seconds.
[[nodiscard]] std::string http_date(std::uint64_t unix_seconds);

}  // namespace ruded::author_service
