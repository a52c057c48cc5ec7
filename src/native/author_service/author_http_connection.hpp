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
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "native/async/awaitable.hpp"
#include "native/author_service/author_http_server.hpp"

namespace ruded::author_service {

// Why the server closed a connection that was waiting for a request.
enum class IdleClose : std::uint8_t { None, HeadTimeout, GaveWay };

// Shared between a connection and the server that watches and stops it.
struct ConnectionControl {
  std::atomic<bool> stopping{false};
  // Set while the connection waits for a request's head (from before its first byte until
  // the head is whole); only then may the server close it without cutting a response short.
  // Written on the socket's executor; read from the accept loop when it looks for a
  // connection to give way.
  std::atomic<bool> awaiting_request{false};
  // steady_clock time since when it has been waiting; set before awaiting_request.
  std::atomic<std::chrono::steady_clock::rep> awaiting_since{0};
  // Requests answered in full on this connection.
  std::atomic<std::uint64_t> answered{0};
  // Set by the server, on the socket's executor, just before it closes a waiting connection.
  std::atomic<IdleClose> closed_while_idle{IdleClose::None};
  // A newcomer asked this connection to give way; cleared when it could not (it was busy).
  std::atomic<bool> giving_way{false};
};

[[nodiscard]] async::awaitable<std::optional<std::string>> serve_author_connection(
    boost::asio::local::stream_protocol::socket& socket, const RequestHandler& handler, ConnectionControl& control);

// The IMF-fixdate of a Date header ("Sun, 06 Nov 1994 08:49:37 GMT") for Unix seconds.
[[nodiscard]] std::string http_date(std::uint64_t unix_seconds);

}  // namespace ruded::author_service
